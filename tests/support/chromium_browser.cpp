#include "tests/support/chromium_browser.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace qs {
namespace {

// Debian's launcher, not the binary behind it: it names the desktop file, which gives the windows
// the class ("Chromium") a user's Chromium windows have, and it execs the browser, so the pid is
// the browser's.
constexpr const char* launcher = "/usr/bin/chromium";
constexpr int notStarted = 127;
constexpr int noNamespace = 126;
constexpr auto stopLimit = std::chrono::seconds(5);
constexpr std::size_t logTail = 4000;

}  // namespace

ChromiumBrowser::ChromiumBrowser(const std::string& displayName, const std::vector<std::string>& urls)
    : displayName_(displayName) {
  if (home_.path().empty()) {
    error_ = "no temporary folder for the Chromium profile";
    return;
  }
  pid_ = launch(urls, true);
  // Also here, so the group exists before stop() can signal it, whichever process runs first.
  if (pid_ > 0) setpgid(pid_, pid_);
}

pid_t ChromiumBrowser::launch(const std::vector<std::string>& extra, bool ownGroup) {
  const std::string logPath = home_.path() + "/chromium.log";
  std::vector<std::string> args = {
      launcher,
      "--no-sandbox",
      "--force-renderer-accessibility",
      std::string("--user-data-dir=").append(home_.path()).append("/profile"),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--password-store=basic",
      "--window-position=0,0",
      "--window-size=1000,700",
  };
  args.insert(args.end(), extra.begin(), extra.end());
  // Everything the child needs is built before the fork: the test process has threads, so the child
  // only makes system calls until it execs.
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"DISPLAY", displayName_},
      {"HOME", home_.path()},
      {"XDG_CONFIG_HOME", home_.path() + "/config"},
      {"XDG_CACHE_HOME", home_.path() + "/cache"},
  };
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || entry.rfind(o.first + "=", 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    error_ = "cannot fork for Chromium";
    return -1;
  }
  if (pid == 0) {
    if (ownGroup) setpgid(0, 0);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    if (unshare(CLONE_NEWNET) != 0) _exit(noNamespace);
    execve(argv[0], argv.data(), envp.data());
    _exit(notStarted);
  }
  return pid;
}

bool ChromiumBrowser::openWindow(const std::string& url) {
  if (pid_ <= 0) return false;
  // The second start hands the request to the running browser over its profile's socket and exits;
  // it joins the browser's group, so stop() ends it too should it linger.
  const pid_t second = launch({"--new-window", url}, false);
  if (second < 0) return false;
  setpgid(second, pid_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(second, &status, WNOHANG) == second) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  return false;
}

ChromiumBrowser::~ChromiumBrowser() { stop(); }

std::string ChromiumBrowser::error() {
  if (!error_.empty() || pid_ <= 0) return error_.empty() ? "Chromium was stopped" : error_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return {};
  const pid_t group = pid_;
  pid_ = -1;
  kill(-group, SIGKILL);
  if (WIFEXITED(status) && WEXITSTATUS(status) == notStarted) {
    error_ = std::string(launcher) + " could not be started (is the chromium package installed?)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == noNamespace) {
    error_ = "no network namespace for Chromium (unshare(CLONE_NEWNET) failed)";
  } else {
    error_ = std::string("Chromium exited (wait status ")
                 .append(std::to_string(status))
                 .append("); its output:\n")
                 .append(log());
  }
  return error_;
}

std::string ChromiumBrowser::log() const {
  std::ifstream file(home_.path() + "/chromium.log");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text.size() > logTail ? text.substr(text.size() - logTail) : text;
}

void ChromiumBrowser::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + stopLimit;
  bool reaped = false;
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Renderers and helpers that outlived the browser are in its group too.
  kill(-pid_, SIGKILL);
  if (!reaped) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace qs
