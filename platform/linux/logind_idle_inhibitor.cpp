#include "platform/linux/logind_idle_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/linux/logind_bus.h"

namespace qs {
namespace {

constexpr const char* inhibitWhat = "idle";
constexpr const char* inhibitWho = "Quillspan Host";
constexpr const char* inhibitMode = "block";
constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";

// logind keeps the inhibitor for as long as any copy of this descriptor is open.
class DescriptorHold final : public DisplaySleepInhibitor::Hold {
 public:
  explicit DescriptorHold(int fd) : fd_(fd) {}
  ~DescriptorHold() override { close(fd_); }
  DescriptorHold(const DescriptorHold&) = delete;
  DescriptorHold& operator=(const DescriptorHold&) = delete;

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<DisplaySleepInhibitor::Hold> LogindIdleInhibitor::inhibit(std::string_view why) {
  sd_bus* opened = nullptr;
  if (sd_bus_open_system(&opened) < 0) return nullptr;
  LogindBusPtr bus(opened);
  sd_bus_set_method_call_timeout(opened, logindMicroseconds(callTimeout_));
  const std::string reason(why);
  LogindBusError error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(opened, loginService, loginPath, managerInterface, "Inhibit", error.get(), &reply, "ssss",
                         inhibitWhat, inhibitWho, reason.c_str(), inhibitMode) < 0)
    return nullptr;
  LogindMessagePtr owned(reply);
  int fd = -1;
  if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return nullptr;
  // The reply owns its descriptor and closes it with the message: the hold keeps its own copy.
  const int held = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (held < 0) return nullptr;
  return std::make_unique<DescriptorHold>(held);
}

void LogindIdleInhibitor::declareActivity() {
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

}  // namespace qs
