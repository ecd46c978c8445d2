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
#include <vector>

#include "tests/support/temp_folder.h"

namespace qs {

class ChromiumBrowser {
 public:
  // One window with a tab for each page, the first one showing.
  ChromiumBrowser(const std::string& displayName, const std::vector<std::string>& urls);
  ChromiumBrowser(const std::string& displayName, const std::string& url)
      : ChromiumBrowser(displayName, std::vector<std::string>{url}) {}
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
  // Asks the running browser for another window showing `url`, at the same place and size as the
  // first, as a second start of the launcher does; false when that start failed.
  bool openWindow(const std::string& url);

 private:
  // Starts the launcher with these arguments after the common ones, in its own network namespace,
  // its output added to the log; the pid, or -1 with error_ set.
  pid_t launch(const std::vector<std::string>& extra, bool ownGroup);

  TempFolder home_{"qs-chromium"};
  std::string displayName_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace qs
