#include "platform/linux/saved_ramps.h"

#include <charconv>

#include "kit/base/hex.h"

namespace qs {

namespace {
constexpr std::string_view header = "quillspan-gamma 1\n";
constexpr std::size_t maxCrtcs = 64;

bool readNumber(std::string_view& text, std::uint32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool expect(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}
}  // namespace

std::string writeSavedRamps(const std::vector<SavedRamp>& ramps) {
  std::string out(header);
  for (const SavedRamp& r : ramps) {
    Bytes bytes;
    for (const auto* channel : {&r.red, &r.green, &r.blue}) {
      for (std::uint16_t v : *channel) {
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      }
    }
    out += "crtc " + std::to_string(r.crtc) + " " + std::to_string(r.red.size()) + " " + hexDigits(bytes) + "\n";
  }
  return out;
}

std::optional<std::vector<SavedRamp>> readSavedRamps(std::string_view text) {
  if (!expect(text, header)) return std::nullopt;
  std::vector<SavedRamp> ramps;
  while (!text.empty()) {
    if (ramps.size() == maxCrtcs) return std::nullopt;
    SavedRamp r;
    std::uint32_t size = 0;
    if (!expect(text, "crtc ") || !readNumber(text, r.crtc) || !expect(text, " ") || !readNumber(text, size) ||
        !expect(text, " ") || size == 0 || size > SavedRamp::maxSize) {
      return std::nullopt;
    }
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || end != std::size_t{size} * 12) return std::nullopt;
    const auto bytes = hexDecode(text.substr(0, end));
    if (!bytes) return std::nullopt;
    text.remove_prefix(end + 1);
    std::size_t at = 0;
    for (auto* channel : {&r.red, &r.green, &r.blue}) {
      channel->resize(size);
      for (auto& v : *channel) {
        v = static_cast<std::uint16_t>(((*bytes)[at] << 8) | (*bytes)[at + 1]);
        at += 2;
      }
    }
    ramps.push_back(std::move(r));
  }
  return ramps;
}

}  // namespace qs
