/*
 * Brings up the services of one desktop in dependency order and hands out the environment a host
 * process needs to live in it. Later steps use addresses that earlier ones produced, and the first
 * failure records its reason and ends the construction, leaving the members after it null. The
 * addresses are set on the test process itself through one scoped environment, so everything that
 * copies environ afterwards, the spawned programs and hostEnvironment() alike, picks them up.
 */
#include "tests/e2e/virtual_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "tests/support/atspi_session.h"
#include "tests/support/avahi_daemon.h"
#include "tests/support/dbus_buses.h"
#include "tests/support/logind_standin/logind_standin.h"
#include "tests/support/openbox_wm.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/xvfb_display.h"

namespace qs::test {

namespace {

using namespace std::chrono_literals;

// Starts a program with extra environment lines; stdout and stderr to /dev/null. Everything is
// built before the fork, since the child of a threaded process may only exec.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  // argv and envp hold bare pointers into args and lines, so the strings must be complete before
  // the pointers are taken and stay untouched until the fork.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The extra lines go before the inherited ones: where a name occurs twice, a lookup from the
  // front finds the extra HOME before the test's own.
  std::vector<std::string> lines(extra);
  for (char** e = environ; *e; ++e) lines.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& l : lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that is killed (a ctest timeout) takes its programs with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // -1 when the fork failed. A program that could not be executed still yields a pid; its process
  // ends with status 127.
  return pid;
}

}  // namespace

// A private sound server with one null sink at 48 kHz, the default output; its monitor is what the
// host captures.
class PulseNullSink {
 public:
  PulseNullSink() {
    socket_ = folder_.path() + "/native";
    const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-L", native, "-L",
                  "module-null-sink rate=48000 sink_name=qs_null"},
                 {"HOME=" + folder_.path(), "XDG_RUNTIME_DIR=" + folder_.path(), "PULSE_RUNTIME_PATH=" + folder_.path()});
    // Waits up to 400 times 25 ms, 10 seconds, and returns either way, so the owner has to ask
    // running() afterwards.
    for (int i = 0; i < 400 && !running(); ++i) std::this_thread::sleep_for(25ms);
  }
  ~PulseNullSink() {
    // Without this check a failed spawn would pass -1 to kill, which signals every process the
    // test may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return ::access(socket_.c_str(), F_OK) == 0; }
  std::string server() const { return "unix:" + socket_; }
  const std::string& folder() const { return folder_.path(); }

 private:
  // The server is ended and waited for in the destructor's body, before this member removes the
  // folder its socket lies in.
  TempFolder folder_{"qs-e2e-pulse"};
  std::string socket_;
  pid_t pid_ = -1;
};

VirtualDesktop::VirtualDesktop() {
  const auto fail = [this](const std::string& what, const std::string& why) {
    if (error_.empty()) error_ = what + ": " + why;
  };
  const std::filesystem::path base = home();
  for (const char* sub : {"config", "data", "state", "run", "Downloads"}) std::filesystem::create_directories(base / sub);
  std::filesystem::permissions(base / "run", std::filesystem::perms::owner_all);

  // Xvfb now and then fails to set up its keyboard when several start at once (its keymap
  // compiler's files race); a second start succeeds.
  for (int attempt = 0; attempt < 3 && (!xvfb_ || !xvfb_->running()); ++attempt) {
    // The failed server has to be gone before the next one starts; assignment alone would destroy
    // it only after the new one was built.
    xvfb_.reset();
    xvfb_ = std::make_unique<XvfbDisplay>(std::to_string(width) + "x" + std::to_string(height) + "x24");
  }
  if (!xvfb_->running()) {
    fail("Xvfb", xvfb_->error());
    return;
  }
  environment_ = std::make_unique<ScopedEnvironment>();
  environment_->set("DISPLAY", xvfb_->name().c_str());
  openbox_ = std::make_unique<OpenboxWm>(xvfb_->name());
  if (!openbox_->error().empty()) {
    fail("openbox", openbox_->error());
    return;
  }
  buses_ = std::make_unique<DbusBuses>();
  if (!buses_->running()) {
    fail("dbus-daemon", buses_->error());
    return;
  }
  environment_->set("DBUS_SYSTEM_BUS_ADDRESS", buses_->systemAddress().c_str());
  avahi_ = std::make_unique<AvahiDaemon>(*buses_);
  if (!avahi_->running()) {
    fail("avahi-daemon", avahi_->error());
    return;
  }
  // The accessibility session brings its own session bus and points DBUS_SESSION_BUS_ADDRESS at it.
  atspi_ = std::make_unique<AtspiSession>(xvfb_->name());
  if (!atspi_->error().empty()) {
    fail("AT-SPI", atspi_->error());
    return;
  }
  logind_ = std::make_unique<LogindStandin>(buses_->systemAddress());
  if (!logind_->error().empty()) {
    fail("logind stand-in", logind_->error());
    return;
  }
  logind_->addSession(sessionID, -1);
  pulse_ = std::make_unique<PulseNullSink>();
  if (!pulse_->running()) {
    fail("pulseaudio", "its socket did not appear");
    return;
  }
  environment_->set("PULSE_SERVER", pulse_->server().c_str());
}

VirtualDesktop::~VirtualDesktop() {
  // In reverse order of start; the environment goes back last.
  pulse_.reset();
  logind_.reset();
  atspi_.reset();
  avahi_.reset();
  buses_.reset();
  openbox_.reset();
  xvfb_.reset();
  environment_.reset();
}

// Valid even after a failed start, since the constructor's loop runs at least once and leaves an
// object behind.
const std::string& VirtualDesktop::display() const { return xvfb_->name(); }

std::vector<std::string> VirtualDesktop::hostEnvironment() const {
  const std::string base = home().string();
  std::vector<std::string> lines;
  for (char** e = environ; *e; ++e) lines.emplace_back(*e);
  const std::vector<std::string> own = {
      "HOME=" + base,
      "XDG_CONFIG_HOME=" + base + "/config",
      "XDG_DATA_HOME=" + base + "/data",
      "XDG_STATE_HOME=" + base + "/state",
      "XDG_RUNTIME_DIR=" + base + "/run",
      "XDG_SESSION_ID=" + std::string(sessionID),
      "QT_QPA_PLATFORM=xcb",
      "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
  };
  for (const auto& line : own) {
    // The name keeps its "=", so "HOME=" removes an inherited HOME line but not one whose name
    // merely begins with HOME. Erasing before adding leaves one line for the name.
    const auto name = line.substr(0, line.find('=') + 1);
    std::erase_if(lines, [&](const std::string& l) { return l.rfind(name, 0) == 0; });
    lines.push_back(line);
  }
  return lines;
}

pid_t VirtualDesktop::playTone(double hertz, double seconds) const {
  const std::string path = pulse_->folder() + "/tone.raw";
  {
    // The inner block closes the file, so all samples are on disk before the player opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Half a second gives 24,000 frames of two 4-byte floats, 192,000 bytes; both channels carry
    // the same sample.
    const int frames = static_cast<int>(48000 * seconds);
    for (int i = 0; i < frames; ++i) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * hertz * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), 4);
      out.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  // Nothing here waits for the player: its pid is the caller's to reap. The kill on parent death
  // follows the thread that forked, so a player started from a short-lived thread ends with that
  // thread.
  return spawn({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2", path}, {});
}

}  // namespace qs::test
