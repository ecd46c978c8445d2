/*
 * Runs one child process, with pid_ as the state that ties the methods together. start() sets it
 * after a successful fork, and waitExit() clears it once the child is reaped. signal() and the
 * destructor act only while it is positive, so a reaped pid, which the kernel may hand to another
 * process, gets no signal from here.
 */
#include "tests/e2e/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qs::test {

HostProcess::HostProcess(std::vector<std::string> environment, std::string outputPath)
    : environment_(std::move(environment)), outputPath_(std::move(outputPath)) {}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool HostProcess::start() {
  if (pid_ > 0) return false;
  std::string executable = QS_HOST_EXECUTABLE;
  std::vector<char*> argv{executable.data(), nullptr};
  std::vector<char*> envp;
  // These pointers lead into environment_ itself, so its strings must stay unchanged until execve
  // has copied them.
  for (auto& line : environment_) envp.push_back(line.data());
  envp.push_back(nullptr);
  const int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that is killed (a ctest timeout) takes its host with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  // Only a failed fork shows here. If execve fails, start() still returns true and waitExit()
  // later gives 127.
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

bool HostProcess::signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }

std::optional<int> HostProcess::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Checked after waitpid, so a zero limit still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HostProcess::output() const {
  std::ifstream in(outputPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qs::test
