#pragma once
// Debian's Chromium showing one page on a test display, as a child process the fixture owns: a fresh
// profile and home in a temporary folder, renderer accessibility forced on (without it the page is
// not in the accessibility tree), no sandbox (tests run as root), no GPU, no first-run pages. It runs
// in a network namespace of its own with no interface up, so it reaches no network at all; the X
// display and the session bus are reached through socket files. The browser and every process it
// starts share one process group, which stop() ends: nothing else is signalled. (Its crash handlers
// put themselves in groups of their own; they end when the browser does.)
//
// DISPLAY is the given display; the session bus is the test process's (an AtspiSession sets it).

#include <sys/types.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace qs {

class ChromiumBrowser {
 public:
  ChromiumBrowser(const std::string& displayName, const std::string& url);
  ~ChromiumBrowser();
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  // Empty while the browser could be started and has not exited.
  std::string error();
  // The browser process: its windows' _NET_WM_PID.
  pid_t pid() const { return pid_; }
  // What the browser wrote to its standard output and error so far (its last lines).
  std::string log() const;
  // Ends the whole process group: SIGTERM, then SIGKILL for what is left after a few seconds.
  void stop();

 private:
  TempFolder home_{"qs-chromium"};
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace qs
