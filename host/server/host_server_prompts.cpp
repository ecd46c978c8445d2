// The two prompts: pairing an unknown device (one at a time, with strikes and a growing cool-down)
// and confirming a paired device's connection (one at a time, with a deadline kept by the gate).
//
// A prompt's window is the presenter's; the server alone decides when it opens and closes. A close
// the server orders never counts as the person's close, and every answer is checked against the
// prompt that is open now, so a late answer or a close after an answer changes nothing.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "kit/accesslog/access_event.h"
#include "host/host_log.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

constexpr std::string_view pairingBusyPrefix = "pairing request from ";
constexpr std::string_view pairingBusySuffix = " refused: another request is open or was just answered";
constexpr std::string_view pairingAnsweredPrefix = "pairing answered: ";
constexpr std::string_view confirmRequestedPrefix = "confirmation requested by ";
constexpr std::string_view confirmAskedPrefix = "confirmation asked by ";
constexpr std::string_view confirmAskedSuffix = " while another request is open";
constexpr std::string_view confirmAnsweredPrefix = "confirmation answered: ";
constexpr std::string_view reasonBusy = "busy";
constexpr std::string_view reasonUser = "user";
constexpr std::string_view reasonLeft = "left";
constexpr std::string_view reasonUnpaired = "unpaired";

std::uint64_t micros(std::chrono::microseconds duration) { return static_cast<std::uint64_t>(duration.count()); }

// The cool-down after the n-th strike: 2 × 2ⁿ seconds, at most 300.
std::chrono::seconds pairingCooldown(std::int64_t strikes) {
  const std::chrono::seconds longest = HostServer::maxPairingCooldown;
  if (strikes >= HostServer::maxPairingStrikes) return longest;
  return std::min(std::chrono::seconds(std::int64_t{2} << strikes), longest);
}

// The gate keeps its deadline on the boot-time clock's type; the main executor's now() is that
// clock in production and virtual time in tests.
BootClock::time_point gateTime(std::uint64_t nowMicros) {
  return BootClock::time_point(std::chrono::microseconds(nowMicros));
}

// name (fingerprint) relay|direct pq1|classic
std::string requesterText(const ConfirmPrompt& prompt) {
  std::string text = prompt.name;
  text += " (";
  text += prompt.fingerprint;
  text += ") ";
  text += prompt.route.relayed ? "relay" : "direct";
  text += " ";
  text += prompt.suite.rawValue();
  return text;
}

}  // namespace

// ---- Pairing

void HostServer::pairingRequested(PairingPrompt prompt, ServerSession& session) {
  // Recorded for every request, also one refused below.
  recordPrompt(AccessEvent::pairingRequested, prompt, std::nullopt, std::nullopt);

  const std::uint64_t now = services_.main->now();
  const bool coolingDown = pairingCooldownUntil_ && now < *pairingCooldownUntil_;
  if (pairing_ || confirmGate_.open() || coolingDown) {
    std::string line(pairingBusyPrefix);
    line += prompt.name;
    line += pairingBusySuffix;
    hostLog(line);
    recordPrompt(AccessEvent::pairingDenied, prompt, std::nullopt, std::string(reasonBusy));
    session.pairingAnswered(false, std::nullopt);
    return;
  }
  if (!lastPairingStrike_ || now - *lastPairingStrike_ > micros(pairingStrikeMemory)) pairingStrikes_ = 0;
  setPairing(prompt);
  showPairingWindow(prompt);
}

void HostServer::showPairingWindow(const PairingPrompt& prompt) {
  if (!pairing_ || pairing_->id != prompt.id || !services_.presenter) return;
  // After strikes the prompt does not take the focus: a device that keeps asking cannot pull the
  // person away from their work.
  const bool activate = pairingStrikes_ == 0;
  services_.presenter->showPairing(
      prompt, activate,
      [weak = weak_from_this(), prompt](bool allow, std::optional<DevicePermissions> rights) {
        if (auto self = weak.lock()) self->answerPairing(prompt, allow, rights);
      },
      [weak = weak_from_this(), prompt] {
        if (auto self = weak.lock()) self->answerPairing(prompt, false, std::nullopt);
      });
}

void HostServer::answerPairing(PairingPrompt prompt, bool allow, std::optional<DevicePermissions> permissions) {
  if (!pairing_ || pairing_->id != prompt.id) return;
  const PairingPrompt open = *pairing_;
  setPairing(std::nullopt);
  if (services_.presenter) services_.presenter->closePairing();

  if (allow) {
    pairingStrikes_ = 0;
    pairingCooldownUntil_.reset();
  } else {
    recordPairingStrike();
  }
  std::string line(pairingAnsweredPrefix);
  line += allow ? "allow" : "deny";
  hostLog(line);
  if (allow) {
    recordPrompt(AccessEvent::pairingAllowed, open, permissions.value_or(DevicePermissions::standard()), std::nullopt);
  } else {
    recordPrompt(AccessEvent::pairingDenied, open, std::nullopt, std::string(reasonUser));
  }
  if (auto session = this->session(open.id)) {
    session->pairingAnswered(allow, allow ? permissions : std::nullopt);
  }
}

void HostServer::recordPairingStrike() {
  const std::uint64_t now = services_.main->now();
  pairingStrikes_ = std::min(pairingStrikes_ + 1, maxPairingStrikes);
  lastPairingStrike_ = now;
  pairingCooldownUntil_ = now + micros(pairingCooldown(pairingStrikes_));
}

// The device gave up, or its session's own limit ended it: a strike, and the session is told
// nothing.
void HostServer::pairingSessionEnded(SessionEndCause cause) {
  const PairingPrompt open = *pairing_;
  setPairing(std::nullopt);
  if (services_.presenter) services_.presenter->closePairing();
  recordPairingStrike();
  if (cause == SessionEndCause::pairingTimeout) {
    recordPrompt(AccessEvent::pairingTimeout, open, std::nullopt, std::nullopt);
  } else {
    recordPrompt(AccessEvent::pairingDenied, open, std::nullopt, std::string(reasonLeft));
  }
}

// ---- Confirmation

void HostServer::askConfirmation(ConfirmPrompt prompt, ServerSession& session) {
  const auto request = confirmGate_.request(prompt.id, gateTime(services_.main->now()), pairing_.has_value());
  if (request == ConfirmGate<std::string>::Request::busy) {
    std::string line(confirmAskedPrefix);
    line += requesterText(prompt);
    line += confirmAskedSuffix;
    hostLog(line);
    std::string answered(confirmAnsweredPrefix);
    answered += caseName(ConfirmationAnswer::busy);
    hostLog(answered);
    recordPrompt(AccessEvent::confirmDenied, prompt, std::string(reasonBusy));
    session.confirmationAnswered(ConfirmationAnswer::busy);
    return;
  }
  std::string line(confirmRequestedPrefix);
  line += requesterText(prompt);
  hostLog(line);
  recordPrompt(AccessEvent::confirmRequested, prompt, std::nullopt);
  setConfirmation(prompt);
  showConfirmWindow(prompt);
  confirmTimer_.cancel();
  scheduleConfirmCheck();
}

void HostServer::showConfirmWindow(const ConfirmPrompt& prompt) {
  if (!confirmation_ || confirmation_->id != prompt.id || !services_.presenter) return;
  services_.presenter->showConfirmation(
      prompt,
      [weak = weak_from_this(), id = prompt.id](bool allow) {
        if (auto self = weak.lock()) self->answerConfirmation(id, allow);
      },
      [weak = weak_from_this(), id = prompt.id] {
        if (auto self = weak.lock()) self->answerConfirmation(id, false);
      });
}

void HostServer::scheduleConfirmCheck() {
  confirmTimer_ = services_.main->postAfter(confirmationCheck, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->confirmTimerFired();
  });
}

void HostServer::answerConfirmation(std::string sessionID, bool allow) {
  if (!confirmation_ || confirmation_->id != sessionID) return;
  // The gate decides: an answer at or after the deadline is a time-out, whatever it said.
  const auto outcome = confirmGate_.answer(sessionID, allow, gateTime(services_.main->now()));
  if (!outcome) return;
  const ConfirmPrompt prompt = *confirmation_;
  ConfirmationAnswer answer = ConfirmationAnswer::deny;
  switch (*outcome) {
    case ConfirmGateTypes::Outcome::allowed:
      answer = peers_->isPaired(prompt.device.identityKey) ? ConfirmationAnswer::allow : ConfirmationAnswer::unpaired;
      break;
    case ConfirmGateTypes::Outcome::timedOut:
      answer = ConfirmationAnswer::timeout;
      break;
    case ConfirmGateTypes::Outcome::denied:
    case ConfirmGateTypes::Outcome::left:
      answer = ConfirmationAnswer::deny;
      break;
  }
  finishConfirmation(prompt, answer, true);
}

void HostServer::confirmTimerFired() {
  if (!confirmation_) {
    confirmTimer_ = TimerHandle();
    return;
  }
  if (auto expired = confirmGate_.expire(gateTime(services_.main->now())); expired && expired->id == confirmation_->id) {
    finishConfirmation(*confirmation_, ConfirmationAnswer::timeout, true);
    return;
  }
  scheduleConfirmCheck();
}

// Never touches the gate: the answer, the expiry or the session's end has cleared it already.
void HostServer::finishConfirmation(ConfirmPrompt prompt, ConfirmationAnswer answer, bool notifySession) {
  setConfirmation(std::nullopt);
  confirmTimer_.cancel();
  confirmTimer_ = TimerHandle();
  if (services_.presenter) services_.presenter->closeConfirmation();

  std::string line(confirmAnsweredPrefix);
  line += caseName(answer);
  hostLog(line);
  switch (answer) {
    case ConfirmationAnswer::allow: recordPrompt(AccessEvent::confirmAllowed, prompt, std::nullopt); break;
    case ConfirmationAnswer::deny: recordPrompt(AccessEvent::confirmDenied, prompt, std::string(reasonUser)); break;
    case ConfirmationAnswer::timeout: recordPrompt(AccessEvent::confirmTimeout, prompt, std::nullopt); break;
    case ConfirmationAnswer::left: recordPrompt(AccessEvent::confirmDenied, prompt, std::string(reasonLeft)); break;
    case ConfirmationAnswer::busy: recordPrompt(AccessEvent::confirmDenied, prompt, std::string(reasonBusy)); break;
    case ConfirmationAnswer::unpaired:
      recordPrompt(AccessEvent::confirmDenied, prompt, std::string(reasonUnpaired));
      break;
  }
  if (!notifySession) return;
  if (auto session = this->session(prompt.id)) session->confirmationAnswered(answer);
}

void HostServer::confirmationSessionEnded(const std::string& sessionID) {
  if (!confirmGate_.connectionEnded(sessionID)) return;
  if (confirmation_) finishConfirmation(*confirmation_, ConfirmationAnswer::left, false);
  syncPromptSessions();
}

// ---- Shared

// The prompt records have no equality; each change is a change.
void HostServer::setPairing(std::optional<PairingPrompt> prompt) {
  pairing_ = std::move(prompt);
  syncPromptSessions();
  if (onChange_) onChange_(Field::pairing);
}

void HostServer::setConfirmation(std::optional<ConfirmPrompt> prompt) {
  confirmation_ = std::move(prompt);
  syncPromptSessions();
  if (onChange_) onChange_(Field::confirmation);
}

// Intake never drops the session a prompt waits for.
void HostServer::syncPromptSessions() {
  pairingSession_ = pairing_ ? std::optional<std::string>(pairing_->id) : std::nullopt;
  const auto& open = confirmGate_.open();
  confirmationSession_ = open ? std::optional<std::string>(open->id) : std::nullopt;
}

void HostServer::recordPrompt(std::string_view event, const PairingPrompt& prompt,
                              const std::optional<DevicePermissions>& rights, std::optional<std::string> reason) {
  if (!services_.stores.accessLog) return;
  services_.stores.accessLog->prompt(event, shortID(prompt.id), prompt.device, prompt.route, prompt.suite, rights,
                                     reason);
}

void HostServer::recordPrompt(std::string_view event, const ConfirmPrompt& prompt, std::optional<std::string> reason) {
  if (!services_.stores.accessLog) return;
  services_.stores.accessLog->prompt(event, shortID(prompt.id), prompt.device, prompt.route, prompt.suite,
                                     std::nullopt, reason);
}

}  // namespace qs
