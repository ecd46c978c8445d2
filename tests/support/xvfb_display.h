#pragma once
// A private X server for one test process, on a display number picked at random from a wide range
// (a number in use is refused by Xvfb and another is tried), so parallel tests never collide and a
// number is rarely taken again just as another server gives it up. Stopped (and reaped) when the
// object ends.
// A server that cannot start leaves running() false and error() saying why; tests fail with it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qs {

class XvfbDisplay {
 public:
  XvfbDisplay();
  // A screen of this geometry, such as "3840x1200x24".
  explicit XvfbDisplay(const std::string& screen);
  // One X screen of each geometry, in order (screen 0 first), as `-screen 0 … -screen 1 …` makes them.
  explicit XvfbDisplay(std::vector<std::string> screens);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool running() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  // The DISPLAY value, such as ":12".
  const std::string& name() const { return name_; }
  // The server's process, for tests that end it themselves (it stays unreaped until this object ends).
  pid_t pid() const { return pid_; }

  // Ends the server (and reaps it); name() stays.
  void stop();
  // Ends the server if it still runs and starts a new one on the same display number, as a desktop
  // whose X server went away and came back (another test's server could take the number in between
  // only by picking the same one at random). False, with error() saying why, when it did not start.
  bool restart();

 private:
  // On `display`, such as ":1234"; Xvfb still reports it through -displayfd once it listens.
  void start(const std::string& display);

  std::vector<std::string> screens_;
  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
};

}  // namespace qs
