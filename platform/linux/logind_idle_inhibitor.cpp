#include "platform/linux/logind_idle_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/linux/logind_bus.h"
#include "platform/linux/logind_event_thread.h"

namespace qs {
namespace {

constexpr const char* inhibitWhat = "idle";
constexpr const char* inhibitWho = "Quillspan Host";
constexpr const char* inhibitMode = "block";
constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";

// logind keeps the inhibitor for as long as any copy of its descriptor is open. Shared by the hold
// and the call under way, whichever ends last closes it.
struct Grant {
  std::mutex mutex;
  bool released = false;
  int fd = -1;

  // The call's answer; a hold already released lets the inhibitor go at once.
  void take(int descriptor) {
    const std::lock_guard guard(mutex);
    if (released) {
      close(descriptor);
      return;
    }
    fd = descriptor;
  }
  void release() {
    const std::lock_guard guard(mutex);
    released = true;
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

class GrantHold final : public DisplaySleepInhibitor::Hold {
 public:
  explicit GrantHold(std::shared_ptr<Grant> grant) : grant_(std::move(grant)) {}
  ~GrantHold() override { grant_->release(); }
  GrantHold(const GrantHold&) = delete;
  GrantHold& operator=(const GrantHold&) = delete;

 private:
  std::shared_ptr<Grant> grant_;
};

// logind's descriptor, a copy of our own; -1 when there is no bus, no logind or a refusal.
int requestInhibitor(const std::string& why, std::chrono::milliseconds timeout) {
  sd_bus* opened = nullptr;
  if (sd_bus_open_system(&opened) < 0) return -1;
  LogindBusPtr bus(opened);
  sd_bus_set_method_call_timeout(opened, logindMicroseconds(timeout));
  LogindBusError error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(opened, loginService, loginPath, managerInterface, "Inhibit", error.get(), &reply, "ssss",
                         inhibitWhat, inhibitWho, why.c_str(), inhibitMode) < 0)
    return -1;
  LogindMessagePtr owned(reply);
  int fd = -1;
  if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return -1;
  // The reply owns its descriptor and closes it with the message.
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void simulateUserActivity() {
  sd_bus* opened = nullptr;
  if (sd_bus_open_user(&opened) < 0) return;
  LogindBusPtr bus(opened);  // flushes the call before closing
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(opened, &message, screenSaverService, screenSaverPath, screenSaverInterface,
                                     "SimulateUserActivity") < 0)
    return;
  LogindMessagePtr owned(message);
  sd_bus_message_set_expect_reply(message, 0);
  sd_bus_send(opened, message, nullptr);
}

}  // namespace

LogindIdleInhibitor::LogindIdleInhibitor() : calls_(std::make_unique<LogindEventThread>()) {}

LogindIdleInhibitor::LogindIdleInhibitor(std::chrono::milliseconds callTimeout)
    : callTimeout_(callTimeout), calls_(std::make_unique<LogindEventThread>()) {}

LogindIdleInhibitor::~LogindIdleInhibitor() = default;

std::unique_ptr<DisplaySleepInhibitor::Hold> LogindIdleInhibitor::inhibit(std::string_view why) {
  auto grant = std::make_shared<Grant>();
  calls_->post([grant, reason = std::string(why), timeout = callTimeout_, answered = answered_](sd_event*) {
    const int fd = requestInhibitor(reason, timeout);
    if (fd >= 0) grant->take(fd);
    ++*answered;
  });
  return std::make_unique<GrantHold>(std::move(grant));
}

void LogindIdleInhibitor::declareActivity() {
  calls_->post([](sd_event*) { simulateUserActivity(); });
}

}  // namespace qs
