#pragma once
// One virtual desktop for the tests of one file, with everything the real host meets on a user's
// session: an X server (Xvfb), openbox, a private system bus with avahi-daemon and the logind
// stand-in on it, a private session bus with the accessibility bus, and a PulseAudio server with a
// null sink. The host's home and XDG folders live in a temporary folder of their own.
//
// Build it on the test's main thread before any other thread starts (it sets the environment that
// the test's own clients use). Every service is stopped by its own pid when the object ends.
// Anything that does not come up leaves error() saying what.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace qs {
class AtspiSession;
class AvahiDaemon;
class DbusBuses;
class LogindStandin;
class OpenboxWm;
class ScopedEnvironment;
class XvfbDisplay;
}  // namespace qs

namespace qs::test {

class PulseNullSink;

class VirtualDesktop {
 public:
  static constexpr int width = 1280;
  static constexpr int height = 720;
  // The login session the host finds through XDG_SESSION_ID on the logind stand-in.
  static constexpr const char* sessionID = "e2e1";

  VirtualDesktop();
  ~VirtualDesktop();
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  const std::string& error() const { return error_; }
  const std::string& display() const;
  LogindStandin& logind() { return *logind_; }

  // The host's folders, below home().
  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path accessLogFolder() const { return home() / "data" / "Quillspan Host" / "AccessLog"; }
  std::filesystem::path downloads() const { return home() / "Downloads" / "Quillspan"; }
  // "NAME=value" lines for the host's process.
  std::vector<std::string> hostEnvironment() const;
  // Plays `seconds` of a sine of `hertz` at half scale into the null sink; the player's pid.
  pid_t playTone(double hertz, double seconds) const;

 private:
  std::string error_;
  TempFolder home_{"qs-e2e-home"};
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<OpenboxWm> openbox_;
  std::unique_ptr<DbusBuses> buses_;
  std::unique_ptr<AvahiDaemon> avahi_;
  std::unique_ptr<AtspiSession> atspi_;
  std::unique_ptr<LogindStandin> logind_;
  std::unique_ptr<PulseNullSink> pulse_;
  std::unique_ptr<ScopedEnvironment> environment_;
};

}  // namespace qs::test
