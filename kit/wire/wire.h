#pragma once
// Protocol constants shared by the host and its devices, and the one-byte datagram kinds that open
// every datagram's plaintext before it is sealed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/base/clock.h"

namespace qs {

namespace Wire {

inline constexpr std::uint16_t protocolVersion = 2;
inline constexpr std::uint16_t defaultPort = 47800;
// Payload bytes per video datagram, and the size of every parity payload.
inline constexpr int chunkPayload = 1100;
// Video chunks per parity group.
inline constexpr int fecGroup = 8;
inline constexpr std::string_view bonjourType = "_quillspan._tcp";
inline constexpr std::string_view takenOverPrefix = "Another device took over";
inline constexpr std::string_view endedByHostPrefix = "Disconnected on the computer";

// All media timing, rekeying and replay grace run on this clock, never on the wall clock.
inline std::uint64_t monotonicMicros() { return qs::monotonicMicros(); }

}  // namespace Wire

enum class DatagramType : std::uint8_t {
  hello = 0x01,
  pointer = 0x02,
  scroll = 0x03,
  nack = 0x04,
  video = 0x10,
  videoParity = 0x11,
  audio = 0x12,
  helloAck = 0x13,
};

// The kind for a raw byte; absent for every byte that names no kind.
constexpr std::optional<DatagramType> datagramTypeFromRaw(std::uint8_t raw) {
  switch (raw) {
    case 0x01: case 0x02: case 0x03: case 0x04:
    case 0x10: case 0x11: case 0x12: case 0x13:
      return static_cast<DatagramType>(raw);
    default:
      return std::nullopt;
  }
}

constexpr std::uint8_t rawValue(DatagramType t) { return static_cast<std::uint8_t>(t); }

}  // namespace qs
