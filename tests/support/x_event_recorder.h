#pragma once
// Drives the X event recorder (tests/support/x_event_recorder), a separate X client, on a test's
// display: commands go to its stdin, and its output lines are collected by a reader thread so that
// a test can wait for a line with a deadline. See the program for the commands and lines.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qs {

class XEventRecorder {
 public:
  explicit XEventRecorder(const std::string& displayName);
  ~XEventRecorder();
  XEventRecorder(const XEventRecorder&) = delete;
  XEventRecorder& operator=(const XEventRecorder&) = delete;

  // Empty when the recorder started and said it is ready.
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  void send(const std::string& command);
  // The first line from index `from` on that satisfies the predicate, waiting up to `limit`.
  std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& predicate,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5),
                                     std::size_t from = 0);
  // Sends a command and waits for the reply line beginning with `replyPrefix`; answers the rest.
  std::optional<std::string> request(const std::string& command, const std::string& replyPrefix);
  // Waits until no line arrived for `quiet`, then answers all lines.
  std::vector<std::string> settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  std::vector<std::string> lines() const;
  std::size_t lineCount() const;

 private:
  void readLoop();

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string error_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::chrono::steady_clock::time_point lastLine_ = std::chrono::steady_clock::now();
};

}  // namespace qs
