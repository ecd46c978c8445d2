// The housekeeping beside a running stream: every 0.5 s the permission status, the keyboard layout,
// the clipboard, the pointer's position while the device is not moving it, the front application
// and the text focus, and every second the stream's statistics.
#include "host/session/host_session.h"
#include "kit/base/graphemes.h"

namespace qs {

namespace {

constexpr std::chrono::milliseconds housekeepingInterval{500};
// The device moved the pointer itself this recently: its position is not told back.
constexpr std::uint64_t remotePointerQuietMicros = 400'000;
constexpr std::size_t frontAppNameLimit = 64;

}  // namespace

void HostSession::startHousekeeping() {
  housekeepingTimer_.cancel();
  auto next = std::make_shared<std::function<void(int)>>();
  // Each timer counts its own ticks from 1.
  *next = [this, weakNext = std::weak_ptr<std::function<void(int)>>(next)](int tick) {
    housekeepingTimer_ = afterWeakly(housekeepingInterval, [tick, strong = weakNext.lock()](HostSession& self) {
      if (self.ended_) return;
      (*strong)(tick + 1);
      self.housekeeping(tick + 1);
    });
  };
  (*next)(0);
}

void HostSession::housekeeping(int tick) {
  reportHostStatus(false);
  if (tick % 4 == 0 && services_.main) {
    services_.main->post([self = shared_from_this()] {
      std::string layout = self->keyboardLanguage();
      self->hop([layout = std::move(layout)](HostSession& session) mutable {
        if (session.ended_ || layout == session.lastKeyboardLayout_) return;
        session.sendHostInfo(std::move(layout));
      });
    });
  }
  checkPasteboard();

  const std::uint64_t now = queue_->now();
  if (cursorMonitor_ && (!lastRemotePointer_ || now - *lastRemotePointer_ > remotePointerQuietMicros)) {
    const ScreenRect& b = displayBounds_;
    if (const auto at = cursorMonitor_->location(); at && b.width > 0 && b.height > 0 && at->x >= b.x &&
                                                     at->x < b.x + b.width && at->y >= b.y && at->y < b.y + b.height) {
      send(ControlMessage(ControlMessage::CursorWarp{(at->x - b.x) / b.width, (at->y - b.y) / b.height}));
    }
  }

  if (!focusPollBusy_ && services_.main) {
    focusPollBusy_ = true;
    services_.main->post([self = shared_from_this()] { self->pollFocus(); });
  }

  if (tick % 2 == 0) {
    double encodeMillis = 0;
    {
      std::lock_guard guard(encodeLock_);
      if (encoder_) encodeMillis = encoder_->lastEncodeMillis();
    }
    sendQueue_->post([weak = weak_from_this(), encodeMillis] {
      if (auto self = weak.lock()) self->reportStats(encodeMillis);
    });
  }
}

// Main thread: the front window's application and whether a text field has the keyboard focus.
void HostSession::pollFocus() {
  std::string appID;
  std::string name;
  if (services_.windowManager) {
    if (auto front = services_.windowManager->frontApplication()) {
      appID = std::move(front->id);
      name = std::move(front->name);
    }
  }
  const bool focused = textFieldFocused();
  hop([appID = std::move(appID), name = std::move(name), focused](HostSession& self) mutable {
    self.focusPollBusy_ = false;
    if (self.ended_ || !self.streamMode_) return;
    if (!self.lastFrontApp_ || *self.lastFrontApp_ != appID) {
      self.lastFrontApp_ = appID;
      self.send(ControlMessage(ControlMessage::FrontApp{appID, cutToGraphemes(name, frontAppNameLimit)}));
    }
    if (!self.lastTextFocus_ || *self.lastTextFocus_ != focused) {
      self.lastTextFocus_ = focused;
      self.send(ControlMessage(ControlMessage::TextFocus{focused}));
    }
  });
}

}  // namespace qs
