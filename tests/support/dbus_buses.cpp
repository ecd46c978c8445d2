/*
 * Runs two dbus-daemon processes for a test and keeps their pids and addresses. The constructor
 * makes a temporary folder, then for the system bus and after it the session bus writes a config,
 * forks the daemon on it and waits for the address it prints. A failure on the way sets error_ and
 * ends what was already started. A Scope then publishes the two addresses through a
 * ScopedEnvironment it owns, while stop() ends the daemons and deletes the folder.
 */
#include "tests/support/dbus_buses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "tests/support/scoped_environment.h"

namespace qs {
namespace {

// Limits the wait for one byte, not for the whole address, since poll() starts afresh for every
// character.
constexpr int addressWaitMs = 10000;

// Everyone may own any name and send anything: the buses exist for one test process.
std::string allowAllConfig(const std::string& type, const std::string& socket) {
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <type>";
  config += type;
  config += "</type>\n  <listen>unix:path=";
  config += socket;
  config +=
      "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  return config;
}

// Starts dbus-daemon on `configPath` and reads the address it prints once it listens.
pid_t startDaemon(const std::string& configPath, std::string& address, std::string& error) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the daemon; the copy dup2() makes on its standard
  // output lacks the flag and survives.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "no pipe for dbus-daemon";
    return -1;
  }
  // Everything the child touches is prepared before fork: the test process may have threads.
  const std::string configArg = "--config-file=" + configPath;
  std::vector<std::string> args = {"dbus-daemon", configArg, "--nofork", "--nopidfile", "--print-address=1"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl() took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(1);
    dup2(fds[1], STDOUT_FILENO);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) dup2(devNull, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // With this copy of the write end open, read() would never see end of file when the daemon exits
  // without printing.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error = "could not fork for dbus-daemon";
    return -1;
  }

  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, addressWaitMs) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.empty()) {
    error = "dbus-daemon (" + configPath + ") gave no address: is the dbus-daemon package installed?";
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  address = line;
  return pid;
}

void stopDaemon(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

DbusBuses::DbusBuses() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qs-dbus-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "could not make a folder for the buses";
    return;
  }
  folder_ = pattern;

  struct Bus {
    const char* type;
    pid_t& pid;
    std::string& address;
  };
  for (const Bus& bus : {Bus{"system", systemPid_, systemAddress_}, Bus{"session", sessionPid_, sessionAddress_}}) {
    const std::string config = folder_ + "/" + bus.type + ".conf";
    // The temporary stream closes at the end of the statement, so the config is on disk before the
    // daemon starts.
    std::ofstream(config) << allowAllConfig(bus.type, folder_ + "/" + bus.type);
    bus.pid = startDaemon(config, bus.address, error_);
    // If the session bus fails, stop() also ends the running system bus; the destructor's later
    // stop() finds both pids at -1.
    if (bus.pid <= 0) {
      stop();
      return;
    }
  }
}

DbusBuses::~DbusBuses() { stop(); }

void DbusBuses::stop() {
  stopDaemon(sessionPid_);
  stopDaemon(systemPid_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

DbusBuses::Scope DbusBuses::use() const { return Scope(*this); }

DbusBuses::Scope::Scope(const DbusBuses& buses) : environment_(std::make_unique<ScopedEnvironment>()) {
  environment_->set("DBUS_SYSTEM_BUS_ADDRESS", buses.systemAddress().c_str());
  environment_->set("DBUS_SESSION_BUS_ADDRESS", buses.sessionAddress().c_str());
}

// Defaulted here because unique_ptr needs the complete ScopedEnvironment to destroy it, and the
// header only declares it.
DbusBuses::Scope::Scope(Scope&&) noexcept = default;
DbusBuses::Scope::~Scope() = default;

}  // namespace qs
