#pragma once
// The real HostSession as the server holds it, and the factory the application hands the server.
// An entry is a thin handle: each event carries a fresh one over the same session, so entries are
// told apart by the session id, never by address.

#include <memory>

#include "host/server/host_server.h"
#include "host/server/server_session.h"
#include "host/session/host_session.h"

namespace qs {

class HostSessionEntry final : public ServerSession {
 public:
  explicit HostSessionEntry(std::shared_ptr<HostSession> session) : session_(std::move(session)) {}

  // Sessions over `base` with the intake's connection, datagram port and event callback.
  static HostServer::SessionFactory factory(HostSession::Services base);

  const std::string& id() const override { return session_->id(); }
  void start() override { session_->start(); }
  void end(std::optional<std::string> message, std::optional<std::string> detail, SessionEndCause cause) override {
    session_->end(std::move(message), std::move(detail), cause);
  }
  void shareRelay(std::optional<RelayConfig> config) override { session_->shareRelay(std::move(config)); }
  void pairingAnswered(bool accepted, std::optional<DevicePermissions> permissions) override {
    session_->pairingAnswered(accepted, permissions);
  }
  void confirmationAnswered(ConfirmationAnswer answer) override { session_->confirmationAnswered(answer); }
  void lockScreenSoon() override { session_->lockScreenSoon(); }
  bool endedForLocking() const override { return session_->endedForLocking(); }
  bool lockedForPrivacy() const override { return session_->lockedForPrivacy(); }
  void displaysChanged() override { session_->displaysChanged(); }
  void deviceRemoved(std::string_view identityKeyBase64) override { session_->deviceRemoved(identityKeyBase64); }
  void rightsChanged(DevicePermissions permissions) override { session_->rightsChanged(permissions); }
  std::optional<std::string> peerKey() const override { return session_->peerKey(); }
  std::shared_ptr<DatagramOpener> flowOpener() const override { return session_->flowOpener(); }
  void adoptFlow(std::shared_ptr<DirectFlow> flow, Bytes firstPlaintext) override {
    session_->adoptFlow(std::move(flow), std::move(firstPlaintext));
  }

  const std::shared_ptr<HostSession>& session() const { return session_; }

 private:
  std::shared_ptr<HostSession> session_;
};

}  // namespace qs
