#pragma once
// ScreenLock on systemd-logind over sd-bus. The host locks its own login session (the session of
// its process, else the one XDG_SESSION_ID names) with Session.Lock, and the lock counts only once
// the session's LockedHint turns true within the wait. Where there is no logind session (a bare
// virtual desktop), org.freedesktop.ScreenSaver.Lock on the session bus, counted only once its
// GetActive answers true within the wait. Where neither exists, every lock() answers not confirmed:
// this computer cannot lock. An answer that is not a lock says why: nothing that could lock, a
// refusal (with the system's words), or no confirmation within the wait.
//
// The buses are those of DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS (else the standard
// sockets) when the object is made. All D-Bus work and every wait run on the object's own thread;
// completions are called there. Destroying the object answers every unfinished lock() as not locked;
// never destroy it from inside a completion.

#include <atomic>
#include <chrono>
#include <memory>

#include "host/platform/screen_lock.h"

namespace qs {

class LogindEventThread;

class LogindScreenLock final : public ScreenLock {
 public:
  struct Options {
    // How long a lock may take to be confirmed; also the limit on each D-Bus call.
    std::chrono::milliseconds confirmWait{5000};
    // How often GetActive is asked again while a ScreenSaver lock is unconfirmed.
    std::chrono::milliseconds screenSaverPoll{200};
  };

  LogindScreenLock();
  explicit LogindScreenLock(Options options);
  ~LogindScreenLock() override;
  LogindScreenLock(const LogindScreenLock&) = delete;
  LogindScreenLock& operator=(const LogindScreenLock&) = delete;

  void lock(Completion done) override;
  // The last LockedHint (or ScreenSaver activity) the system reported.
  bool isLocked() const override;

 private:
  struct Buses;
  Options options_;
  std::atomic<bool> locked_{false};
  std::unique_ptr<Buses> buses_;  // touched only on thread_
  std::unique_ptr<LogindEventThread> thread_;
};

}  // namespace qs
