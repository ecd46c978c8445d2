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
  const auto pasteboard = services_.stores.pasteboard;
  if (!pasteboard || !services_.main) return;
  services_.main->post([weak = weak_from_this(), pasteboard, text = std::move(text)] {
    const std::uint64_t count = pasteboard->setText(text);
    // Our own write is no change to offer back.
    if (auto self = weak.lock()) self->hop([count](HostSession& session) { session.pasteboardChangeCount_ = count; });
  });
}

void HostSession::deliverPicture(std::uint32_t id, Bytes png, std::int64_t width, std::int64_t height) {
  const auto picturesQueue = services_.stores.picturesQueue;
  const auto pasteboard = services_.stores.pasteboard;
  const auto converter = services_.pictureConverter;
  if (!picturesQueue || !pasteboard || !converter || !services_.main) {
    // The channel must not be called back from inside its own delivery.
    hop([id](HostSession& self) {
      if (self.pictures_) self.pictures_->delivered(id, false);
    });
    return;
  }
  // None of the device's bytes reach the clipboard: the picture is decoded and encoded afresh.
  picturesQueue->post([weak = weak_from_this(), main = services_.main, pasteboard, converter, id, png = std::move(png),
                       width, height] {
    auto picture = converter->sanitised(png, width, height);
    main->post([weak, pasteboard, id, picture = std::move(picture)] {
      auto self = weak.lock();
      if (!self) return;
      std::optional<std::uint64_t> count;
      if (picture && self->holds(DeviceRight::clipboard)) count = pasteboard->setPng(picture->png);
      self->hop([id, count](HostSession& session) {
        if (session.ended_) return;
        if (count) session.pasteboardChangeCount_ = *count;
        if (session.pictures_) session.pictures_->delivered(id, count.has_value());
      });
    });
  });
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
      auto converted = converter->picture(data);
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
