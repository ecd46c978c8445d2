/*
 * Carries SIGTERM and SIGINT from the signal handler into the Qt event loop through one pipe
 * shared by the whole process. install() has to run first, as the constructor watches the pipe it
 * made.
 */
#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qs {

namespace {

int pipeEnds[2] = {-1, -1};

void onSignal(int) {
  // write() may change errno, which the interrupted code might be about to read.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a request: the byte may be dropped.
  [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool QuitSignals::install() {
  if (pipeEnds[0] >= 0) return true;
  // Non-blocking, so the handler cannot stall on a full pipe and drain() stops at an empty one.
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  if (pipeEnds[0] < 0) return;
  notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    // Emptied first, or the notifier would fire again for the same bytes.
    drain();
    Q_EMIT requested();
  });
}

QuitSignals::~QuitSignals() = default;

void QuitSignals::drain() {
  char buffer[64];
  while (::read(pipeEnds[0], buffer, sizeof buffer) > 0) {
  }
}

}  // namespace qs
