/*
 * Starts a helper program with pipes on its stdin and stdout, and lets a test send it commands and
 * wait for the lines it prints. A reader thread splits the output into lines_, which the waiting
 * methods search under mutex_ and are woken for through changed_. Lines are kept for the object's
 * whole life, so an index from lineCount() stays valid as a starting point for a later search.
 */
#include "tests/support/x_event_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qs {

XEventRecorder::XEventRecorder(const std::string& displayName) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    // The copies dup2 makes don't carry O_CLOEXEC, so only these two pipe ends survive the exec.
    dup2(out[1], STDOUT_FILENO);
    setenv("DISPLAY", displayName.c_str(), 1);
    execl(QS_X_EVENT_RECORDER_PATH, "qs_x_event_recorder", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the child's write end closed here, the reader sees end of file once the child is gone.
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  reader_ = std::thread([this] { readLoop(); });
  if (!waitFor([](const std::string& l) { return l.rfind("ready", 0) == 0; }, std::chrono::seconds(10)))
    error_ = "the recorder did not start (" QS_X_EVENT_RECORDER_PATH ")";
}

XEventRecorder::~XEventRecorder() {
  if (toChild_ >= 0) {
    send("quit");
    close(toChild_);
  }
  if (pid_ > 0) {
    // Allows about one second (100 × 10 ms) for a normal exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Joined only after the child has ended, since its exit is what ends the blocking read; the
  // descriptor is closed last because the thread reads from it.
  if (reader_.joinable()) reader_.join();
  if (fromChild_ >= 0) close(fromChild_);
}

void XEventRecorder::send(const std::string& command) {
  const std::string line = command + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(toChild_, line.data() + done, line.size() - done);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
}

void XEventRecorder::readLoop() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fromChild_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    std::lock_guard guard(mutex_);
    // A read may end mid-line: "syn" then "ced\nmo" stores "synced" and keeps "mo" for the next
    // read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    lastLine_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
}

std::optional<std::string> XEventRecorder::waitFor(const std::function<bool(const std::string&)>& predicate,
                                                   std::chrono::milliseconds limit, std::size_t from) {
  // The predicate runs with mutex_ held, so it must not call lines() or lineCount().
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t checked = from;
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (predicate(lines_[checked])) return lines_[checked];
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have arrived just as the deadline passed.
      for (; checked < lines_.size(); ++checked)
        if (predicate(lines_[checked])) return lines_[checked];
      return std::nullopt;
    }
  }
}

std::optional<std::string> XEventRecorder::request(const std::string& command, const std::string& replyPrefix) {
  // Counted before sending, so an earlier reply with the same prefix is not taken for this one.
  const std::size_t from = lineCount();
  send(command);
  auto line = waitFor([&](const std::string& l) { return l.rfind(replyPrefix, 0) == 0; },
                      std::chrono::seconds(5), from);
  if (!line) return std::nullopt;
  return line->substr(replyPrefix.size());
}

std::vector<std::string> XEventRecorder::settle(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mutex_);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit) {
    // Quiet counts from the last output, not from this call: with 300 ms asked and output 200 ms
    // ago, it waits 100 ms more, and new output extends that, up to the 10 s limit.
    const auto quietUntil = lastLine_ + quiet;
    if (std::chrono::steady_clock::now() >= quietUntil) break;
    changed_.wait_until(lock, quietUntil);
  }
  return lines_;
}

std::vector<std::string> XEventRecorder::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

std::size_t XEventRecorder::lineCount() const {
  std::lock_guard guard(mutex_);
  return lines_.size();
}

}  // namespace qs
