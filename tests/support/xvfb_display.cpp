#include "tests/support/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qs {

namespace {

constexpr auto startLimit = std::chrono::seconds(15);

}  // namespace

XvfbDisplay::XvfbDisplay() : XvfbDisplay("1280x800x24") {}

XvfbDisplay::XvfbDisplay(const std::string& screen) : XvfbDisplay(std::vector<std::string>{screen}) {}

XvfbDisplay::XvfbDisplay(std::vector<std::string> screens) : screens_(std::move(screens)) {
  // A number at random from far above the low ones Xvfb would choose itself (the lowest free): a
  // server that ends unlinks its socket file by name, so one that just took the number it gave up
  // would lose its file to it, and clients that reach the server only through the file (Chromium in
  // a network namespace of its own) would find no server. A number in use makes Xvfb exit at once,
  // and another is tried.
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> number(1000, 31000);
  for (int attempt = 0; attempt < 20; ++attempt) {
    error_.clear();
    start(":" + std::to_string(number(pick)));
    if (running() || error_.find("is the xvfb package installed") != std::string::npos) return;
  }
}

bool XvfbDisplay::restart() {
  stop();
  error_.clear();
  start(name_);
  return running();
}

void XvfbDisplay::start(const std::string& display) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("Xvfb: no pipe: ") + std::strerror(errno);
    return;
  }
  // Everything the child needs is made before the fork: the child of a threaded process may only
  // make async-signal-safe calls.
  const int fd = fds[1];
  std::vector<std::string> words{"Xvfb", display, "-displayfd", std::to_string(fd), "-nolisten", "tcp", "-noreset"};
  for (std::size_t i = 0; i < screens_.size(); ++i) words.insert(words.end(), {"-screen", std::to_string(i), screens_[i]});
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = std::string("Xvfb: cannot fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    // Only the write end survives the exec, as the descriptor Xvfb reports on. -noreset: otherwise the
    // server starts over when its last client leaves, and a connection opened meanwhile (one check
    // closing its display, the next opening one) can find extensions missing.
    // Nothing else of the test goes with it: a server that held a test's socket would keep that
    // connection open after the test closed it.
    // Nor its output: a server left running by a test that crashed would hold ctest's pipe open,
    // and ctest waits for that pipe to close.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null != fd && null > STDERR_FILENO) ::close(null);
    }
    ::fcntl(fd, F_SETFD, 0);
    if (fd > 3) ::close_range(3, static_cast<unsigned>(fd - 1), 0);
    ::close_range(static_cast<unsigned>(fd + 1), ~0U, 0);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + startLimit;
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      error_ = "Xvfb did not report its display within 15 s";
      break;
    }
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      int status = 0;
      const bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      error_ = exited && WIFEXITED(status) && WEXITSTATUS(status) == 127
                   ? "Xvfb could not be started (is the xvfb package installed?)"
                   : "Xvfb exited before reporting its display";
      if (exited) pid_ = -1;
      break;
    }
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!error_.empty()) {
    stop();
    return;
  }
  number.pop_back();
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() { stop(); }

void XvfbDisplay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace qs
