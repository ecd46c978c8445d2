#pragma once
// The real quillspan-host executable as a child of the test: started with the desktop's
// environment, its output kept in a file for the failure message, signalled and reaped by its own
// pid. A host still running when the object ends is killed (SIGKILL) and reaped.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qs::test {

class HostProcess {
 public:
  HostProcess(std::vector<std::string> environment, std::string outputPath);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool start();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool signal(int number) const;
  // The exit code, or 128 + the signal that ended it; absent while it runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // What the host wrote to its standard output and error so far.
  std::string output() const;

 private:
  std::vector<std::string> environment_;
  std::string outputPath_;
  pid_t pid_ = -1;
};

}  // namespace qs::test
