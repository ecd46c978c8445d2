#pragma once
// A stand-in for a desktop's screen saver on a private session bus: owns
// org.freedesktop.ScreenSaver and serves Lock, GetActive, SimulateUserActivity and the
// ActiveChanged signal at /org/freedesktop/ScreenSaver. A Lock activates it (announced), leaves it
// inactive, or is refused with an error, as the test chooses. Runs on its own thread; every method may be called from any
// thread.

#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/logind_bus.h"

namespace qs {

class LogindEventThread;

class ScreenSaverStandin {
 public:
  explicit ScreenSaverStandin(const std::string& sessionBusAddress);
  ~ScreenSaverStandin();
  ScreenSaverStandin(const ScreenSaverStandin&) = delete;
  ScreenSaverStandin& operator=(const ScreenSaverStandin&) = delete;

  const std::string& error() const { return error_; }

  void setActivatesOnLock(bool activates);
  // Lock answers org.freedesktop.DBus.Error.AccessDenied "Locking is inhibited".
  void setRefusesLock(bool refuses);
  // Sets the state GetActive answers; `announce` also sends ActiveChanged, as not every saver does.
  void setActive(bool active, bool announce);

  int lockRequests() const;
  int activityDeclarations() const;

 private:
  static int onLock(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onGetActive(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onSimulateUserActivity(sd_bus_message* message, void* self, sd_bus_error* error);
  void announce(bool active);  // on the service's thread

  std::string error_;
  LogindBusPtr bus_;  // used only on thread_
  LogindSlotPtr object_;
  mutable std::mutex mutex_;
  bool activatesOnLock_ = true;
  bool refusesLock_ = false;
  bool active_ = false;
  int lockRequests_ = 0;
  int activityDeclarations_ = 0;
  std::unique_ptr<LogindEventThread> thread_;
};

}  // namespace qs
