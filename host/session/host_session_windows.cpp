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

void HostSession::focusWindow(const ControlMessage::FocusWindow& message) {
  if (!services_.main) return;
  // The streamed display; before any stream, the display the device has chosen.
  std::uint32_t displayID = streamDisplayID_;
  if (!streamMode_) {
    if (const auto selected = selectedDisplay()) displayID = selected->second;
  }
  services_.main->post([weak = weak_from_this(), windowID = message.value, displayID] {
    if (auto self = weak.lock()) self->focusAttempt(windowID, displayID, 0);
  });
}

// Main thread. Only the outcome is logged: success, or the last failure.
void HostSession::focusAttempt(std::uint32_t windowID, std::uint32_t displayID, int attempt) {
  const bool ok = services_.windowManager && services_.windowManager->focus(windowID, displayID);
  if (ok || attempt >= lastFocusAttempt) {
    std::string line = "focus window " + std::to_string(windowID) + ": ";
    line += ok ? "ok" : "failed";
    if (attempt >= 1) line += " (attempt " + std::to_string(attempt + 1) + ")";
    hostLog(line);
  }
  if (ok) return;
  if (attempt >= lastFocusAttempt) {
    // As the device is told in hostStatus: trusted when input can be posted or accessibility read.
    const auto& permissions = services_.permissions;
    const bool trusted = permissions && (permissions->accessibility() || permissions->inputPosting());
    hop([trusted](HostSession& session) {
      session.send(ControlMessage(
          ControlMessage::Error{std::string(trusted ? focusFailedText : focusUntrustedText)}));
    });
    return;
  }
  services_.main->postAfter(focusRetryPause, [weak = weak_from_this(), windowID, displayID, attempt] {
    if (auto self = weak.lock()) self->focusAttempt(windowID, displayID, attempt + 1);
  });
}

void HostSession::readAssistant(const ControlMessage::AssistantRead& message) {
  const std::uint32_t windowID = message.value;
  const auto bridge = services_.assistant;
  if (!bridge) {
    send(ControlMessage(ControlMessage::AssistantText{windowID, {}, {}}));
    return;
  }
  bridge->queue().post([weak = weak_from_this(), bridge, windowID] {
    ControlMessage::AssistantText answer{windowID, {}, {}};
    if (const auto target = bridge->target(windowID)) {
      answer.text = bridge->read(*target, AssistantBridge::sessionMaxCharacters, AssistantBridge::sessionTimeoutSeconds);
      answer.title = cutToGraphemes(target->title, assistantTitleCharacters);
    }
    if (auto self = weak.lock()) {
      self->hop([answer = std::move(answer)](HostSession& session) mutable {
        session.send(ControlMessage(std::move(answer)));
      });
    }
  });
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
