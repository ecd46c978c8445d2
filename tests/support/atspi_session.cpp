#include "tests/support/atspi_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qs {
namespace {

pid_t spawn(const std::vector<std::string>& args, int outFd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
  const int devNull = open("/dev/null", O_RDWR);
  if (outFd < 0) dup2(devNull, STDOUT_FILENO);
  dup2(devNull, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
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
  launcher_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--a11y=1"}, -1);
  for (int i = 0; i < 100; ++i) {
    if (run(setEnabled) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "org.a11y.Bus did not answer on " + address_;
}

AtspiSession::~AtspiSession() {
  stop(launcher_);
  stop(bus_);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace qs
