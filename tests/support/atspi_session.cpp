/*
 * Starts a private D-Bus session bus and the accessibility launcher as child processes, and ends
 * both in the destructor. The constructor reads the bus address from a pipe, exports it, starts
 * the launcher and then repeats a dbus-send call until it succeeds. The export has to come before
 * the launcher and dbus-send, because spawn copies this process's environment into each child. A
 * failing step stores its reason in error_ and ends the constructor.
 */
#include "tests/support/atspi_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qs {
namespace {

// argv and the environment are built before the fork: the child of a threaded process may only
// make async-signal-safe calls until it execs.
pid_t spawn(const std::vector<std::string>& args, int outFd, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The '=' stays in the name, so an extra "XDG_RUNTIME_DIR=/x" displaces just that variable and
    // not one whose name merely begins the same way.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extraEnv) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) envText.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
  const int devNull = open("/dev/null", O_RDWR);
  if (outFd < 0) dup2(devNull, STDOUT_FILENO);
  dup2(devNull, STDERR_FILENO);
  execvpe(argv[0], argv.data(), envp.data());
  // Reached only when exec failed; _exit skips the exit handlers and stream buffers copied from
  // the parent.
  _exit(127);
}

int run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args, -1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

const std::vector<std::string> setEnabled = {
    "dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
    "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true"};

}  // namespace

AtspiSession::AtspiSession(const std::string& displayName) {
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "no pipe";
    return;
  }
  bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
  // While the parent held this write end, the read below would never reach end of file if
  // dbus-daemon died without printing.
  close(fds[1]);
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.empty()) {
    error_ = "dbus-daemon gave no address";
    return;
  }
  address_ = line;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  setenv("DISPLAY", displayName.c_str(), 1);
  unsetenv("AT_SPI_BUS_ADDRESS");
  // Without a runtime folder of its own the launcher puts the accessibility bus's socket at one fixed
  // path (~/.cache/at-spi/bus), where parallel tests take it from each other.
  if (runtime_.path().empty()) {
    error_ = "no runtime folder for the accessibility bus";
    return;
  }
  launcher_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--a11y=1"}, -1, {"XDG_RUNTIME_DIR=" + runtime_.path()});
  // 100 tries with 50 ms pauses give at least 5 seconds, plus the time dbus-send itself takes.
  for (int i = 0; i < 100; ++i) {
    if (run(setEnabled) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "org.a11y.Bus did not answer on " + address_;
}

AtspiSession::~AtspiSession() {
  // The launcher goes first, while the bus it was started on still runs.
  stop(launcher_);
  stop(bus_);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace qs
