/*
 * Starts openbox as a child process with a private folder for its configuration, then polls until
 * its start-up command has created a marker file. pid_ and folder_ record what exists so far, so
 * the destructor cleans up after an early return too.
 */
#include "tests/support/openbox_wm.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qs {
namespace {

constexpr const char* configuration = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>2</number><firstdesk>1</firstdesk></desktops>
  <keyboard></keyboard>
  <mouse></mouse>
  <applications></applications>
</openbox_config>
)";

}  // namespace

OpenboxWm::OpenboxWm(const std::string& displayName) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/qs-openbox-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a folder for openbox";
    return;
  }
  folder_ = pattern;
  const std::string config = folder_ + "/rc.xml";
  const std::string ready = folder_ + "/ready";
  // The temporary stream closes at the end of this statement, before openbox is started to read
  // the file.
  std::ofstream(config) << configuration;
  pid_ = fork();
  if (pid_ == 0) {
    setenv("DISPLAY", displayName.c_str(), 1);
    // Keeps openbox from reading the user's own configuration and autostart.
    setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    setenv("HOME", folder_.c_str(), 1);
    const std::string startup = "touch " + ready;
    execlp("openbox", "openbox", "--sm-disable", "--config-file", config.c_str(), "--startup", startup.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if execlp fails; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  if (pid_ < 0) {
    error_ = "cannot start openbox";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(ready)) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so its number may be reused; -1 keeps the destructor from signalling
      // it.
      pid_ = -1;
      error_ = "openbox exited at start (is the openbox package installed?)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "openbox did not become ready within 10 s";
}

OpenboxWm::~OpenboxWm() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

}  // namespace qs
