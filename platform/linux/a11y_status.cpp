/*
 * Reads and writes one boolean D-Bus property. Each call opens its own session-bus connection and
 * closes it on return, so the two operations share no state. A negative sd-bus result, from
 * connecting or from the property call, goes through describe() and becomes a failed return.
 */
#include "platform/linux/a11y_status.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace qs {

namespace {

struct SessionBus {
  sd_bus* bus = nullptr;
  ~SessionBus() { sd_bus_flush_close_unref(bus); }
};

struct BusError {
  sd_bus_error error{nullptr, nullptr, 0};
  ~BusError() { sd_bus_error_free(&error); }
};

void describe(std::string* out, int result, const sd_bus_error& error) {
  if (!out) return;
  // A failed connect leaves the error struct empty, so its text has to come from the negated
  // errno.
  if (error.message) {
    *out = error.message;
  } else {
    *out = std::strerror(-result);
  }
}

}  // namespace

std::optional<bool> A11yStatus::isEnabled(std::string* error) {
  SessionBus session;
  int result = sd_bus_open_user(&session.bus);
  BusError failure;
  if (result < 0) {
    describe(error, result, failure.error);
    return std::nullopt;
  }
  // sd-bus stores a 'b' value as an int, so a bool would be too small here.
  int value = 0;
  result = sd_bus_get_property_trivial(session.bus, service, path, interface, property, &failure.error, 'b', &value);
  if (result < 0) {
    describe(error, result, failure.error);
    return std::nullopt;
  }
  return value != 0;
}

bool A11yStatus::setEnabled(bool on, std::string* error) {
  SessionBus session;
  int result = sd_bus_open_user(&session.bus);
  BusError failure;
  if (result >= 0) {
    result = sd_bus_set_property(session.bus, service, path, interface, property, &failure.error, "b", on ? 1 : 0);
  }
  if (result < 0) {
    describe(error, result, failure.error);
    return false;
  }
  return true;
}

}  // namespace qs
