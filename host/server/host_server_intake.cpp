/*
 * Takes in new connections, keeps the registry of sessions and matches incoming datagram flows to
 * them. accept turns a connection into a started session listed in sessions_ and unauthenticated_;
 * the session's events come back through sessionEvent, which posts them to the main executor for
 * handle. Work on a session or socket is posted to the queue it belongs to, with shared pointers
 * keeping the objects alive until it runs.
 */
#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include <asio/post.hpp>

#include "host/endpoint_text.h"
#include "host/host_log.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

constexpr std::string_view incomingLinePrefix = "incoming connection from ";
constexpr std::string_view unknownRemote = "unknown";

}  // namespace

std::string HostServer::shortID(std::string_view sessionID) {
  // An id shorter than eight characters is used whole. The cast to unsigned char below matters
  // because toupper is undefined for negative values.
  std::string out(sessionID.substr(0, 8));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Refuses during shutdown, makes room if too many sessions are unauthenticated, then builds,
// registers and starts the session. Each early return cancels the connection, since nobody else
// would close it.
void HostServer::accept(Connection connection, std::uint16_t udpPort) {
  // After shutdown began nothing may add a record after "host.stop": the connection is turned away
  // unseen.
  if (shuttingDown_) {
    cancel(connection);
    return;
  }
  const bool relayed = connection.route.has_value();
  std::optional<std::string> remote;
  if (connection.socket) remote = endpointText(*connection.socket);
  std::string line(incomingLinePrefix);
  if (connection.relayStream) {
    // Not connected yet: the end it is made for.
    line += endpointText(connection.relayStream->host(), connection.relayStream->port());
  } else {
    line += remote ? *remote : std::string(unknownRemote);
  }
  line += relayed ? " relay=true" : " relay=false";
  hostLog(line);

  // One call drops at most one session, and none if those waiting all have a prompt open.
  if (unauthenticated_.size() > maxUnauthenticated) dropOldestUnauthenticated();
  // A dropped session still counts here until its end has been handled.
  if (sessions_.size() > maxRegistered) {
    cancel(connection);
    return;
  }

  Intake intake;
  intake.connection = std::move(connection);
  intake.udpPort = udpPort;
  // A relayed connection gets no remote address.
  intake.remoteAddress = relayed ? std::nullopt : remote;
  intake.onEvent = sessionEvent();
  intake.endEffects = endEffects_;
  // The original is moved into the intake and from there into the factory. This copy shares the
  // same socket or stream and lets the connection be closed when no session comes back.
  Connection kept = intake.connection;
  auto session = services_.makeSession ? services_.makeSession(std::move(intake)) : nullptr;
  if (!session) {
    cancel(kept);
    return;
  }
  const std::string id = session->id();
  // Registered before start, so the session can already be found when its first event is handled.
  sessions_[id] = session;
  unauthenticated_.push_back(id);
  session->shareRelay(shareRelay_ ? relayInUse_ : std::nullopt);
  session->start();
}

// Takes a weak pointer so that a waiting connection does not keep the server alive. The port is
// read inside the posted task, on the main executor; if the server is gone by then, the stream is
// closed on its own executor.
void HostServer::acceptRelayed(const std::weak_ptr<HostServer>& server, std::shared_ptr<Executor> main,
                               Connection connection) {
  main->post([server, connection = std::move(connection)]() mutable {
    if (auto self = server.lock()) {
      const std::uint16_t port = self->udpPortForSessions_;
      self->accept(std::move(connection), port);
    } else if (connection.relayStream) {
      auto stream = connection.relayStream;
      asio::post(stream->executor(), [stream] { stream->close(); });
    }
  });
}

// Returns before anything is closed: the tasks hold their own references and close later. Either
// member may be empty.
void HostServer::cancel(Connection& connection) {
  if (auto socket = connection.socket) {
    // The socket belongs to the host queue; close it there.
    asio::post(socket->get_executor(), [socket] {
      std::error_code ignored;
      // Shutdown fails on a socket that is no longer connected; the error is ignored so that close
      // still follows.
      socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    });
  }
  if (auto stream = connection.relayStream) asio::post(stream->executor(), [stream] { stream->close(); });
}

// The session and the event are captured by value because the references end with the callback.
// The server is held weakly, and an event that outlives it is discarded. weak_from_this requires
// the server to be owned by a shared_ptr already.
ServerSession::EventCallback HostServer::sessionEvent() {
  return [weak = weak_from_this(), main = services_.main](const std::shared_ptr<ServerSession>& session,
                                                          const ServerSession::Event& event) {
    main->post([weak, session, event] {
      if (auto self = weak.lock()) self->handle(event, session);
    });
  };
}

// A session with an open prompt is kept, as a person may be answering it. An empty optional never
// equals an id, so without prompts every session may be dropped.
bool HostServer::isDroppable(const std::string& sessionID) const {
  return sessionID != pairingSession_ && sessionID != confirmationSession_;
}

void HostServer::setPromptSessions(std::optional<std::string> pairing, std::optional<std::string> confirmation) {
  pairingSession_ = std::move(pairing);
  confirmationSession_ = std::move(confirmation);
}

// New ids are appended, so the first droppable one is the oldest. It leaves this list at once but
// stays in sessions_ until its Ended event is handled.
void HostServer::dropOldestUnauthenticated() {
  for (const std::string& id : unauthenticated_) {
    if (!isDroppable(id)) continue;
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      it->second->end(std::string(droppedText), std::nullopt, SessionEndCause::error);
    }
    // The copy is needed: id refers to an element of the vector being changed, and its text could
    // shift during the removal. The return then avoids going on with invalid iterators.
    eraseUnauthenticated(std::string(id));
    return;
  }
}

// Does nothing for an id that is not listed, so authenticated, ended and a drop may all call it
// for the same session.
void HostServer::eraseUnauthenticated(const std::string& sessionID) {
  unauthenticated_.erase(std::remove(unauthenticated_.begin(), unauthenticated_.end(), sessionID),
                         unauthenticated_.end());
}

std::shared_ptr<ServerSession> HostServer::session(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// The action runs later on the services queue, once per session and with its own copy, so whatever
// it captures must still be valid then.
void HostServer::forEachSession(std::function<void(ServerSession&)> action) {
  for (const auto& [id, session] : sessions_) {
    services_.queue->post([session = session, action] { action(*session); });
  }
}

// The sessions are copied here so that the trial on the queue never touches sessions_. One added
// after this point is not tried for this flow.
void HostServer::routeDatagramFlow(std::shared_ptr<UdpFlowDemux::Flow> flow, Bytes first) {
  std::vector<std::shared_ptr<ServerSession>> snapshot;
  snapshot.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) snapshot.push_back(session);
  services_.queue->post([snapshot = std::move(snapshot), flow = std::move(flow), first = std::move(first)] {
    adoptDatagramFlow(snapshot, flow, first);
  });
}

// Tries the first datagram against each session in turn; the first whose opener can decrypt it
// gets the flow and the plaintext. Sessions without an opener are skipped, and a flow that nobody
// can open is cancelled.
void HostServer::adoptDatagramFlow(const std::vector<std::shared_ptr<ServerSession>>& snapshot,
                                   const std::shared_ptr<UdpFlowDemux::Flow>& flow, const Bytes& first) {
  // The opener authenticates before it moves any window, so a trial that fails leaves the session
  // as it was.
  for (const auto& session : snapshot) {
    auto opener = session->flowOpener();
    if (!opener) continue;
    auto plaintext = opener->open(first);
    if (!plaintext) continue;
    // The flow receives only a weak handle, so it does not keep the session alive.
    flow->adopted(std::weak_ptr<const void>(session));
    session->adoptFlow(flow, std::move(*plaintext));
    return;
  }
  flow->cancel();
}

}  // namespace qs
