#include "platform/linux/logind_screen_lock.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/logind_bus.h"
#include "platform/linux/logind_event_thread.h"

namespace qs {
namespace {

constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* lockedHint = "LockedHint";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";

// Durations are measured on a clock that also counts time asleep, so a wait cannot outlast a suspend.
constexpr clockid_t waitClock = CLOCK_BOOTTIME;

// Why a lock did not count, for the person at the computer.
constexpr const char* noLockerText = "this desktop has no login session and no screen saver that could lock it";
constexpr const char* notConfirmedText = "the system did not confirm the lock in time";
constexpr const char* sessionRefusedPrefix = "the login manager refused it";
constexpr const char* screenSaverRefusedPrefix = "the screen saver refused it";
constexpr const char* endedText = "the host stopped waiting for it";

// A refusal with the system's own words, when it gave any.
std::string refusal(const char* prefix, const sd_bus_error* error) {
  std::string text(prefix);
  if (error != nullptr && error->message != nullptr && *error->message != '\0') {
    text += " (";
    text += error->message;
    text += ")";
  }
  return text;
}

// The screen saver's call failed because nobody offers one, not because it said no.
bool nobodyThere(const sd_bus_error* error) {
  for (const char* name : {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_OBJECT,
                           SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_INTERFACE}) {
    if (sd_bus_error_has_name(error, name)) return true;
  }
  return false;
}

uint64_t nowOn(sd_event* event) {
  uint64_t now = 0;
  sd_event_now(event, waitClock, &now);
  return now;
}

}  // namespace

// Everything here lives on the event thread.
struct LogindScreenLock::Buses {
  struct Pending {
    Buses* owner = nullptr;
    Completion done;
    bool screenSaver = false;
    uint64_t deadline = 0;
    LogindSourcePtr timer;
  };

  Options options;
  std::atomic<bool>* locked = nullptr;
  sd_event* event = nullptr;
  LogindBusPtr system;
  LogindBusPtr session;
  std::string sessionPath;
  std::string sessionOwner;  // logind's unique name when the session was found
  LogindSlotPtr hintWatch;
  LogindSlotPtr activeWatch;
  std::list<Pending> pending;

  ~Buses() {
    finishAll(false, ScreenLock::Outcome::failed(endedText));
    finishAll(true, ScreenLock::Outcome::failed(endedText));
  }

  // --- connections -------------------------------------------------------------------------------

  bool openBus(LogindBusPtr& bus, bool systemBus) {
    if (bus && sd_bus_is_open(bus.get()) > 0) return true;
    if (bus && systemBus) {
      sessionPath.clear();
      hintWatch.reset();
    }
    if (bus && !systemBus) activeWatch.reset();
    bus.reset();
    sd_bus* opened = nullptr;
    if ((systemBus ? sd_bus_open_system(&opened) : sd_bus_open_user(&opened)) < 0) return false;
    bus.reset(opened);
    sd_bus_set_method_call_timeout(opened, logindMicroseconds(options.confirmWait));
    return sd_bus_attach_event(opened, event, SD_EVENT_PRIORITY_NORMAL) >= 0;
  }

  // --- the host's own login session ----------------------------------------------------------------

  // The session of this process, else the one XDG_SESSION_ID names; empty when there is none.
  // `owner` becomes logind's unique name: only its signals are believed.
  std::string ownSessionPath(std::string& owner) {
    LogindBusError error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(system.get(), loginService, loginPath, managerInterface, "GetSessionByPID",
                               error.get(), &reply, "u", static_cast<uint32_t>(getpid()));
    if (r < 0) {
      const char* id = std::getenv("XDG_SESSION_ID");
      if (id == nullptr || *id == '\0') return {};
      sd_bus_error_free(error.get());
      r = sd_bus_call_method(system.get(), loginService, loginPath, managerInterface, "GetSession", error.get(),
                             &reply, "s", id);
      if (r < 0) return {};
    }
    LogindMessagePtr owned(reply);
    const char* path = nullptr;
    const char* sender = sd_bus_message_get_sender(reply);
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr || sender == nullptr) return {};
    owner = sender;
    return path;
  }

  bool findSession() {
    if (!openBus(system, true)) return false;
    if (!sessionPath.empty()) return true;
    std::string owner;
    std::string path = ownSessionPath(owner);
    if (path.empty()) return false;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(system.get(), &slot, owner.c_str(), path.c_str(), propertiesInterface, "PropertiesChanged",
                            &Buses::onPropertiesChanged, this) < 0)
      return false;
    hintWatch.reset(slot);
    sessionPath = std::move(path);
    sessionOwner = std::move(owner);
    readLockedHint();
    return true;
  }

  // False when the hint could not be read.
  bool readLockedHint() {
    LogindBusError error;
    int value = 0;
    if (sd_bus_get_property_trivial(system.get(), loginService, sessionPath.c_str(), sessionInterface, lockedHint,
                                    error.get(), 'b', &value) < 0)
      return false;
    observeLocked(value != 0, false);
    return true;
  }

  static int onPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* buses = static_cast<Buses*>(self);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, sessionInterface) != 0) return 0;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(message, "s", &name) < 0) return 0;
      if (std::strcmp(name, lockedHint) == 0) {
        int value = 0;
        if (sd_bus_message_read(message, "v", "b", &value) < 0) return 0;
        buses->observeLocked(value != 0, false);
      } else if (sd_bus_message_skip(message, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(message) < 0) return 0;
    }
    if (sd_bus_message_exit_container(message) < 0) return 0;
    if (sd_bus_message_enter_container(message, 'a', "s") < 0) return 0;
    const char* invalidated = nullptr;
    while (sd_bus_message_read(message, "s", &invalidated) > 0) {
      if (std::strcmp(invalidated, lockedHint) == 0) buses->readLockedHint();
    }
    return 0;
  }

  void lockSession(Completion done) {
    LogindBusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(system.get(), loginService, sessionPath.c_str(), sessionInterface, "Lock", error.get(),
                           &reply, "") < 0) {
      // The session may have ended or logind restarted: look for it afresh next time.
      sessionPath.clear();
      hintWatch.reset();
      done(ScreenLock::Outcome::failed(refusal(sessionRefusedPrefix, error.get())));
      return;
    }
    LogindMessagePtr owned(reply);
    const char* sender = sd_bus_message_get_sender(reply);
    if (sender == nullptr || sessionOwner != sender) {
      // logind restarted since the session was found: watch the new one's announcements.
      sessionPath.clear();
      hintWatch.reset();
      if (!findSession()) {
        done(ScreenLock::Outcome::failed(notConfirmedText));
        return;
      }
    }
    // A hint that turned true while Lock was answered sent its change before this read.
    if (readLockedHint() && locked->load()) {
      done(ScreenLock::Outcome::locked());
      return;
    }
    wait(std::move(done), false);
  }

  // --- the session bus's screen saver --------------------------------------------------------------

  // False when there is no screen saver to ask; `done` is then still to be called.
  bool lockScreenSaver(Completion& done) {
    if (!openBus(session, false)) return false;
    LogindBusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(session.get(), screenSaverService, screenSaverPath, screenSaverInterface, "Lock",
                           error.get(), &reply, "") < 0) {
      if (nobodyThere(error.get())) return false;
      done(ScreenLock::Outcome::failed(refusal(screenSaverRefusedPrefix, error.get())));
      return true;
    }
    LogindMessagePtr owned(reply);
    const char* owner = sd_bus_message_get_sender(reply);
    if (!activeWatch && owner != nullptr) {
      // Only the screen saver's own announcements count, not a look-alike signal from anyone else.
      sd_bus_slot* slot = nullptr;
      if (sd_bus_match_signal(session.get(), &slot, owner, screenSaverPath, screenSaverInterface, "ActiveChanged",
                              &Buses::onActiveChanged, this) >= 0)
        activeWatch.reset(slot);
    }
    if (askActive()) {
      done(ScreenLock::Outcome::locked());
      return true;
    }
    wait(std::move(done), true);
    return true;
  }

  // Whether GetActive answers true now.
  bool askActive() {
    LogindBusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(session.get(), screenSaverService, screenSaverPath, screenSaverInterface, "GetActive",
                           error.get(), &reply, "") < 0)
      return false;
    LogindMessagePtr owned(reply);
    int active = 0;
    if (sd_bus_message_read(reply, "b", &active) < 0) return false;
    observeLocked(active != 0, true);
    return active != 0;
  }

  static int onActiveChanged(sd_bus_message* message, void* self, sd_bus_error*) {
    int active = 0;
    if (sd_bus_message_read(message, "b", &active) >= 0) static_cast<Buses*>(self)->observeLocked(active != 0, true);
    return 0;
  }

  // --- waiting for the confirmation ----------------------------------------------------------------

  void wait(Completion done, bool screenSaver) {
    Pending& entry = pending.emplace_back();
    entry.owner = this;
    entry.done = std::move(done);
    entry.screenSaver = screenSaver;
    entry.deadline = nowOn(event) + logindMicroseconds(options.confirmWait);
    // LockedHint announces its change; a screen saver is asked again until the deadline.
    const auto first = screenSaver ? std::min(options.screenSaverPoll, options.confirmWait) : options.confirmWait;
    sd_event_source* timer = nullptr;
    if (sd_event_add_time_relative(event, &timer, waitClock, logindMicroseconds(first), 0, &Buses::onTimer, &entry) <
        0) {
      Completion failed = std::move(entry.done);
      pending.pop_back();
      failed(ScreenLock::Outcome::failed(notConfirmedText));
      return;
    }
    entry.timer.reset(timer);
  }

  static int onTimer(sd_event_source* source, uint64_t now, void* data) {
    auto* entry = static_cast<Pending*>(data);
    Buses* buses = entry->owner;
    if (entry->screenSaver && buses->session && buses->askActive()) return 0;  // completed by observeLocked
    if (now < entry->deadline) {
      const uint64_t next = std::min(now + logindMicroseconds(buses->options.screenSaverPoll), entry->deadline);
      sd_event_source_set_time(source, next);
      sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
      return 0;
    }
    buses->finish(entry, ScreenLock::Outcome::failed(notConfirmedText));
    return 0;
  }

  // Records what the system reports; a lock it confirms completes every request waiting on it.
  void observeLocked(bool value, bool screenSaver) {
    locked->store(value);
    if (value) finishAll(screenSaver, ScreenLock::Outcome::locked());
  }

  void finish(Pending* entry, const ScreenLock::Outcome& outcome) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (&*it != entry) continue;
      Completion done = std::move(it->done);
      pending.erase(it);
      done(outcome);
      return;
    }
  }

  void finishAll(bool screenSaver, const ScreenLock::Outcome& outcome) {
    std::vector<Completion> done;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->screenSaver == screenSaver) {
        done.push_back(std::move(it->done));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    for (Completion& completion : done) completion(outcome);
  }

  // --- one request ---------------------------------------------------------------------------------

  void lock(Completion done) {
    if (findSession()) {
      lockSession(std::move(done));
      return;
    }
    // No logind session here: the desktop's own screen saver, when it has one.
    if (lockScreenSaver(done)) return;
    done(ScreenLock::Outcome::failed(noLockerText));
  }
};

LogindScreenLock::LogindScreenLock() : LogindScreenLock(Options{}) {}

LogindScreenLock::LogindScreenLock(Options options)
    : options_(options), buses_(std::make_unique<Buses>()), thread_(std::make_unique<LogindEventThread>()) {
  buses_->options = options_;
  buses_->locked = &locked_;
  // Watching the session from the start lets isLocked() report a lock made by someone else.
  thread_->post([buses = buses_.get()](sd_event* event) {
    buses->event = event;
    buses->findSession();
  });
}

LogindScreenLock::~LogindScreenLock() {
  thread_->runAndWait([this](sd_event*) { buses_.reset(); });
  thread_.reset();
  buses_.reset();
}

void LogindScreenLock::lock(Completion done) {
  if (!done) done = [](const Outcome&) {};
  if (!thread_->error().empty()) {
    done(Outcome::failed(thread_->error()));
    return;
  }
  // A completion run by the destructor may ask again: by then the buses are gone and the answer is no.
  thread_->post([this, done = std::move(done)](sd_event*) mutable {
    if (buses_) {
      buses_->lock(std::move(done));
    } else {
      done(Outcome::failed(endedText));
    }
  });
}

bool LogindScreenLock::isLocked() const { return locked_.load(); }

}  // namespace qs
