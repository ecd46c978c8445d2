#pragma once
// DNS-SD browsing for the test device, as a phone finds hosts on its network: an Avahi client on
// the system bus that DBUS_SYSTEM_BUS_ADDRESS names (a test's private bus), browsing one service type
// and resolving what it finds to an address and a port.
//
// Blocking, on the caller's thread, with a deadline: a host that never appears fails the test with
// the reason rather than hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::test {

class ServiceBrowser {
 public:
  struct Found {
    std::string name;
    std::string hostName;
    std::string address;  // numeric, such as "127.0.0.1"
    std::uint16_t port = 0;
  };

  // The first service of `type` (with `name`, when given) that resolves over IPv4 before `limit`
  // passes. Absent otherwise, with `error` (when given) saying why.
  static std::optional<Found> find(std::string_view type, std::chrono::milliseconds limit,
                                   std::optional<std::string> name = std::nullopt, std::string* error = nullptr);
};

}  // namespace qs::test
