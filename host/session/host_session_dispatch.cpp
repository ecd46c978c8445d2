// The control channel's receive loop and the dispatch of the device's control messages: which right
// each one needs, whether it counts as input, and what the host does with it.
#include <cmath>
#include <type_traits>
#include <utility>

#include "kit/base/graphemes.h"
#include "host/host_log.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

constexpr std::string_view clientDisconnectedMessage = "Client disconnected";
constexpr std::string_view notAllowedPrefix = "Not allowed on this computer: ";
constexpr std::string_view refusedLinePrefix = "refused: this device may not use ";
constexpr std::string_view startRequestPrefix = "start request: ";

constexpr std::uint8_t fileBlockTag = 0x01;
constexpr std::uint8_t pictureBlockTag = 0x02;

constexpr std::size_t maxTypedGraphemes = 4000;
constexpr std::size_t typedPieceGraphemes = 20;
constexpr std::size_t maxReplyGraphemes = 4000;
constexpr std::uint64_t refusalReportInterval = 10'000'000;  // µs
constexpr std::uint64_t keyframeRequestInterval = 100'000;   // µs

constexpr double lossToLower = 3.0;
constexpr double lossToRaise = 0.5;
constexpr double lowerFactor = 0.8;
constexpr double raiseFactor = 1.05;
constexpr double minAdaptedBitrate = 2.0;
constexpr double bitrateStep = 0.05;

constexpr std::string_view capFiles = "files";
constexpr std::string_view capDisplays = "displays";
constexpr std::string_view capClipImage = "clipImage";
constexpr std::string_view capPrivacyScreen = "privacyScreen";

bool contains(const std::vector<std::string>& words, std::string_view word) {
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}

template <typename T>
inline constexpr bool isFileMessage =
    std::is_same_v<T, ControlMessage::FileOffer> || std::is_same_v<T, ControlMessage::FileAccept> ||
    std::is_same_v<T, ControlMessage::FileProgress> || std::is_same_v<T, ControlMessage::FileEnd> ||
    std::is_same_v<T, ControlMessage::FileDone> || std::is_same_v<T, ControlMessage::FileCancel>;

template <typename T>
inline constexpr bool isPictureReply =
    std::is_same_v<T, ControlMessage::ClipAccept> || std::is_same_v<T, ControlMessage::ClipProgress> ||
    std::is_same_v<T, ControlMessage::ClipDone> || std::is_same_v<T, ControlMessage::ClipCancel>;

}  // namespace

// ---- the receive loop

// The bytes of typed text handed to the injector and not typed (or dropped) yet, and whether the
// receive loop waits for them. The injector's completions hold it, not the session.
struct HostSession::TypingGauge {
  TypingGauge(std::shared_ptr<Executor> q, std::weak_ptr<HostSession> s) : queue(std::move(q)), session(std::move(s)) {}

  void add(std::size_t n) { bytes.fetch_add(n); }
  // The injector's queue: a piece was typed or dropped.
  void typed(std::size_t n) {
    const std::size_t left = bytes.fetch_sub(n) - n;
    if (left <= typingBacklogLimit && paused.exchange(false)) resume();
  }
  // The host queue: whether the receive waits; if so, the piece that brings the backlog down to
  // the limit arms it again (exactly one of the two sides takes `paused` back).
  bool pause() {
    paused.store(true);
    return !(bytes.load() <= typingBacklogLimit && paused.exchange(false));
  }
  void resume() {
    queue->post([weak = session] {
      if (auto self = weak.lock()) self->resumeReceive();
    });
  }

  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> paused{false};
  const std::shared_ptr<Executor> queue;
  const std::weak_ptr<HostSession> session;
};

void HostSession::receiveControl() {
  control_->receive(controlFrameLimit, [weak = weak_from_this()](std::error_code ec, Bytes frame) {
    if (auto self = weak.lock()) self->receivedFrame(ec, std::move(frame));
  });
}

void HostSession::receivedFrame(std::error_code ec, Bytes frame) {
  if (ended_) return;
  if (ec || !opener_) {
    end(std::string(clientDisconnectedMessage), std::nullopt, SessionEndCause::connectionLost);
    return;
  }
  auto opened = opener_->open(frame);
  if (!opened) {
    end(std::string(clientDisconnectedMessage), std::nullopt, SessionEndCause::connectionLost);
    return;
  }
  routePlaintext(std::move(opened).value());
  // Every opened frame is followed by the next receive, whatever became of it; a handler that ended
  // the session did so through a hop, so the loop stops at the end's own teardown.
  if (ended_) return;
  // Typing that fell behind holds the next receive until it has caught up: the device is slowed
  // down, as by typing that waits, and nothing it sent is dropped.
  if (typing_ && typing_->pause()) return;
  receiveControl();
}

void HostSession::resumeReceive() {
  if (!ended_) receiveControl();
}

void HostSession::routePlaintext(Bytes plaintext) {
  if (!plaintext.empty() && plaintext.front() == fileBlockTag) {
    if (holds(DeviceRight::files)) touchIdle();
    // The engine refuses blocks by its own state when file transfer is off.
    if (files_) files_->handle(ByteView(plaintext));
    return;
  }
  if (!plaintext.empty() && plaintext.front() == pictureBlockTag) {
    if (holds(DeviceRight::clipboard)) touchIdle();
    if (pictures_) pictures_->handleBlock(ByteView(plaintext), static_cast<double>(queue_->now()) / 1e6);
    return;
  }
  auto message = ControlMessage::decode(ByteView(plaintext));
  if (!message) return;
  handle(*message);
}

// ---- rights and refusals

bool HostSession::holds(DeviceRight right) const {
  std::lock_guard guard(permissionsLock_);
  return permissions_.allows(right);
}

bool HostSession::allowed(DeviceRight right) {
  if (holds(right)) return true;
  if (noteDenied(right)) {
    std::string text(notAllowedPrefix);
    text += title(right);
    text += ".";
    send(ControlMessage(ControlMessage::Error{std::move(text)}));
  }
  return false;
}

bool HostSession::noteDenied(DeviceRight right) {
  auto& last = lastDenied_[static_cast<std::size_t>(right)];
  const std::uint64_t now = queue_->now();
  if (last && now - *last <= refusalReportInterval) return false;
  last = now;
  std::string line(refusedLinePrefix);
  line += title(right);
  hostLog(line);
  if (logDevice_) accessLog_->actionRefused(shortID(), *logDevice_, right);
  return true;
}

void HostSession::touchIdle() {
  idle_.noteActivity(BootClock::time_point(std::chrono::microseconds(queue_->now())));
}

// ---- dispatch

void HostSession::handle(const ControlMessage& message) {
  using M = ControlMessage;
  std::visit(
      [this, &message](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Start>) {
          captureRestarts_ = 0;
          std::string line(startRequestPrefix);
          line += std::to_string(m.value.viewportPixelWidth);
          line += "x";
          line += std::to_string(m.value.viewportPixelHeight);
          line += " ";
          line += std::to_string(m.value.fps);
          line += "fps ";
          line += rawValue(m.value.displayMode);
          line += " ";
          line += rawValue(m.value.codec);
          hostLog(line);
          startStream(m);
        } else if constexpr (std::is_same_v<T, M::RequestKeyframe>) {
          const std::uint64_t now = queue_->now();
          if (lastKeyframeRequest_ && now - *lastKeyframeRequest_ <= keyframeRequestInterval) return;
          lastKeyframeRequest_ = now;
          std::shared_ptr<VideoEncoder> encoder;
          {
            std::lock_guard guard(encodeLock_);
            encoder = encoder_;
          }
          if (encoder) encoder->requestKeyframe();
        } else if constexpr (std::is_same_v<T, M::Key>) {
          if (!allowed(DeviceRight::control)) return;
          touchIdle();
          if (injector_) injector_->key(m.code, m.down, m.modifiers);
        } else if constexpr (std::is_same_v<T, M::Text>) {
          if (!allowed(DeviceRight::control)) return;
          touchIdle();
          if (graphemeCount(m.value) > maxTypedGraphemes) return;
          typeText(m.value);
        } else if constexpr (std::is_same_v<T, M::MouseButton>) {
          if (!allowed(DeviceRight::control)) return;
          touchIdle();
          if (injector_) injector_->mouseButton(m.button, m.down, static_cast<int>(m.clickCount));
        } else if constexpr (std::is_same_v<T, M::Gesture>) {
          if (!allowed(DeviceRight::control)) return;
          touchIdle();
          if (injector_) injector_->gesture(m.value);
        } else if constexpr (std::is_same_v<T, M::Stats>) {
          adaptBitrate(m.value);
        } else if constexpr (std::is_same_v<T, M::Ping>) {
          send(ControlMessage(M::Pong{m.value}));
        } else if constexpr (std::is_same_v<T, M::Stop>) {
          end(std::nullopt, std::nullopt, SessionEndCause::device);
        } else if constexpr (std::is_same_v<T, M::ListWindows>) {
          listWindows();
        } else if constexpr (std::is_same_v<T, M::FocusWindow>) {
          if (!allowed(DeviceRight::control)) return;
          touchIdle();
          focusWindow(m);
        } else if constexpr (std::is_same_v<T, M::AssistantRead>) {
          readAssistant(m);
        } else if constexpr (std::is_same_v<T, M::AssistantReply>) {
          const std::size_t length = graphemeCount(m.text);
          if (length == 0 || length > maxReplyGraphemes) return;
          if (!allowed(DeviceRight::control)) return;
          touchIdle();
          replyToAssistant(m);
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
          if (!allowed(DeviceRight::clipboard)) return;
          touchIdle();
          if (m.value.size() > clipboardTextLimit) return;
          clipboardFromDevice(m.value);
        } else if constexpr (std::is_same_v<T, M::ClientCaps>) {
          clientCapsReceived(m);
        } else if constexpr (isFileMessage<T>) {
          if (holds(DeviceRight::files)) {
            touchIdle();
          } else if constexpr (std::is_same_v<T, M::FileOffer>) {
            noteDenied(DeviceRight::files);
          }
          if (files_) files_->handle(message);
        } else if constexpr (std::is_same_v<T, M::SelectDisplay>) {
          displaySelected(m);
        } else if constexpr (std::is_same_v<T, M::ClipOffer>) {
          if (holds(DeviceRight::clipboard)) touchIdle();
          if (pictures_) pictures_->handle(message, static_cast<double>(queue_->now()) / 1e6);
          dropStalePictureDelivery();
        } else if constexpr (isPictureReply<T>) {
          if (pictures_) pictures_->handle(message, static_cast<double>(queue_->now()) / 1e6);
          dropStalePictureDelivery();
        } else if constexpr (std::is_same_v<T, M::PrivacyScreen>) {
          privacyRequested(m);
        }
        // keyboardStyle and every message the host itself sends are ignored.
      },
      message.payload);
}

// Each piece is one press and one release on the injector, which types it with the modifiers clear,
// on its own queue, in order with the keys and buttons before and after it.
void HostSession::typeText(const std::string& text) {
  if (!injector_) return;
  if (!typing_) typing_ = std::make_shared<TypingGauge>(queue_, weak_from_this());
  for (auto& piece : InputInjector::chunks(typedPieceGraphemes, text)) {
    const std::size_t size = piece.size();
    typing_->add(size);
    injector_->text(piece, true, [gauge = typing_, size](bool) { gauge->typed(size); });
    injector_->text(std::move(piece), false, nullptr);
  }
}

void HostSession::adaptBitrate(const ClientStats& stats) {
  if (!request_ || !std::isfinite(stats.lossPercent)) return;
  std::lock_guard guard(encodeLock_);
  if (!encoder_) return;
  double next = currentBitrate_;
  if (stats.lossPercent > lossToLower) {
    next = currentBitrate_ * lowerFactor;
  } else if (stats.lossPercent < lossToRaise) {
    next = currentBitrate_ * raiseFactor;
  }
  // The request's own bit rate caps the result, also when it is below the floor.
  next = std::min(std::max(next, minAdaptedBitrate), request_->value.bitrateMbps);
  if (!(std::fabs(next - currentBitrate_) > bitrateStep)) return;
  currentBitrate_ = next;
  encoder_->setBitrate(next);
}

void HostSession::clientCapsReceived(const ControlMessage::ClientCaps& message) {
  const auto& words = message.value;
  clientFiles_ = contains(words, capFiles);
  clientTakesRelayConfig_ = contains(words, RelayConfig::capabilityName);
  sendRelayConfigIfNeeded();
  clientTakesDisplays_ = contains(words, capDisplays);
  if (pictures_) pictures_->setEnabled(contains(words, capClipImage));
  clientTakesPrivacy_ = contains(words, capPrivacyScreen);
  if (clientTakesDisplays_) sendDisplays(false);
  // As for the offer in hostCaps: the privacy screen works where the curtain can cover.
  if (clientTakesPrivacy_ && curtainCanCover_) announcePrivacyState();
}

}  // namespace qs
