// Clipboard text and pictures between the device and this computer's clipboard. The clipboard is
// touched on the main thread only; pictures are converted and checked on the pictures queue; every
// decision that reads session state, and every send, is made on `queue`.
#include <array>
#include <utility>

#include "host/session/host_session.h"

namespace qs {

namespace {

// Contents marked with one of these are never offered: password managers and clipboard tools set
// them for secrets and for what only passes through the clipboard.
constexpr std::array<std::string_view, 4> blockedTypes = {
    "org.nspasteboard.ConcealedType",
    "org.nspasteboard.TransientType",
    "com.agilebits.onepassword",
    "x-kde-passwordManagerHint",
};

bool isBlocked(const std::vector<std::string>& types) {
  for (const auto& type : types) {
    for (const auto blocked : blockedTypes) {
      if (type == blocked) return true;
    }
  }
  return false;
}

}  // namespace

// ---- from the device

void HostSession::clipboardFromDevice(std::string text) {
  lastClipboardFromPhone_ = text;
  if (!services_.stores.pasteboard || !services_.main) return;
  // One write at a time on the main thread: a device that sends text after text keeps one write
  // there and its newest text waiting, not a copy of each.
  if (clipboardWriteInFlight_) {
    waitingClipboardText_ = std::move(text);
    return;
  }
  writeClipboardText(std::move(text));
}

void HostSession::writeClipboardText(std::string text) {
  clipboardWriteInFlight_ = true;
  services_.main->post([weak = weak_from_this(), pasteboard = services_.stores.pasteboard, text = std::move(text)] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<std::uint64_t> count;
    if (!self->over_) count = pasteboard->setText(text);
    self->hop([count](HostSession& session) { session.clipboardTextWritten(count); });
  });
}

void HostSession::clipboardTextWritten(std::optional<std::uint64_t> count) {
  clipboardWriteInFlight_ = false;
  // Our own write is no change to offer back.
  if (count) pasteboardChangeCount_ = *count;
  if (ended_ || !waitingClipboardText_) return;
  std::string next = std::move(*waitingClipboardText_);
  waitingClipboardText_.reset();
  writeClipboardText(std::move(next));
}

void HostSession::deliverPicture(std::uint32_t id, Bytes png, std::int64_t width, std::int64_t height) {
  if (!services_.stores.picturesQueue || !services_.stores.pasteboard || !services_.pictureConverter ||
      !services_.main) {
    // The channel must not be called back from inside its own delivery.
    hop([id](HostSession& self) {
      if (self.pictures_) self.pictures_->delivered(id, false);
    });
    return;
  }
  // A device that finishes picture after picture keeps one job on the shared queue, not one each.
  ++deliveryGeneration_;
  deliveringID_ = id;
  waitingDelivery_ = PictureDelivery{id, std::move(png), width, height};
  if (!deliveryInFlight_) startPictureDelivery();
}

void HostSession::startPictureDelivery() {
  auto delivery = std::move(*waitingDelivery_);
  waitingDelivery_.reset();
  deliveryInFlight_ = true;
  const std::uint64_t generation = deliveryGeneration_;
  // None of the device's bytes reach the clipboard: the picture is decoded and encoded afresh.
  services_.stores.picturesQueue->post([weak = weak_from_this(), main = services_.main,
                                        pasteboard = services_.stores.pasteboard, converter = services_.pictureConverter,
                                        delivery = std::move(delivery), generation] {
    auto self = weak.lock();
    if (!self) return;
    const std::uint32_t id = delivery.id;
    if (self->deliveryGeneration_ != generation) {
      self->hop([id, generation](HostSession& session) { session.finishPictureDelivery(id, generation, std::nullopt); });
      return;
    }
    self.reset();
    // A superseded delivery, or one whose session ended or went, stops decoding at once: the
    // queue is every session's, and the next device's picture may wait behind it.
    const PictureConverter::GiveWay superseded = [weak, generation] {
      auto session = weak.lock();
      return !session || session->deliveryGeneration_ != generation;
    };
    auto picture = converter->sanitised(delivery.png, delivery.width, delivery.height, superseded);
    main->post([weak, pasteboard, id, generation, picture = std::move(picture)] {
      auto session = weak.lock();
      if (!session) return;
      std::optional<std::uint64_t> count;
      if (picture && session->deliveryGeneration_ == generation && session->holds(DeviceRight::clipboard)) {
        count = pasteboard->setPng(picture->png);
      }
      session->hop([id, generation, count](HostSession& s) { s.finishPictureDelivery(id, generation, count); });
    });
  });
}

void HostSession::finishPictureDelivery(std::uint32_t id, std::uint64_t generation, std::optional<std::uint64_t> count) {
  deliveryInFlight_ = false;
  if (ended_) return;
  if (count) pasteboardChangeCount_ = *count;
  if (generation == deliveryGeneration_ && deliveringID_ == id) {
    deliveringID_.reset();
    if (pictures_) pictures_->delivered(id, count.has_value());
  }
  if (waitingDelivery_) startPictureDelivery();
}

// After every picture message: a delivery whose picture the channel no longer holds (replaced by a
// newer offer, cancelled) is superseded before it decodes or writes.
void HostSession::dropStalePictureDelivery() {
  if (!deliveringID_) return;
  const auto* incoming = pictures_ && pictures_->incoming() ? &*pictures_->incoming() : nullptr;
  if (incoming && incoming->id == *deliveringID_ && incoming->delivering) return;
  supersedePictureDelivery();
}

// The waiting picture is dropped and the job on the shared queue, whatever its stage, neither decodes
// nor writes.
void HostSession::supersedePictureDelivery() {
  deliveringID_.reset();
  waitingDelivery_.reset();
  ++deliveryGeneration_;
}

// ---- to the device

void HostSession::checkPasteboard() {
  const auto& pasteboard = services_.stores.pasteboard;
  if (!pasteboard || ended_) return;
  const std::uint64_t count = pasteboard->changeCount();
  if (count == pasteboardChangeCount_) return;
  // A change seen without the right is used up: it is never offered later.
  pasteboardChangeCount_ = count;
  if (!holds(DeviceRight::clipboard) || !services_.main) return;
  const bool picturesEnabled = pictures_ && pictures_->enabled();
  services_.main->post([weak = weak_from_this(), picturesEnabled] {
    if (auto self = weak.lock()) self->readPasteboard(picturesEnabled);
  });
}

// Main thread.
void HostSession::readPasteboard(bool picturesEnabled) {
  const auto& pasteboard = services_.stores.pasteboard;
  if (!pasteboard || isBlocked(pasteboard->types())) return;
  if (auto text = pasteboard->text()) {
    if (text->size() > clipboardTextLimit) return;
    hop([text = std::move(*text)](HostSession& self) mutable {
      if (self.ended_ || !self.holds(DeviceRight::clipboard)) return;
      // Never the device's own last text, however often it is copied again here.
      if (self.lastClipboardFromPhone_ == text) return;
      self.send(ControlMessage(ControlMessage::Clipboard{std::move(text)}));
    });
    return;
  }
  if (!picturesEnabled) return;
  auto data = pasteboard->imageData();
  if (!data || data->empty()) return;
  hop([data = std::move(*data)](HostSession& self) mutable {
    const auto picturesQueue = self.services_.stores.picturesQueue;
    const auto converter = self.services_.pictureConverter;
    if (self.ended_ || !picturesQueue || !converter) return;
    picturesQueue->post([weak = self.weak_from_this(), converter, data = std::move(data)] {
      const PictureConverter::GiveWay ended = [weak] {
        auto session = weak.lock();
        return !session || session->over_;
      };
      if (ended()) return;
      auto converted = converter->picture(data, ended);
      if (auto session = weak.lock()) {
        session->hop([converted = std::move(converted)](HostSession& s) mutable {
          s.offerPasteboardPicture(std::move(converted));
        });
      }
    });
  });
}

void HostSession::offerPasteboardPicture(Result<PictureConverter::Picture, ClipImage::Reason> converted) {
  if (ended_ || !holds(DeviceRight::clipboard) || !pictures_ || !pictures_->enabled()) return;
  using Failed = ClipImageChannel::Event::Failed;
  if (!converted) {
    pictureEvent(ClipImageChannel::Event{Failed{true, converted.failure()}});
    return;
  }
  auto picture = std::move(converted).value();
  const auto refused = pictures_->offer(std::move(picture.png), picture.width, picture.height,
                                        static_cast<double>(queue_->now()) / 1e6);
  if (refused) pictureEvent(ClipImageChannel::Event{Failed{true, *refused}});
}

}  // namespace qs
