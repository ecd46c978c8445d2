// What the computer asks of a session: rights changed in the panel, files sent from here, the relay
// settings shared with the device.
#include <utility>

#include "host/host_log.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

constexpr std::string_view privacyRightWithdrawnReason = "the right to the privacy screen was taken away";
constexpr std::string_view relaySentLine = "remote access settings sent to the connected device";
constexpr std::string_view filesSwitchedOffText = "File transfer is switched off for this device.";
constexpr std::string_view appTooOldText = "This device cannot receive files: its app is older than file transfer.";
constexpr std::string_view noDeviceText = "No device is connected.";

}  // namespace

// ---- rights changed at the computer

void HostSession::rightsChanged(DevicePermissions permissions) {
  DevicePermissions before;
  {
    std::lock_guard guard(permissionsLock_);
    before = permissions_;
    permissions_ = permissions;
  }
  // Before the authenticated start the grant is read from the store again; the device is told
  // nothing until then.
  if (!authenticated_ || ended_) return;
  if (files_) files_->setEnabled(permissions.files);
  if (pictures_) pictures_->setAllowed(permissions.clipboard);
  // Nothing the device sent is carried out any more, and nothing it pressed may stay down once it
  // may no longer let go of it.
  if (before.control && !permissions.control && injector_) {
    injector_->discardPending();
    injector_->releaseAll();
  }
  const DevicePermissions now = this->permissions();
  send(ControlMessage(ControlMessage::Permissions{now.control, now.clipboard, now.audio, now.files}));
  applyPrivacyEffects(privacy_.setAllowed(now.privacy), privacyRightWithdrawnReason);
}

// ---- the relay settings shared with a direct device

void HostSession::shareRelay(std::optional<RelayConfig> config) {
  hop([config = std::move(config)](HostSession& self) mutable {
    if (self.ended_) return;
    self.relayToShare_ = std::move(config);
    self.sendRelayConfigIfNeeded();
  });
}

void HostSession::sendRelayConfigIfNeeded() {
  if (!authenticated_ || ended_ || relay_) return;
  if (!clientTakesRelayConfig_ || !relayToShare_) return;
  if (relayShared_ == relayToShare_) return;
  relayShared_ = relayToShare_;
  send(ControlMessage(ControlMessage::RelayConfig{relayShared_->server, relayShared_->key, relayShared_->tls}));
  // Never the key.
  hostLog(relaySentLine);
}

// ---- files sent from the computer

void HostSession::sendFile(std::string path, std::function<void(std::optional<std::string>)> completion) {
  hop([path = std::move(path), completion = std::move(completion)](HostSession& self) mutable {
    auto answer = [&completion](std::string_view text) {
      if (completion) completion(std::string(text));
    };
    if (!self.holds(DeviceRight::files)) return answer(filesSwitchedOffText);
    if (!self.clientFiles_) return answer(appTooOldText);
    // The engine stays set after the end, so that late events are still recorded.
    if (!self.files_ || self.ended_) return answer(noDeviceText);
    // The offer looks at the file (resolve, stat, open), which may hang on a stalled mount: it runs
    // on the engine's own queue, and only its answer comes back to the host queue.
    self.files_->send(std::move(path), [queue = self.queue_, completion = std::move(completion)](
                                           Result<std::uint32_t, FileTransferError> result) mutable {
      std::optional<std::string> text;
      if (!result) text = std::string(description(result.failure()));
      queue->post([completion = std::move(completion), text = std::move(text)]() mutable {
        if (completion) completion(std::move(text));
      });
    });
  });
}

}  // namespace qs
