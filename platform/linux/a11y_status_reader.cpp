/*
 * Reads the accessibility property over a connection kept between calls, under one mutex that also
 * guards the count of connections. A read that fails because a reused connection is dead closes it
 * and goes round once more with a new one; other failures return absent at once.
 */
#include "platform/linux/a11y_status_reader.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/linux/a11y_status.h"
#include "platform/linux/logind_bus.h"

namespace qs {
namespace {

void describe(std::string* out, int result, const sd_bus_error& error) {
  if (!out) return;
  *out = error.message ? std::string(error.message) : std::string(std::strerror(-result));
}

}  // namespace

A11yStatusReader::~A11yStatusReader() { sd_bus_flush_close_unref(bus_); }

std::optional<bool> A11yStatusReader::isEnabled(std::string* error) {
  const std::lock_guard guard(mutex_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = bus_ == nullptr;
    if (fresh) {
      const int opened = sd_bus_open_user(&bus_);
      if (opened < 0) {
        bus_ = nullptr;
        describe(error, opened, sd_bus_error{nullptr, nullptr, 0});
        return std::nullopt;
      }
      ++opened_;
      // The time-out belongs to the bus object, so each new connection needs it set again.
      sd_bus_set_method_call_timeout(bus_, logindMicroseconds(callTimeout_));
    }
    LogindBusError failure;
    int value = 0;
    const int result = sd_bus_get_property_trivial(bus_, A11yStatus::service, A11yStatus::path, A11yStatus::interface,
                                                   A11yStatus::property, failure.get(), 'b', &value);
    if (result >= 0) return value != 0;
    describe(error, result, failure.error);
    if (sd_bus_is_open(bus_) > 0) return std::nullopt;  // the launcher's answer, not the bus's loss
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    // A connection opened in this same pass is not replaced, so one call opens at most one.
    if (fresh) return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t A11yStatusReader::connectionsOpened() const {
  const std::lock_guard guard(mutex_);
  return opened_;
}

}  // namespace qs
