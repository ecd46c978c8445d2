#pragma once
// What the display list needs of a monitor's EDID block (read from the X server's "EDID" output
// property, which the monitor supplies): the bytes that identify the product and the unit (vendor,
// product code, serial number, week and year of manufacture: bytes 8 to 17) and the monitor's name
// (display descriptor 0xFC). Anything that is not a whole 128-byte base block with the fixed header
// and a correct checksum gives nothing. Pure; any thread; never throws.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/base/bytes.h"

namespace qs {

struct EdidInfo {
  std::array<std::uint8_t, 10> identity{};
  // Printable ASCII only; empty when the block names no monitor.
  std::string name;
  friend bool operator==(const EdidInfo&, const EdidInfo&) = default;
};

std::optional<EdidInfo> readEdid(ByteView block);

}  // namespace qs
