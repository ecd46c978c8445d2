#pragma once
// A private system bus and a private session bus for one test process: two dbus-daemon processes
// with allow-all policies, listening on sockets in a temporary folder of their own, so parallel
// tests never meet. Stopped (by their own pids) and the folder removed when the object ends.
// Buses that cannot start leave running() false and error() saying why; tests fail with it.
//
// Nothing points at the buses until a test asks: use() returns a scope that sets
// DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS, and puts the old values back when it ends.
// Programs the test starts inherit the variables while the scope lives.
//
// Create it on a thread that outlives it (the test's own): the daemons die with that thread, so a
// crashed test leaves no bus behind.

#include <sys/types.h>

#include <memory>
#include <string>

namespace qs {

class ScopedEnvironment;

class DbusBuses {
 public:
  DbusBuses();
  ~DbusBuses();
  DbusBuses(const DbusBuses&) = delete;
  DbusBuses& operator=(const DbusBuses&) = delete;

  bool running() const { return systemPid_ > 0 && sessionPid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }

  // D-Bus addresses, such as "unix:path=/tmp/qs-dbus-XXXXXX/system,guid=…".
  const std::string& systemAddress() const { return systemAddress_; }
  const std::string& sessionAddress() const { return sessionAddress_; }

  // Points both bus variables at these buses for the scope's life. Not thread-safe (it changes the
  // environment): take it before the test starts threads that read it.
  class Scope {
   public:
    ~Scope();
    Scope(Scope&&) noexcept;
    Scope& operator=(Scope&&) = delete;

   private:
    friend class DbusBuses;
    explicit Scope(const DbusBuses& buses);
    std::unique_ptr<ScopedEnvironment> environment_;
  };
  [[nodiscard]] Scope use() const;

 private:
  void stop();

  std::string folder_;
  pid_t systemPid_ = -1;
  pid_t sessionPid_ = -1;
  std::string systemAddress_;
  std::string sessionAddress_;
  std::string error_;
};

}  // namespace qs
