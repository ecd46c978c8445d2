// Session events: the lines written about them, the prompts they open, the active device and its
// takeover, the end of a session with the screen lock after it, and what the locks came to.
#include <charconv>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/host_log.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

// Turns what a session reports into log lines, published fields and prompts. Events enter through
// handle, which picks a branch by event type and passes the longer work on to methods such as
// authenticated, pictureEvent and ended. These share activeSession_: authenticated sets it and
// ends the previous holder, ended clears it, and stats, privacy and the reset of the connection
// fields take effect only for the session it holds. Events arrive through the main executor, so
// the end of a replaced session is handled after its successor is in place.
constexpr std::string_view sessionLinePrefix = "session ";
constexpr std::string_view pairingRequestedPart = ": pairing requested by ";
constexpr std::string_view authenticatedPart = ": authenticated ";
constexpr std::string_view lockingLine = "locking the screen: the session ended";
constexpr std::string_view accessibilityLine = "accessibility permission missing: asking the user";
constexpr std::string_view pictureNotSentPrefix = "The picture on the clipboard was not sent to ";
constexpr std::string_view genericDevice = "the device";

// The id is shortened by shortID, so "3f2a91bc-77d0" gives "session 3F2A91BC". No separator is
// added; callers append their own, starting with a colon.
std::string sessionLine(const ServerSession& session) {
  std::string line(sessionLinePrefix);
  line += HostServer::shortID(session.id());
  return line;
}

// Shortest text that reads back as the same number.
std::string numberText(double value) {
  // to_chars writes no terminating zero, so the string is cut at result.ptr. The shortest form of
  // a double needs far fewer than 64 characters, which is why the error code is not looked at.
  // 1440.0 becomes "1440" and 1366.5 stays "1366.5".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The streaming line: the case name, then every field of the description as "name: value" in
// declaration order.
std::string streamingDump(const StreamInfo& info) {
  std::string out = "streaming(pixelWidth: ";
  out += std::to_string(info.pixelWidth);
  out += ", pixelHeight: ";
  out += std::to_string(info.pixelHeight);
  out += ", pointWidth: ";
  out += numberText(info.pointWidth);
  out += ", pointHeight: ";
  out += numberText(info.pointHeight);
  out += ", fps: ";
  out += std::to_string(info.fps);
  out += ", codec: ";
  out += rawValue(info.codec);
  out += ", displayMode: ";
  out += rawValue(info.displayMode);
  out += ", audioSampleRate: ";
  out += std::to_string(info.audioSampleRate);
  out += ", audioChannels: ";
  out += std::to_string(info.audioChannels);
  out += ")";
  return out;
}

// Two-way choice: a codec other than hevc is shown as H264, so a further codec would need its own
// case here.
std::string_view codecTitle(VideoCodec codec) { return codec == VideoCodec::hevc ? "HEVC" : "H264"; }

std::string_view displayModeText(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::mirrorMain: return "main display";
    case DisplayMode::matchedVirtual: return "matched virtual display";
    case DisplayMode::extendedVirtual: return "extended virtual display";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new mode is left out.
  return "main display";
}

// The short text for people, unlike streamingDump, which goes to the log. A 2880 by 1800 stream at
// 60 frames in HEVC on the main screen reads "2880×1800 @ 60 Hz · HEVC · main display".
std::string summaryText(const StreamInfo& info) {
  std::string out = std::to_string(info.pixelWidth);
  out += "×";
  out += std::to_string(info.pixelHeight);
  out += " @ ";
  out += std::to_string(info.fps);
  out += " Hz · ";
  out += codecTitle(info.codec);
  out += " · ";
  out += displayModeText(info.displayMode);
  return out;
}

// Why an outgoing picture was not sent; absent for a reason that is not shown (replaced).
std::optional<std::string_view> pictureReasonText(ClipImage::Reason reason) {
  switch (reason) {
    case ClipImage::Reason::tooLarge: return "it is too large (at most 16 MB as PNG and 40 megapixels)";
    case ClipImage::Reason::notAllowed: return "the device may not use the clipboard";
    case ClipImage::Reason::notAnImage: return "it could not be read as a picture";
    case ClipImage::Reason::timeout: return "the device did not answer in time";
    case ClipImage::Reason::watchOnly: return "the device is set to “watch only”";
    case ClipImage::Reason::failed: return "the transfer failed";
    case ClipImage::Reason::replaced: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The branch is chosen at compile time for each alternative of the event variant. An alternative
// without a branch still compiles and does nothing, so a new event type has to be added here to
// have an effect.
void HostServer::handle(const ServerSession::Event& event, const std::shared_ptr<ServerSession>& session) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, HostSession::NeedsPairing>) {
          std::string line = sessionLine(*session);
          line += pairingRequestedPart;
          line += e.name;
          line += " (";
          line += e.fingerprint;
          line += ")";
          hostLog(line);
          // A request still on its way when shutdown began is not recorded: the session ends anyway.
          if (shuttingDown_) return;
          // The code travels in the prompt; the log line above carries just the name and the
          // fingerprint.
          pairingRequested(PairingPrompt{session->id(), e.name, e.code, e.fingerprint, e.suite, e.device, e.route},
                           *session);
        } else if constexpr (std::is_same_v<E, HostSession::NeedsConfirmation>) {
          // As with pairing, no prompt is opened once shutdown has begun.
          if (shuttingDown_) return;
          askConfirmation(ConfirmPrompt{session->id(), e.name, e.fingerprint, e.suite, e.device, e.route}, *session);
        } else if constexpr (std::is_same_v<E, HostSession::Authenticated>) {
          std::string line = sessionLine(*session);
          line += authenticatedPart;
          line += e.name;
          line += " — ";
          line += e.suite.title();
          hostLog(line);
          authenticated(e, session);
        } else if constexpr (std::is_same_v<E, HostSession::Refused>) {
          std::string line = sessionLine(*session);
          line += ": ";
          line += e.text;
          hostLog(line);
          publish(Field::lastError, lastError_, std::optional<std::string>(e.text));
        } else if constexpr (std::is_same_v<E, HostSession::Streaming>) {
          std::string line = sessionLine(*session);
          line += ": ";
          line += streamingDump(e.info);
          hostLog(line);
          publish(Field::streamSummary, streamSummary_, std::optional<std::string>(summaryText(e.info)));
        } else if constexpr (std::is_same_v<E, HostSession::Stats>) {
          // A session that was taken over may still report while it winds down; the check keeps
          // its figures from replacing those of its successor.
          if (isActive(*session)) publish(Field::stats, stats_, std::optional<std::string>(e.line));
        } else if constexpr (std::is_same_v<E, FileTransferHub::Event>) {
          handleFileEvent(e, *session);
        } else if constexpr (std::is_same_v<E, ClipImageChannel::Event>) {
          pictureEvent(e, *session);
        } else if constexpr (std::is_same_v<E, HostSession::Privacy>) {
          if (isActive(*session)) publish(Field::privacyScreenOn, privacyScreenOn_, e.on);
        } else if constexpr (std::is_same_v<E, HostSession::Ended>) {
          std::string line = sessionLine(*session);
          line += ": ended(";
          // An end without a message is written as "nil", so the line keeps its shape: "session
          // 3F2A91BC: ended(nil) cause=" and then the label.
          line += e.message ? *e.message : std::string("nil");
          line += ") cause=";
          line += label(e.cause);
          hostLog(line);
          ended(e, session);
        }
      },
      event);
}

// Compares ids, not pointers, and is false while there is no active session.
bool HostServer::isActive(const ServerSession& session) const {
  return activeSession_ && activeSession_->id() == session.id();
}

std::optional<std::string> HostServer::activeSessionID() const {
  if (!activeSession_) return std::nullopt;
  return activeSession_->id();
}

// Makes the session the active one. It first leaves the unauthenticated list, so it no longer
// counts towards that limit and cannot be dropped to make room. The fields published afterwards
// describe the new connection, and an error left from an earlier attempt is cleared last.
void HostServer::authenticated(const HostSession::Authenticated& event, const std::shared_ptr<ServerSession>& session) {
  publish(Field::encryption, encryption_, std::optional<std::string>(event.suite.title()));
  publish(Field::encryptionIsHardened, encryptionIsHardened_, event.suite.isHardened());
  publish(Field::hardenedDevices, hardenedDevices_, marks_->all());
  eraseUnauthenticated(session->id());
  askForAccessibility();

  // The id check keeps a session that is already active from ending itself if it authenticates
  // again.
  if (activeSession_ && activeSession_->id() != session->id()) {
    activeSession_->end(std::string(replacedMessage), std::string(takenOverDetail), SessionEndCause::takenOver);
  }
  // Set in the same call that ends the old session. The old one's Ended event is posted to the
  // main executor, so by the time it is handled isActive is false for it and ended leaves these
  // fields alone.
  activeSession_ = session;
  // Starts from off for the new session; a later Privacy event from it changes the value.
  publish(Field::privacyScreenOn, privacyScreenOn_, false);
  publish(Field::clientName, clientName_, std::optional<std::string>(event.name));
  publish(Field::connectedKey, connectedKey_, std::optional<std::string>(event.key));
  connectedDeviceName_ = event.name;
  std::string status(connectedPrefix);
  status += event.name;
  publish(Field::status, status_, std::move(status));

  publish(Field::pairedDevices, pairedDevices_, peers_->all());
  refreshDevicePermissions();
  publish(Field::lastError, lastError_, std::optional<std::string>());
}

// Reports only failed outgoing pictures; other picture events, incoming failures and a replaced
// picture leave lastError_ as it is. A failed transfer from a session that is not active reads
// "The picture on the clipboard was not sent to the device: the transfer failed."
void HostServer::pictureEvent(const ClipImageChannel::Event& event, const ServerSession& session) {
  const auto* failed = std::get_if<ClipImageChannel::Event::Failed>(&event.value);
  if (!failed || !failed->outgoing) return;
  const auto reason = pictureReasonText(failed->reason);
  if (!reason) return;
  std::string text(pictureNotSentPrefix);
  // connectedDeviceName_ belongs to the active session, so for another session it would name the
  // wrong device.
  text += isActive(session) ? connectedDeviceName_ : std::string(genericDevice);
  text += ": ";
  text += *reason;
  text += ".";
  publish(Field::lastError, lastError_, std::optional<std::string>(std::move(text)));
}

// Works in two stages. The first removes the traces of whichever session ended: its transfer
// lines, its registry entry, its prompts and its place in the unauthenticated list. The second,
// past the isActive check, resets the connection fields and may lock the screen.
void HostServer::ended(const HostSession::Ended& event, const std::shared_ptr<ServerSession>& session) {
  const std::string& id = session->id();
  auto lines = transfers_;
  // Transfer line ids begin with the id of their session, so a prefix match finds them all. The
  // filtering is done on a copy, and publish receives the old field together with the new list.
  std::erase_if(lines, [&](const FileLine& line) { return line.id.rfind(id, 0) == 0; });
  publish(Field::transfers, transfers_, std::move(lines));
  // Removes only the registry's reference; the session parameter keeps the object, and the id used
  // below, alive to the end of the call.
  sessions_.erase(id);

  if (pairing_ && pairing_->id == id) pairingSessionEnded(event.cause);
  confirmationSessionEnded(id);
  eraseUnauthenticated(id);

  // The ended session of a takeover is no longer the active one: the panel already shows its
  // successor.
  if (!isActive(*session)) return;
  activeSession_.reset();
  // Lock-on-end is read from the store, not from the mirror: the stored setting is what the owner set.
  if (session->endedForLocking() && !shuttingDown_ && settings_.lockOnEnd() && !session->lockedForPrivacy()) {
    session->lockScreenSoon();
    hostLog(lockingLine);
  }
  publish(Field::clientName, clientName_, std::optional<std::string>());
  publish(Field::streamSummary, streamSummary_, std::optional<std::string>());
  publish(Field::stats, stats_, std::optional<std::string>());
  publish(Field::connectedKey, connectedKey_, std::optional<std::string>());
  publish(Field::encryption, encryption_, std::optional<std::string>());
  publish(Field::encryptionIsHardened, encryptionIsHardened_, false);
  publish(Field::privacyScreenOn, privacyScreenOn_, false);
  // What the listeners and the announcement say now: the ready text only while devices can find the
  // host.
  publish(Field::status, status_, listenerStatus_);
  // An end without a message keeps the error already shown instead of blanking it.
  if (event.message) publish(Field::lastError, lastError_, event.message);
}

// Takes the answer to a lock request. A confirmed lock publishes an empty value, which clears a
// problem left by an earlier attempt; otherwise the text is the prefix, the reported problem and a
// full stop.
void HostServer::screenLockAnswered(const ScreenLock::Outcome& outcome) {
  std::optional<std::string> problem;
  if (!outcome.confirmed) {
    problem = std::string(lockFailedPrefix);
    *problem += outcome.problem;
    *problem += ".";
  }
  publish(Field::lockProblem, lockProblem_, std::move(problem));
}

// Desktop accessibility is the person's own setting: the host only asks for it (the app shows its
// request), as a system prompt would, once per run and only while it is off.
void HostServer::askForAccessibility() {
  // Refreshed first, so the test below does not rest on an old reading of the permission.
  refreshPermissionFlags();
  if (desktopAccessibility_ || askedForAccessibility_) return;
  // Set before asking, so later authentications in the same run go no further than the check
  // above.
  askedForAccessibility_ = true;
  hostLog(accessibilityLine);
  if (services_.askForAccessibility) services_.askForAccessibility();
}

}  // namespace qs
