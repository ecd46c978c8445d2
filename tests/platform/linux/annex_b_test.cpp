/*
 * Checks how an Annex B stream is cut into units and how an encoded frame is built from one. The
 * first test compares the bare units; the others add codec, keyframe flag and capture time, and
 * expect either length-prefixed picture data with separate parameter sets or no frame.
 */
#include "platform/linux/annex_b.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

std::vector<Bytes> units(const Bytes& stream) {
  std::vector<Bytes> out;
  for (ByteView u : splitAnnexB(stream)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexB, SplitsAtThreeAndFourByteStartCodesWithoutTrailingZeros) {
  // In the trailing zeros case, none of the six zeros after 7 may stay in the first unit, and the
  // two that end the stream are dropped too.
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> expected;
  } cases[] = {
      {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"three-byte codes", {0, 0, 1, 0x65, 9, 9, 0, 0, 1, 0x41}, {{0x65, 9, 9}, {0x41}}},
      {"trailing zeros", {0, 0, 1, 0x65, 7, 0, 0, 0, 0, 0, 0, 1, 0x41, 0, 0}, {{0x65, 7}, {0x41}}},
      {"empty unit skipped", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
      {"nothing before a start code", {0x41, 0x42}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(units(c.stream), c.expected) << c.name;
}

TEST(AnnexB, FrameKeepsParameterSetsApartAndDropsDelimiters) {
  // The low five bits of a unit's first byte are its H.264 type: 0x09 is a delimiter (9), 0x67 an
  // SPS (7), 0x68 a PPS (8), 0x65 an IDR slice (5).
  const Bytes h264 = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0x11, 0x22};
  auto frame = encodedFrameFromAnnexB(h264, VideoCodec::h264, true, 77);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->isKeyframe);
  EXPECT_EQ(frame->parameterSets, (std::vector<Bytes>{{0x67, 0xAA}, {0x68, 0xBB}}));
  // A four-byte big-endian length replaces the start code: 3 counts 0x65, 0x11 and 0x22.
  EXPECT_EQ(frame->nalData, (Bytes{0, 0, 0, 3, 0x65, 0x11, 0x22}));
  EXPECT_EQ(frame->captureMicros, 77u);

  // HEVC: VPS, SPS, PPS (types 32 to 34), AUD (35), IDR_W_RADL (19).
  const Bytes hevc = {0, 0, 1, 0x46, 0x01, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF};
  // HEVC keeps the type one bit higher, so 0x26 >> 1 gives 19.
  frame = encodedFrameFromAnnexB(hevc, VideoCodec::hevc, true, 0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->parameterSets.size(), 3u);
  EXPECT_EQ(frame->nalData, (Bytes{0, 0, 0, 3, 0x26, 0x01, 0xAF}));
}

TEST(AnnexB, KeyframeWithoutIdrOrSetsIsDropped) {
  const Bytes noIdr = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x41, 3};
  // Both sets are present, but 0x41 is type 1, a non-IDR slice.
  EXPECT_FALSE(encodedFrameFromAnnexB(noIdr, VideoCodec::h264, true, 0));
  const Bytes noSets = {0, 0, 1, 0x65, 3};
  EXPECT_FALSE(encodedFrameFromAnnexB(noSets, VideoCodec::h264, true, 0));
  // A CRA picture (type 21) is an I picture but not an IDR.
  const Bytes cra = {0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x2A, 0x01, 9};
  EXPECT_FALSE(encodedFrameFromAnnexB(cra, VideoCodec::hevc, true, 0));
  // A delta frame carries no sets even when the encoder repeats them.
  auto delta = encodedFrameFromAnnexB(noIdr, VideoCodec::h264, false, 0);
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->parameterSets.empty());
  EXPECT_EQ(delta->nalData, (Bytes{0, 0, 0, 2, 0x41, 3}));
  // A delimiter alone leaves no picture data, hence no frame.
  EXPECT_FALSE(encodedFrameFromAnnexB(Bytes{0, 0, 1, 0x09, 0xF0}, VideoCodec::h264, false, 0));
}

}  // namespace
}  // namespace qs
