#pragma once
// The validated relay settings the host uses and may share with a paired device: the usable server
// entries joined by ", ", the normalised access key and the owner's TLS flag. Lengths count UTF-16
// code units, as the device side stores them. The key never appears in a description.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace qs {

struct RelayConfig {
  static constexpr std::string_view capabilityName = "relayConfig";
  static constexpr std::size_t maxServerLength = 512;
  static constexpr std::size_t maxKeyLength = 2048;

  std::string server;
  std::string key;
  bool tls = false;

  // Keeps the entries that parse (without preferring TLS), normalises the key; absent when what is
  // left is no valid configuration.
  static std::optional<RelayConfig> make(std::string_view server, std::string_view key, bool tls);
  // The values as given, unchecked (a configuration received from a peer).
  static RelayConfig unchecked(std::string server, std::string key, bool tls) {
    return RelayConfig{std::move(server), std::move(key), tls};
  }

  static bool isValidServer(std::string_view server);
  static bool isValidKey(std::string_view key);
  bool isValid() const { return isValidServer(server) && isValidKey(key); }

  // "RelayConfig(server: <server>, key: <hidden>, tls: true|false)".
  std::string description() const;

  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

std::ostream& operator<<(std::ostream& out, const RelayConfig& config);

// UTF-16 code units of UTF-8 text (a scalar above U+FFFF counts two).
std::size_t utf16Length(std::string_view text);

}  // namespace qs
