/*
 * Turns an Annex B byte stream into length-prefixed NAL units. splitAnnexB() returns views into
 * the caller's bytes, so those bytes must outlive the views; encodedFrameFromAnnexB() sorts the
 * views by NAL type and copies what it keeps.
 */
#include "platform/linux/annex_b.h"

namespace qs {

namespace {

enum class Kind { parameterSet, delimiter, idr, other };

Kind kindOf(ByteView unit, VideoCodec codec) {
  if (codec == VideoCodec::h264) {
    // Reading the first byte relies on splitAnnexB() leaving out empty units. The low five bits
    // are the type: 0x67 gives 7.
    switch (unit[0] & 0x1F) {
      case 7: case 8: return Kind::parameterSet;  // SPS, PPS
      case 9: return Kind::delimiter;
      case 5: return Kind::idr;
      default: return Kind::other;
    }
  }
  // An HEVC header takes two bytes, with the type above the lowest bit of the first: 0x40 gives
  // 32.
  if (unit.size() < 2) return Kind::other;
  switch ((unit[0] >> 1) & 0x3F) {
    case 32: case 33: case 34: return Kind::parameterSet;  // VPS, SPS, PPS
    case 35: return Kind::delimiter;
    case 19: case 20: return Kind::idr;  // IDR_W_RADL, IDR_N_LP
    default: return Kind::other;
  }
}

}  // namespace

std::vector<ByteView> splitAnnexB(ByteView stream) {
  std::vector<ByteView> units;
  const std::size_t n = stream.size();
  std::size_t i = 0;
  std::optional<std::size_t> start;
  auto finish = [&](std::size_t end) {
    if (!start) return;
    while (end > *start && stream[end - 1] == 0) --end;
    if (end > *start) units.push_back(stream.subspan(*start, end - *start));
  };
  while (i + 2 < n) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // A 4-byte start code matches at its last three bytes; finish() trims its first zero off the
      // preceding unit.
      finish(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  finish(n);
  return units;
}

std::optional<EncodedFrame> encodedFrameFromAnnexB(ByteView accessUnit, VideoCodec codec, bool keyframe,
                                                   std::uint64_t captureMicros) {
  EncodedFrame frame;
  frame.isKeyframe = keyframe;
  frame.captureMicros = captureMicros;
  bool idr = false;
  bool picture = false;
  for (ByteView unit : splitAnnexB(accessUnit)) {
    const Kind kind = kindOf(unit, codec);
    if (kind == Kind::delimiter) continue;
    if (kind == Kind::parameterSet) {
      if (keyframe) frame.parameterSets.emplace_back(unit.begin(), unit.end());
      continue;
    }
    idr = idr || kind == Kind::idr;
    picture = true;
    const auto size = static_cast<std::uint32_t>(unit.size());
    // Most significant byte first: a 300-byte unit is preceded by 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) frame.nalData.push_back(static_cast<std::uint8_t>(size >> shift));
    frame.nalData.insert(frame.nalData.end(), unit.begin(), unit.end());
  }
  if (!picture) return std::nullopt;
  if (keyframe && (!idr || frame.parameterSets.empty())) return std::nullopt;
  return frame;
}

}  // namespace qs
