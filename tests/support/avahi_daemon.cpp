/*
 * Runs an avahi-daemon in namespaces of its own and the client programs that reach it over the
 * private system bus. Both run and spawn fork and leave the child to execWithBus; run collects the
 * output and waits, while spawn hands back a pid that reap ends later. The constructor starts the
 * daemon with spawn and polls it with run, and browse parses the text run returns. pid_ is -1
 * whenever there is no daemon left to stop.
 */
#include "tests/support/avahi_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/dbus_buses.h"

namespace qs {

namespace {

constexpr const char* configText =
    "[server]\n"
    "allow-interfaces=lo\n"
    "use-ipv4=yes\n"
    "use-ipv6=no\n"
    "enable-dbus=yes\n"
    "ratelimit-interval-usec=0\n"
    "[wide-area]\n"
    "enable-wide-area=no\n"
    "[publish]\n"
    "publish-workstation=no\n"
    "publish-hinfo=no\n"
    "publish-addresses=yes\n"
    "[reflector]\n"
    "[rlimits]\n";

// Child side of fork: the bus variable set, standard input closed, then exec.
[[noreturn]] void execWithBus(const DbusBuses& buses, const std::vector<std::string>& argv, int outFd) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", buses.systemAddress().c_str(), 1);
  const int devNull = ::open("/dev/null", O_RDWR);
  ::dup2(devNull, 0);
  ::dup2(outFd >= 0 ? outFd : devNull, 1);
  ::dup2(devNull, 2);
  // execvp wants non-const pointers but leaves the strings alone; the null pointer marks the end
  // of the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// avahi-browse -p writes some bytes of a name as a backslash and three decimal digits.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool decimal = i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                         std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                         std::isdigit(static_cast<unsigned char>(text[i + 3]));
    // The three-digit form is tried before the plain escape: "My\032Printer" gives "My Printer",
    // as 032 is read as decimal 32, a space. Skipping 3 here plus the loop's own step passes all
    // four characters. A lone backslash at the end is kept.
    if (text[i] == '\\' && decimal) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

AvahiDaemon::Run AvahiDaemon::run(const DbusBuses& buses, const std::vector<std::string>& argv) {
  Run result;
  int pipeFds[2];
  // Close-on-exec drops both pipe ends at exec, while the dup2 copy on standard output stays open.
  // The read below therefore ends once the program and any children that inherited its output have
  // closed it.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) execWithBus(buses, argv, pipeFds[1]);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buffer[4096];
  // Reading to the end comes before waitpid, since a program with more output than the pipe holds
  // would block on its write and never exit.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal gives -1, and one that could not be executed gives 127 from
  // execWithBus.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A failed exec does not show here: the caller still gets a pid, whose process ends with 127. The
// caller has to pass the pid to reap, or the ended child stays a zombie.
pid_t AvahiDaemon::spawn(const DbusBuses& buses, const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) execWithBus(buses, argv, -1);
  return pid;
}

void AvahiDaemon::reap(pid_t pid) {
  // kill treats 0 and negative pids as process groups, and -1 as every process it may signal, so
  // these must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

AvahiDaemon::AvahiDaemon(const DbusBuses& buses) {
  if (!buses.running()) {
    error_ = "the D-Bus fixture is not running: " + buses.error();
    return;
  }
  if (::geteuid() != 0) {
    error_ = "avahi-daemon must run as root here: it hands its folder to the avahi user";
    return;
  }
  char pattern[] = "/tmp/qs-avahi-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error_ = "no temporary folder for the daemon's configuration";
    return;
  }
  // Set only once the folder exists, so the destructor removes nothing after an earlier failure.
  folder_ = pattern;
  const std::string config = folder_ + "/avahi-daemon.conf";
  std::ofstream(config) << configText;
  // The shell's exec, like unshare's own, keeps the process id, so pid_ is the daemon itself and
  // SIGTERM reaches it directly.
  const std::string script =
      "ip link set lo up && mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
      "exec avahi-daemon -f '" + config + "' --no-drop-root --no-chroot --no-rlimits";
  pid_ = spawn(buses, {"unshare", "--net", "--mount", "sh", "-c", script});
  if (pid_ < 0) {
    error_ = "could not start unshare/avahi-daemon";
    return;
  }
  // Up once a client can talk to it over the bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Catches a daemon that ended early instead of waiting out the 15 s. This call has already
    // reaped it, so pid_ is cleared to keep stop from signalling a reused pid. The message holds
    // the raw wait status: exit code 1 reads as 256.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "avahi-daemon exited at start (status " + std::to_string(status) + ")";
      return;
    }
    if (run(buses, {"avahi-browse", "-a", "-t", "-p"}).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The process may still be running here; pid_ is kept so that the destructor stops it.
  error_ = "avahi-daemon did not come up on the private system bus within 15 s";
}

AvahiDaemon::~AvahiDaemon() {
  stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void AvahiDaemon::stop() {
  reap(pid_);
  pid_ = -1;
}

std::vector<AvahiDaemon::Service> AvahiDaemon::browse(const DbusBuses& buses, const std::string& type) {
  std::vector<Service> services;
  std::istringstream lines(run(buses, {"avahi-browse", "-rpt", type}).output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '=') continue;
    std::vector<std::string> fields;
    std::size_t start = 2;
    for (std::size_t end; (end = line.find(';', start)) != std::string::npos; start = end + 1) {
      fields.push_back(line.substr(start, end - start));
    }
    fields.push_back(line.substr(start));
    if (fields.size() < 9) continue;
    Service s{fields[0], fields[1], unescape(fields[2]), fields[3], fields[4], fields[5], fields[6], std::atoi(fields[7].c_str()), fields[8]};
    services.push_back(std::move(s));
  }
  return services;
}

}  // namespace qs
