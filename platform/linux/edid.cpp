/*
 * Checks an EDID base block for length, header and checksum before using its contents, then copies
 * the identity bytes and takes the name from the first descriptor tagged as one.
 */
#include "platform/linux/edid.h"

#include <algorithm>

namespace qs {

namespace {
constexpr std::size_t baseBlockSize = 128;
constexpr std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t descriptorOffsets[4] = {54, 72, 90, 108};
constexpr std::size_t descriptorSize = 18;
constexpr std::uint8_t monitorNameTag = 0xFC;
}  // namespace

std::optional<EdidInfo> readEdid(ByteView block) {
  if (block.size() < baseBlockSize) return std::nullopt;
  if (!std::equal(std::begin(header), std::end(header), block.begin())) return std::nullopt;
  std::uint8_t sum = 0;
  // The 128 bytes must add up to 0 modulo 256: if the first 127 leave 0xA0, the last has to be
  // 0x60.
  for (std::size_t i = 0; i < baseBlockSize; ++i) sum = static_cast<std::uint8_t>(sum + block[i]);
  if (sum != 0) return std::nullopt;

  EdidInfo info;
  std::copy(block.begin() + 8, block.begin() + 18, info.identity.begin());
  for (std::size_t offset : descriptorOffsets) {
    // The last descriptor ends at 108 + 18 = 126, so the length check above covers all four.
    const ByteView d = block.subspan(offset, descriptorSize);
    // A display descriptor starts with a zero pixel clock; byte 3 is its tag.
    if (d[0] != 0 || d[1] != 0 || d[3] != monitorNameTag) continue;
    std::string name;
    // The text fills bytes 5 to 17, at most 13 characters, and a line feed ends it early.
    for (std::size_t i = 5; i < descriptorSize && d[i] != 0x0A; ++i) {
      if (d[i] >= 0x20 && d[i] < 0x7F) name.push_back(static_cast<char>(d[i]));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    info.name = name;
    break;
  }
  return info;
}

}  // namespace qs
