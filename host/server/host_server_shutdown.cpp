// Shutdown: intake stops, open prompts are answered as denied, every session ends, and "host.stop"
// is written once their teardowns ran and what every end left running has recorded its outcome.
//
// The main thread waits for the host queue here; nothing on the host queue ever waits for the main
// thread, so the wait always ends.
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include "host/host_log.h"
#include "host/server/host_server.h"

namespace qs {

void HostServer::shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  stopIntake();

  if (pairing_) answerPairing(*pairing_, false, std::nullopt);
  if (confirmation_) answerConfirmation(confirmation_->id, false);

  // Each end hops onto the host queue itself, so every teardown is queued before the wait below, and
  // what each leaves running is known to the registry once it has run.
  for (const auto& [id, session] : sessions_) session->end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
  drainQueue();
  settleEnds();

  if (auto& accessLog = services_.stores.accessLog) {
    accessLog->hostStopped();
    accessLog->flush();
  }
}

// "host.stop" must stay the last record: a device that connects during the application's last
// moments, or a relay's hand-over then, must not start a session that records after it. Both
// listeners close and the announcement is withdrawn, so devices stop finding this computer;
// accept() turns away whatever still arrives.
void HostServer::stopIntake() {
  if (tcpListener_) tcpListener_->close();
  if (demux_) services_.queue->post([demux = demux_] { demux->close(); });
  advertisement_.reset();
}

// What the ends left running records on other queues and later (a privacy lock's outcome, the file
// engine's failed transfers), for registered sessions and those the server let go just before alike:
// each is hurried to its own bound and waited for, so that nothing follows "host.stop".
void HostServer::settleEnds() {
  struct Waiting {
    std::mutex mutex;
    std::condition_variable changed;
    bool quiet = false;
  };
  auto waiting = std::make_shared<Waiting>();
  endEffects_->quit(quitSettleLimit, [waiting] {
    std::lock_guard hold(waiting->mutex);
    waiting->quiet = true;
    waiting->changed.notify_all();
  });
  const auto settled = [waiting] {
    std::lock_guard hold(waiting->mutex);
    return waiting->quiet;
  };
  const std::chrono::microseconds limit = quitSettleLimit + quitSettleMargin;
  bool done = false;
  if (services_.awaitEnds) {
    done = services_.awaitEnds(settled, limit);
  } else {
    std::unique_lock hold(waiting->mutex);
    done = waiting->changed.wait_for(hold, limit, [&] { return waiting->quiet; });
  }
  if (!done) hostLog("quit: " + std::to_string(endEffects_->running()) + " session ends were not settled in time");
}

void HostServer::drainQueue() {
  if (services_.drainQueue) {
    services_.drainQueue();
    return;
  }
  std::promise<void> reached;
  auto done = reached.get_future();
  services_.queue->post([&reached] { reached.set_value(); });
  done.wait();
}

}  // namespace qs
