/*
 * Turns saved gamma ramps into text and back, and fits a ramp to another size. writeSavedRamps and
 * readSavedRamps must agree on the header, the field order and the byte order, because the reader
 * consumes the text strictly from the front and rejects it whole at the first mismatch.
 */
#include "platform/linux/saved_ramps.h"

#include <charconv>

#include "kit/base/hex.h"

namespace qs {

namespace {
constexpr std::string_view header = "quillspan-gamma 1\n";
constexpr std::size_t maxCrtcs = 64;

// Takes digits off the front of text. A sign, a leading blank or a value beyond 32 bits fails and
// leaves text as it was.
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

// The size written is that of red, so the three channels must be equally long or the reader will
// refuse the line. Values go high byte first: 0x1234 becomes the digits for 12 and 34.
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

SavedRamp resampledRamp(const SavedRamp& ramp, std::size_t size) {
  const std::size_t from = ramp.red.size();
  // An empty ramp has nothing to interpolate, and from - 1 would wrap around.
  if (size == from || from == 0) return ramp;
  SavedRamp out;
  out.crtc = ramp.crtc;
  const auto resample = [&](const std::vector<std::uint16_t>& in, std::vector<std::uint16_t>& to) {
    to.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      // Position i of the new ramp, on the old one's scale, in exact fractions of (size - 1).
      const std::uint64_t scaled = size == 1 ? 0 : static_cast<std::uint64_t>(i) * (from - 1);
      // Example: 3 entries 0, 100, 200 stretched to 5 give steps 4; for i = 1, scaled is 2, at is
      // 0 and rest is 2, so the value is (0 * 2 + 100 * 2 + 2) / 4 = 50. The last i lands exactly
      // on the last old entry. A new size of 1 takes the first entry.
      const std::uint64_t steps = size == 1 ? 1 : size - 1;
      const std::size_t at = static_cast<std::size_t>(scaled / steps);
      const std::uint64_t rest = scaled % steps;
      const std::uint64_t low = in[at];
      const std::uint64_t high = at + 1 < from ? in[at + 1] : low;
      // Rounded to the nearest value; a falling curve interpolates as well as a rising one.
      const std::uint64_t value = (low * (steps - rest) + high * rest + steps / 2) / steps;
      to[i] = static_cast<std::uint16_t>(value);
    }
  };
  resample(ramp.red, out.red);
  resample(ramp.green, out.green);
  resample(ramp.blue, out.blue);
  return out;
}

// A ramp without entries counts as dark too.
bool isDark(const SavedRamp& ramp) {
  for (const auto* channel : {&ramp.red, &ramp.green, &ramp.blue}) {
    for (std::uint16_t v : *channel) {
      if (v != 0) return false;
    }
  }
  return true;
}

// The header alone is valid and gives an empty list, which differs from the nullopt of a faulty
// text.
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
    // Each entry takes 12 hex digits: three channels of two bytes. Checking the length before
    // decoding keeps the channel loops below within the decoded bytes.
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
