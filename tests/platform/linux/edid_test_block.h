#pragma once
// Builds EDID base blocks for tests: fixed header, a vendor/product/serial, an optional monitor name
// descriptor and the checksum.

#include <cstdint>
#include <string>

#include "kit/base/bytes.h"

namespace qs {

inline Bytes edidBlock(std::uint32_t serial, const std::string& name) {
  Bytes b(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, b.begin());
  b[8] = 0x4C;  // "SAM"
  b[9] = 0x2D;
  b[10] = 0x34;  // product 0x1234
  b[11] = 0x12;
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  b[16] = 10;  // week
  b[17] = 30;  // 2020
  b[18] = 1;   // EDID 1.4
  b[19] = 4;
  b[20] = 0xA5;  // digital, 8 bits per colour, DisplayPort
  b[21] = 60;    // cm
  b[22] = 34;
  b[23] = 120;  // gamma 2.2
  b[24] = 0x06;
  // Detailed timing 1920x1080@60 as the preferred mode.
  const std::uint8_t timing[18] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,
                                   0x45, 0x00, 0x56, 0x50, 0x21, 0x00, 0x00, 0x1E};
  std::copy(timing, timing + 18, b.begin() + 54);
  // Range limits descriptor (required for continuous frequency in 1.4 it is optional; kept simple).
  const std::uint8_t range[18] = {0, 0, 0, 0xFD, 0, 48, 75, 30, 85, 17, 0, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
  std::copy(range, range + 18, b.begin() + 72);
  if (!name.empty()) {
    b[90 + 3] = 0xFC;
    std::size_t i = 0;
    for (; i < name.size() && i < 13; ++i) b[90 + 5 + i] = static_cast<std::uint8_t>(name[i]);
    if (i < 13) b[90 + 5 + i++] = 0x0A;
    for (; i < 13; ++i) b[90 + 5 + i] = 0x20;
  } else {
    b[90 + 3] = 0x10;  // dummy descriptor
  }
  b[108 + 3] = 0x10;
  std::uint8_t sum = 0;
  for (int i = 0; i < 127; ++i) sum = static_cast<std::uint8_t>(sum + b[i]);
  b[127] = static_cast<std::uint8_t>(256 - sum);
  return b;
}

}  // namespace qs
