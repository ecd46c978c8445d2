/*
 * Formats sixteen bytes from the system's random source as UUID text, falling back to a
 * process-wide counter when that source fails.
 */
#include "host/random_uuid.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "kit/crypto/random_source.h"

namespace qs {

std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  if (!SystemRandom::shared().fill(bytes)) {
    // Only unique within this process then; the ids name log lines and table entries, nothing secret.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t value = ++counter;
    // Big-endian in the last eight bytes: a count of 258 gives bytes[14] = 1 and bytes[15] = 2.
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  // 36 characters and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace qs
