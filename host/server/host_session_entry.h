#pragma once
// The real HostSession as the server holds it, and the factory the application hands the server.
//
// Not yet in HostSession, so answered here for now: it takes no datagram flow (flowOpener() is
// null, an offered flow is cancelled) and has no display-change entry.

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
  void displaysChanged() override {}
  void deviceRemoved(std::string_view identityKeyBase64) override { session_->deviceRemoved(identityKeyBase64); }
  void rightsChanged(DevicePermissions permissions) override { session_->rightsChanged(permissions); }
  std::optional<std::string> peerKey() const override { return session_->peerKey(); }
  std::shared_ptr<DatagramOpener> flowOpener() const override { return nullptr; }
  void adoptFlow(std::shared_ptr<DirectFlow> flow, Bytes) override { flow->cancel(); }

  const std::shared_ptr<HostSession>& session() const { return session_; }

 private:
  std::shared_ptr<HostSession> session_;
};

}  // namespace qs
