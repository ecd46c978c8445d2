/*
 * Answers logind D-Bus calls from in-memory state that a test sets and inspects. Work on the
 * connection runs on thread_, reached from test-facing methods through runAndWait. State shared by
 * both sides is guarded by mutex_, which is let go before a hint is announced. onLock and
 * getLockedHint update a session's counters, then wake the waiting methods through changed_. Each
 * granted inhibitor is a pipe whose write end goes to the caller, while the read end stays here to
 * show when it is released.
 */
#include "tests/support/logind_standin/logind_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/linux/logind_event_thread.h"
#include "tests/support/logind_standin/standin_bus.h"

namespace qs {
namespace {

constexpr const char* sessionPathPrefix = "/org/freedesktop/login1/session";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* noSessionForPid = "org.freedesktop.login1.NoSessionForPID";
constexpr const char* noSuchSession = "org.freedesktop.login1.NoSuchSession";

bool stillOpen(int readEnd) {
  pollfd p{readEnd, POLLIN, 0};
  // No event within a zero timeout means the pipe still has a writer. Once the last copy of the
  // write end closes, poll reports POLLHUP, which needs no asking for, and returns 1.
  return poll(&p, 1, 0) == 0;
}

}  // namespace

LogindStandin::LogindStandin(const std::string& systemBusAddress) : thread_(std::make_unique<LogindEventThread>()) {
  // Static because sd-bus keeps a pointer to the table for as long as the slot lives.
  static const sd_bus_vtable manager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSession", "s", "o", &LogindStandin::onGetSession, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetSessionByPID", "u", "o", &LogindStandin::onGetSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &LogindStandin::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  error_ = thread_->error();
  if (!error_.empty()) return;
  thread_->runAndWait([&](sd_event* event) {
    error_ = connectStandin(systemBusAddress, loginService, event, bus_);
    if (!error_.empty()) return;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus_.get(), &slot, loginPath, managerInterface, manager, this) < 0) {
      error_ = "could not serve the logind manager";
      return;
    }
    manager_.reset(slot);
  });
}

LogindStandin::~LogindStandin() {
  thread_->runAndWait([this](sd_event*) {
    // Slots and held messages go before the connection they belong to, on the thread that uses it.
    // The read ends are closed last, when no handler can add to taken_ any more.
    for (Session& session : sessions_) session.object.reset();
    heldInhibits_.clear();
    manager_.reset();
    bus_.reset();
  });
  thread_.reset();
  for (Taken& taken : taken_) close(taken.readEnd);
}

void LogindStandin::addSession(const std::string& id, pid_t member) {
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Lock", "", "", &LogindStandin::onLock, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("LockedHint", "b", &LogindStandin::getLockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END};
  thread_->runAndWait([&](sd_event*) {
    if (!bus_) return;
    char* path = nullptr;
    // Escapes the id into one valid path element: "2" becomes "_32" because a leading digit is
    // escaped, while "c1" stays as it is.
    if (sd_bus_path_encode(sessionPathPrefix, id.c_str(), &path) < 0) return;
    Session* session = nullptr;
    {
      std::lock_guard guard(mutex_);
      // sessions_ is a list so that this address stays valid as more sessions are added; sd-bus
      // hands it back to onLock and getLockedHint as their data pointer.
      session = &sessions_.emplace_back();
      session->owner = this;
      session->id = id;
      session->member = member;
      session->path = path;
    }
    std::free(path);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus_.get(), &slot, session->path.c_str(), sessionInterface, vtable, session) >= 0)
      session->object.reset(slot);
  });
}

void LogindStandin::setLockAnswer(LockAnswer answer) {
  std::lock_guard guard(mutex_);
  lockAnswer_ = answer;
}

void LogindStandin::setInhibitRefused(bool refused) {
  std::lock_guard guard(mutex_);
  inhibitRefused_ = refused;
}

// Flags change and paths are copied under the mutex, then the hints are announced without it.
// Announcing inside the loop would deadlock, since getLockedHint takes the same non-recursive
// mutex on the same thread.
void LogindStandin::confirmHeldLocks() {
  thread_->runAndWait([this](sd_event*) {
    std::vector<std::string> paths;
    {
      std::lock_guard guard(mutex_);
      for (Session& session : sessions_) {
        if (!session.held) continue;
        session.held = false;
        session.lockedHint = true;
        paths.push_back(session.path);
      }
    }
    for (const std::string& path : paths) announceHint(path);
  });
}

void LogindStandin::setLockedHint(const std::string& id, bool locked) {
  thread_->runAndWait([&](sd_event*) {
    std::string path;
    {
      std::lock_guard guard(mutex_);
      Session* session = find(id);
      // Also taken when connecting failed, since addSession then adds nothing; announceHint is
      // therefore not reached with a null bus_.
      if (session == nullptr) return;
      session->lockedHint = locked;
      path = session->path;
    }
    announceHint(path);
  });
}

int LogindStandin::lockRequests(const std::string& id) const {
  std::lock_guard guard(mutex_);
  const Session* session = find(id);
  return session ? session->lockRequests : 0;
}

bool LogindStandin::waitForLockRequests(const std::string& id, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  // The session is looked up again on each wake, so an unknown id waits out the timeout instead of
  // failing at once.
  return changed_.wait_for(guard, timeout, [&] {
    const Session* session = find(id);
    return session && session->lockRequests >= count;
  });
}

bool LogindStandin::waitForHintReadAfterLock(const std::string& id, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, timeout, [&] {
    const Session* session = find(id);
    // Reads before any Lock are counted too, hence the first test. onLock sets the read count back
    // to 0, so read, Lock, read gives 1, 0, 1 and only the last read ends the wait.
    return session && session->lockRequests > 0 && session->hintReadsSinceLock > 0;
  });
}

bool LogindStandin::lockedHint(const std::string& id) const {
  std::lock_guard guard(mutex_);
  const Session* session = find(id);
  return session && session->lockedHint;
}

std::vector<LogindStandin::Inhibitor> LogindStandin::inhibitors() const {
  std::lock_guard guard(mutex_);
  std::vector<Inhibitor> result;
  for (const Taken& taken : taken_) {
    result.push_back(taken.inhibitor);
    // The stored flag is just the true set at grant time, so the pipe is polled afresh. Released
    // inhibitors stay in the list with open false.
    result.back().open = stillOpen(taken.readEnd);
  }
  return result;
}

// Callers hold mutex_. With duplicate ids the session added first wins.
LogindStandin::Session* LogindStandin::find(const std::string& id) {
  for (Session& session : sessions_) {
    if (session.id == id) return &session;
  }
  return nullptr;
}

const LogindStandin::Session* LogindStandin::find(const std::string& id) const {
  return const_cast<LogindStandin*>(this)->find(id);
}

void LogindStandin::announceHint(const std::string& path) {
  // sd-bus gets the value to send by calling getLockedHint, so mutex_ must be free here and
  // lockedHint already set.
  sd_bus_emit_properties_changed(bus_.get(), path.c_str(), sessionInterface, "LockedHint", nullptr);
}

int LogindStandin::onGetSession(sd_bus_message* message, void* self, sd_bus_error* error) {
  auto* standin = static_cast<LogindStandin*>(self);
  const char* id = nullptr;
  int r = sd_bus_message_read(message, "s", &id);
  if (r < 0) return r;
  std::string path;
  {
    std::lock_guard guard(standin->mutex_);
    if (const Session* session = standin->find(id)) path = session->path;
  }
  if (path.empty()) return sd_bus_error_setf(error, noSuchSession, "No session '%s' known", id);
  return sd_bus_reply_method_return(message, "o", path.c_str());
}

int LogindStandin::onGetSessionByPid(sd_bus_message* message, void* self, sd_bus_error* error) {
  auto* standin = static_cast<LogindStandin*>(self);
  uint32_t pid = 0;
  int r = sd_bus_message_read(message, "u", &pid);
  if (r < 0) return r;
  std::string path;
  {
    std::lock_guard guard(standin->mutex_);
    for (const Session& session : standin->sessions_) {
      // The sign test keeps a member of -1 out: cast to uint32_t it would equal a requested pid of
      // 4294967295. There is no early exit, so the last session added for a pid wins.
      if (session.member >= 0 && static_cast<uint32_t>(session.member) == pid) path = session.path;
    }
  }
  if (path.empty())
    return sd_bus_error_setf(error, noSessionForPid, "PID %u does not belong to any known session", pid);
  return sd_bus_reply_method_return(message, "o", path.c_str());
}

int LogindStandin::onInhibit(sd_bus_message* message, void* self, sd_bus_error* error) {
  auto* standin = static_cast<LogindStandin*>(self);
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  bool held = false;
  {
    std::lock_guard guard(standin->mutex_);
    // Counted before the refusal check, so refused calls show in inhibitRequests() as well.
    // Refusal also wins over holding.
    ++standin->inhibitRequests_;
    if (standin->inhibitRefused_)
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied to block idle");
    held = standin->inhibitHeld_;
  }
  standin->changed_.notify_all();
  if (held) {
    // Answered later; the message keeps its arguments.
    standin->heldInhibits_.emplace_back(sd_bus_message_ref(message));
    return 1;
  }
  return standin->grantInhibitor(message, what, who, why, mode);
}

int LogindStandin::grantInhibitor(sd_bus_message* message, const char* what, const char* who, const char* why,
                                  const char* mode) {
  // Like logind, keep one end and hand out the other: the inhibitor lasts until every copy of the
  // handed-out end is closed.
  int fds[2];
  // fds[0] is the read end kept in taken_, fds[1] the write end given away. On failure nothing is
  // recorded, and onInhibit passes the negative errno on as the error reply.
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  // Recorded before the answer goes out, so a caller that has its descriptor also finds it here.
  {
    std::lock_guard guard(mutex_);
    taken_.push_back(Taken{Inhibitor{what, who, why, mode, true}, fds[0]});
  }
  const int r = sd_bus_reply_method_return(message, "h", fds[1]);  // the reply takes its own copy
  // This write end has to go too, or the read end would never see a hangup and stillOpen would
  // stay true after the caller let go.
  close(fds[1]);
  return r;
}

void LogindStandin::setInhibitHeld(bool held) {
  std::lock_guard guard(mutex_);
  inhibitHeld_ = held;
}

void LogindStandin::answerHeldInhibits() {
  thread_->runAndWait([this](sd_event*) {
    for (LogindMessagePtr& message : heldInhibits_) {
      // onInhibit has already read the arguments, so the read position must go back to the start.
      sd_bus_message_rewind(message.get(), 1);
      const char* what = nullptr;
      const char* who = nullptr;
      const char* why = nullptr;
      const char* mode = nullptr;
      if (sd_bus_message_read(message.get(), "ssss", &what, &who, &why, &mode) >= 0) {
        // The strings point into the message, which stays referenced until the list is cleared.
        // inhibitRefused_ is not looked at again, so a call held earlier is granted even if
        // refusal was turned on since.
        grantInhibitor(message.get(), what, who, why, mode);
      }
    }
    heldInhibits_.clear();
  });
}

int LogindStandin::inhibitRequests() const {
  std::lock_guard guard(mutex_);
  return inhibitRequests_;
}

int LogindStandin::onLock(sd_bus_message* message, void* data, sd_bus_error* error) {
  auto* session = static_cast<Session*>(data);
  LogindStandin* standin = session->owner;
  LockAnswer answer;
  {
    std::lock_guard guard(standin->mutex_);
    ++session->lockRequests;
    // Reset together with the new count, so a waiter cannot pair this Lock with reads from before
    // it.
    session->hintReadsSinceLock = 0;
    answer = standin->lockAnswer_;
    if (answer == LockAnswer::hold) session->held = true;
    if (answer == LockAnswer::confirm) session->lockedHint = true;
  }
  standin->changed_.notify_all();
  if (answer == LockAnswer::refuse) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Locking refused");
  // A held Lock gets this successful reply too; only its hint is left for confirmHeldLocks(). When
  // confirming, the reply goes out before the hint change.
  const int r = sd_bus_reply_method_return(message, "");
  if (answer == LockAnswer::confirm) standin->announceHint(session->path);
  return r;
}

int LogindStandin::getLockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                                 sd_bus_error*) {
  auto* session = static_cast<Session*>(data);
  bool locked = false;
  {
    std::lock_guard guard(session->owner->mutex_);
    locked = session->lockedHint;
    // Counts client reads and also the read that sd-bus makes while announcing a change.
    ++session->hintReadsSinceLock;
  }
  session->owner->changed_.notify_all();
  return sd_bus_message_append(reply, "b", static_cast<int>(locked));
}

}  // namespace qs
