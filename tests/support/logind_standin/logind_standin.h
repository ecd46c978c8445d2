#pragma once
// A stand-in for systemd-logind on a private system bus (logind cannot run in a container). It
// owns org.freedesktop.login1 and speaks the parts of the real interface the host uses:
// Manager.GetSessionByPID, Manager.GetSession, Manager.Inhibit (answering with a descriptor) and,
// on each session object, Session.Lock and the LockedHint property with PropertiesChanged.
//
// A Lock can be confirmed at once (the hint turns true and is announced), refused (an error), or
// held until the test confirms it; Inhibit answers can likewise be held until the test lets them go
// (a logind that answers slowly). The test can see every inhibitor taken and whether the
// descriptor logind handed out is still open anywhere. Runs on its own thread; every method may be
// called from any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/logind_bus.h"

namespace qs {

class LogindEventThread;

class LogindStandin {
 public:
  enum class LockAnswer { confirm, refuse, hold };

  struct Inhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
    bool open = false;  // some copy of the handed-out descriptor is still open
  };

  explicit LogindStandin(const std::string& systemBusAddress);
  ~LogindStandin();
  LogindStandin(const LogindStandin&) = delete;
  LogindStandin& operator=(const LogindStandin&) = delete;

  // Empty once the service owns its name.
  const std::string& error() const { return error_; }

  // A login session with id `id`. GetSessionByPID finds it for `member`; with a member of -1 only
  // GetSession(id) finds it (a session the process is not part of, such as XDG_SESSION_ID names).
  void addSession(const std::string& id, pid_t member);
  void setLockAnswer(LockAnswer answer);
  void setInhibitRefused(bool refused);
  // While on, Inhibit calls get no answer until answerHeldInhibits().
  void setInhibitHeld(bool held);
  void answerHeldInhibits();
  // Inhibit calls received, answered or not.
  int inhibitRequests() const;

  // Turns LockedHint true, announced, on every session whose Lock is being held.
  void confirmHeldLocks();
  // Sets and announces a session's LockedHint, as a locker (or an unlock) would.
  void setLockedHint(const std::string& id, bool locked);

  int lockRequests(const std::string& id) const;
  // Waits until `id` has received `count` Lock calls; false after `timeout`.
  bool waitForLockRequests(const std::string& id, int count, std::chrono::milliseconds timeout) const;
  // Waits until LockedHint has been read since the last Lock: a client that reads it after locking
  // is then waiting for the announcement. False after `timeout`.
  bool waitForHintReadAfterLock(const std::string& id, std::chrono::milliseconds timeout) const;
  bool lockedHint(const std::string& id) const;
  std::vector<Inhibitor> inhibitors() const;

 private:
  struct Session {
    LogindStandin* owner = nullptr;
    std::string id;
    pid_t member = -1;
    std::string path;
    bool lockedHint = false;
    bool held = false;
    int lockRequests = 0;
    int hintReadsSinceLock = 0;
    LogindSlotPtr object;
  };
  struct Taken {
    Inhibitor inhibitor;
    int readEnd = -1;
  };

  static int onGetSession(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onGetSessionByPid(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onInhibit(sd_bus_message* message, void* self, sd_bus_error* error);
  // On the service's thread: records the inhibitor and answers with its descriptor.
  int grantInhibitor(sd_bus_message* message, const char* what, const char* who, const char* why, const char* mode);
  static int onLock(sd_bus_message* message, void* session, sd_bus_error* error);
  static int getLockedHint(sd_bus* bus, const char* path, const char* interface, const char* property,
                           sd_bus_message* reply, void* session, sd_bus_error* error);
  // On the service's thread.
  void announceHint(const std::string& path);
  Session* find(const std::string& id);
  const Session* find(const std::string& id) const;

  std::string error_;
  LogindBusPtr bus_;  // used only on thread_
  LogindSlotPtr manager_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::list<Session> sessions_;
  std::vector<Taken> taken_;
  LockAnswer lockAnswer_ = LockAnswer::confirm;
  bool inhibitRefused_ = false;
  bool inhibitHeld_ = false;
  int inhibitRequests_ = 0;
  std::vector<LogindMessagePtr> heldInhibits_;  // service's thread only
  std::unique_ptr<LogindEventThread> thread_;
};

}  // namespace qs
