/*
 * Builds sessions for the server from one set of base services, choosing the relayed or the socket
 * form by what the intake carries, and wraps each result in an entry.
 */
#include "host/server/host_session_entry.h"

#include <utility>

namespace qs {

HostServer::SessionFactory HostSessionEntry::factory(HostSession::Services base) {
  return [base = std::move(base)](HostServer::Intake intake) -> std::shared_ptr<ServerSession> {
    // The factory may run many times, so each session gets its own copy and base stays unchanged.
    HostSession::Services services = base;
    services.udpPort = intake.udpPort;
    services.endEffects = intake.endEffects;
    auto forward = [onEvent = std::move(intake.onEvent)](const std::shared_ptr<HostSession>& session,
                                                        const HostSession::Event& event) {
      if (onEvent) onEvent(std::make_shared<HostSessionEntry>(session), event);
    };
    auto& connection = intake.connection;
    std::shared_ptr<HostSession> session;
    // The relayed form needs both the route and the stream; without them the socket decides, and
    // with neither the caller gets null.
    if (connection.route && connection.relayStream) {
      session = HostSession::createRelayed(std::move(services), connection.relayStream, *connection.route,
                                           std::move(connection.preamble), std::move(forward));
    } else if (connection.socket) {
      session = HostSession::create(std::move(services), connection.socket, std::move(forward));
    }
    if (!session) return nullptr;
    return std::make_shared<HostSessionEntry>(std::move(session));
  };
}

}  // namespace qs
