#pragma once
// Owning handles for sd-bus and sd-event objects, shared by the logind backends.

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace qs {

// systemd-logind's manager object on the system bus.
inline constexpr const char* loginService = "org.freedesktop.login1";
inline constexpr const char* loginPath = "/org/freedesktop/login1";
inline constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

struct LogindBusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct LogindSlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct LogindMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct LogindSourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using LogindBusPtr = std::unique_ptr<sd_bus, LogindBusClose>;
using LogindSlotPtr = std::unique_ptr<sd_bus_slot, LogindSlotUnref>;
using LogindMessagePtr = std::unique_ptr<sd_bus_message, LogindMessageUnref>;
using LogindSourcePtr = std::unique_ptr<sd_event_source, LogindSourceUnref>;

// An sd_bus_error freed at the end of the scope.
struct LogindBusError {
  sd_bus_error error{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C compound literal
  LogindBusError() = default;
  LogindBusError(const LogindBusError&) = delete;
  LogindBusError& operator=(const LogindBusError&) = delete;
  ~LogindBusError() { sd_bus_error_free(&error); }
  sd_bus_error* get() { return &error; }
};

inline uint64_t logindMicroseconds(std::chrono::milliseconds duration) {
  return duration.count() <= 0 ? 1 : static_cast<uint64_t>(duration.count()) * 1000;
}

}  // namespace qs
