// Windows, their focus, and the assistant windows the device reads and answers. Window work runs on
// the main thread, assistant work on the bridge's queue; every answer is sent from `queue`.
#include <utility>

#include "kit/base/graphemes.h"
#include "host/host_log.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

constexpr int lastFocusAttempt = 3;  // attempts 0 to 3
constexpr std::chrono::milliseconds focusRetryPause{450};
constexpr std::size_t assistantTitleCharacters = 120;

constexpr std::string_view focusFailedText = "That window could not be brought forward.";
constexpr std::string_view focusUntrustedText =
    "The Mac cannot move windows yet: Quillspan Host needs the Accessibility permission.";
// The answer to a reply when this host has no assistant windows at all.
constexpr std::string_view noAssistantText = "That window is no longer open.";

}  // namespace

void HostSession::listWindows() {
  // Requests that come while a listing is being taken are answered by that listing.
  if (!services_.main || windowListPending_) return;
  windowListPending_ = true;
  services_.main->post([weak = weak_from_this(), windows = services_.windowManager] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<MacWindow> list;
    if (windows) list = windows->windows();
    self->hop([list = std::move(list)](HostSession& session) mutable {
      session.windowListPending_ = false;
      session.send(ControlMessage(ControlMessage::Windows{std::move(list)}));
    });
  });
}

// One focus at a time on the main thread: a newer request waits for it, replacing any that waited,
// and the attempts of the one under way stop at their next retry once a newer one waits.
void HostSession::focusWindow(const ControlMessage::FocusWindow& message) {
  if (!services_.main) return;
  ++focusRequests_;
  if (focusInFlight_) {
    waitingFocus_ = message.value;
    return;
  }
  startFocus(message.value);
}

void HostSession::startFocus(std::uint32_t windowID) {
  // The streamed display; before any stream, the display the device has chosen.
  std::uint32_t displayID = streamDisplayID_;
  if (!streamMode_) {
    if (const auto selected = selectedDisplay()) displayID = selected->second;
  }
  focusInFlight_ = true;
  services_.main->post([weak = weak_from_this(), windowID, displayID, request = focusRequests_.load()] {
    if (auto self = weak.lock()) self->focusAttempt(windowID, displayID, 0, request);
  });
}

// Main thread. Only the outcome is logged: success, or the last failure.
void HostSession::focusAttempt(std::uint32_t windowID, std::uint32_t displayID, int attempt, std::uint64_t request) {
  // Ended, or a newer request waits: nothing more is tried for this one.
  if (over_ || focusRequests_ != request) {
    hop([](HostSession& session) { session.focusEnded(); });
    return;
  }
  const bool ok = services_.windowManager && services_.windowManager->focus(windowID, displayID);
  if (ok || attempt >= lastFocusAttempt) {
    std::string line = "focus window " + std::to_string(windowID) + ": ";
    line += ok ? "ok" : "failed";
    if (attempt >= 1) line += " (attempt " + std::to_string(attempt + 1) + ")";
    hostLog(line);
  }
  if (ok) {
    hop([](HostSession& session) { session.focusEnded(); });
    return;
  }
  if (attempt >= lastFocusAttempt) {
    // As the device is told in hostStatus: trusted when input can be posted or accessibility read.
    const auto& permissions = services_.permissions;
    const bool trusted = permissions && (permissions->accessibility() || permissions->inputPosting());
    hop([trusted](HostSession& session) {
      session.send(ControlMessage(
          ControlMessage::Error{std::string(trusted ? focusFailedText : focusUntrustedText)}));
      session.focusEnded();
    });
    return;
  }
  services_.main->postAfter(focusRetryPause, [weak = weak_from_this(), windowID, displayID, attempt, request] {
    if (auto self = weak.lock()) self->focusAttempt(windowID, displayID, attempt + 1, request);
  });
}

void HostSession::focusEnded() {
  focusInFlight_ = false;
  if (ended_ || !waitingFocus_) return;
  const std::uint32_t next = *waitingFocus_;
  waitingFocus_.reset();
  startFocus(next);
}

// One read at a time on the assistant queue: each is a round trip to another program that may take
// a second or more, so a newer request waits for it, replacing any that waited.
void HostSession::readAssistant(const ControlMessage::AssistantRead& message) {
  if (!services_.assistant) {
    send(ControlMessage(ControlMessage::AssistantText{message.value, {}, {}}));
    return;
  }
  if (assistantReadInFlight_) {
    waitingAssistantRead_ = message.value;
    return;
  }
  startAssistantRead(message.value);
}

void HostSession::startAssistantRead(std::uint32_t windowID) {
  assistantReadInFlight_ = true;
  const auto bridge = services_.assistant;
  bridge->queue().post([weak = weak_from_this(), bridge, windowID] {
    const auto wanted = [&weak] {
      auto self = weak.lock();
      return self && !self->over_;
    };
    std::optional<ControlMessage::AssistantText> answer;
    if (wanted()) {
      answer = ControlMessage::AssistantText{windowID, {}, {}};
      if (const auto target = bridge->target(windowID)) {
        answer->text = bridge->read(*target, AssistantBridge::sessionMaxCharacters, AssistantBridge::sessionTimeoutSeconds);
        answer->title = cutToGraphemes(target->title, assistantTitleCharacters);
      }
    }
    if (auto self = weak.lock()) {
      self->hop([answer = std::move(answer)](HostSession& session) mutable {
        if (answer) session.send(ControlMessage(std::move(*answer)));
        session.assistantReadEnded();
      });
    }
  });
}

void HostSession::assistantReadEnded() {
  assistantReadInFlight_ = false;
  if (ended_ || !waitingAssistantRead_) return;
  const std::uint32_t next = *waitingAssistantRead_;
  waitingAssistantRead_.reset();
  startAssistantRead(next);
}

void HostSession::replyToAssistant(const ControlMessage::AssistantReply& message) {
  const std::uint32_t windowID = message.windowID;
  const auto bridge = services_.assistant;
  if (!bridge) {
    send(ControlMessage(ControlMessage::AssistantReplyResult{windowID, std::string(noAssistantText)}));
    return;
  }
  bridge->queue().post([weak = weak_from_this(), bridge, windowID, text = message.text] {
    const auto failure = bridge->send(text, windowID);
    hostLog("assistant reply to window " + std::to_string(windowID) + ": " + (failure ? "failed" : "sent"));
    if (auto self = weak.lock()) {
      self->hop([windowID, failure](HostSession& session) {
        session.send(ControlMessage(ControlMessage::AssistantReplyResult{windowID, failure.value_or(std::string())}));
      });
    }
  });
}

// ---- the input probes

std::string HostSession::keyboardLanguage() const {
  return services_.inputProbes ? services_.inputProbes->keyboardLanguage() : std::string();
}

bool HostSession::textFieldFocused() const {
  const auto& permissions = services_.permissions;
  if (!permissions || !permissions->accessibility() || !services_.inputProbes) return false;
  return services_.inputProbes->textFieldFocused();
}

}  // namespace qs
