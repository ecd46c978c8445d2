/*
 * Serves screen saver D-Bus calls from a few flags and counters guarded by mutex_. Handlers run on
 * the event thread, so setActive, which may send a signal, goes there through runAndWait, while
 * the plain setters and getters only take the mutex. active_ is changed by setActive or by a Lock
 * that is allowed to activate; GetActive reports it, and ActiveChanged is sent after the flag is
 * set.
 */
#include "tests/support/logind_standin/screen_saver_standin.h"

#include "platform/linux/logind_event_thread.h"
#include "tests/support/logind_standin/standin_bus.h"

namespace qs {
namespace {

constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";

}  // namespace

ScreenSaverStandin::ScreenSaverStandin(const std::string& sessionBusAddress)
    : thread_(std::make_unique<LogindEventThread>()) {
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Lock", "", "", &ScreenSaverStandin::onLock, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetActive", "", "b", &ScreenSaverStandin::onGetActive, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SimulateUserActivity", "", "", &ScreenSaverStandin::onSimulateUserActivity,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActiveChanged", "b", 0),
      SD_BUS_VTABLE_END};
  error_ = thread_->error();
  if (!error_.empty()) return;
  // The call blocks until the lambda is done, so capturing by reference works and error_ is
  // settled when the constructor returns.
  thread_->runAndWait([&](sd_event* event) {
    error_ = connectStandin(sessionBusAddress, screenSaverService, event, bus_);
    if (!error_.empty()) return;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus_.get(), &slot, screenSaverPath, screenSaverInterface, vtable, this) < 0) {
      error_ = "could not serve the screen saver";
      return;
    }
    object_.reset(slot);
  });
}

ScreenSaverStandin::~ScreenSaverStandin() {
  thread_->runAndWait([this](sd_event*) {
    // The object's slot goes before its connection, both on the event thread that uses them.
    object_.reset();
    bus_.reset();
  });
  thread_.reset();
}

void ScreenSaverStandin::setActivatesOnLock(bool activates) {
  std::lock_guard guard(mutex_);
  activatesOnLock_ = activates;
}

void ScreenSaverStandin::setRefusesLock(bool refuses) {
  std::lock_guard guard(mutex_);
  refusesLock_ = refuses;
}

void ScreenSaverStandin::setActive(bool active, bool announced) {
  thread_->runAndWait([&](sd_event*) {
    {
      std::lock_guard guard(mutex_);
      active_ = active;
    }
    // Sent even when the state did not change. An unannounced change shows only through GetActive.
    if (announced) announce(active);
  });
}

int ScreenSaverStandin::lockRequests() const {
  std::lock_guard guard(mutex_);
  return lockRequests_;
}

int ScreenSaverStandin::activityDeclarations() const {
  std::lock_guard guard(mutex_);
  return activityDeclarations_;
}

void ScreenSaverStandin::announce(bool active) {
  // bus_ is null when connecting failed. The bool is promoted to int, which is what sd-bus reads
  // for "b".
  if (bus_) sd_bus_emit_signal(bus_.get(), screenSaverPath, screenSaverInterface, "ActiveChanged", "b", active);
}

int ScreenSaverStandin::onLock(sd_bus_message* message, void* self, sd_bus_error* error) {
  auto* saver = static_cast<ScreenSaverStandin*>(self);
  bool activated = false;
  {
    std::lock_guard guard(saver->mutex_);
    // Refused calls count too, and they leave active_ as it was.
    ++saver->lockRequests_;
    if (saver->refusesLock_) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Locking is inhibited");
    // Only a step from inactive to active is announced: starting inactive, two Locks in a row with
    // activation on raise lockRequests_ by 2 but send one ActiveChanged.
    activated = saver->activatesOnLock_ && !saver->active_;
    if (activated) saver->active_ = true;
  }
  // The reply goes out before the signal. A Lock that activates nothing still succeeds.
  const int r = sd_bus_reply_method_return(message, "");
  if (activated) saver->announce(true);
  return r;
}

int ScreenSaverStandin::onGetActive(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* saver = static_cast<ScreenSaverStandin*>(self);
  bool active = false;
  {
    std::lock_guard guard(saver->mutex_);
    active = saver->active_;
  }
  return sd_bus_reply_method_return(message, "b", static_cast<int>(active));
}

int ScreenSaverStandin::onSimulateUserActivity(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* saver = static_cast<ScreenSaverStandin*>(self);
  {
    std::lock_guard guard(saver->mutex_);
    ++saver->activityDeclarations_;
  }
  // Called without wanting a reply; sd-bus sends none then.
  return sd_bus_reply_method_return(message, "");
}

}  // namespace qs
