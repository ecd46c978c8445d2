#pragma once
// How a device reached the host: handed over by a relay server, or directly from a network address
// (absent when none is known). A plain value.

#include <optional>
#include <string>

namespace qs {

struct AccessLogRoute {
  bool relayed = false;
  std::optional<std::string> remote;

  friend bool operator==(const AccessLogRoute&, const AccessLogRoute&) = default;
};

}  // namespace qs
