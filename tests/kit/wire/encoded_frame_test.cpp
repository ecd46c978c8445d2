/*
 * Checks the byte form of an encoded frame in both directions: one count byte, then each set
 * behind a two-byte big-endian length, then the NAL data up to the end. The flag and the time are
 * not in the bytes, so the reader gets them from its caller. Both directions answer with an empty
 * optional when they refuse.
 */
#include "kit/wire/encoded_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

TEST(EncodedFrame, SerialisesCountThenLengthPrefixedSetsThenNalData) {
  struct Case {
    const char* name;
    std::vector<Bytes> sets;
    Bytes nal;
    Bytes expected;
  };
  // In the row with two sets, 02 is the count, 00 02 AA BB and 00 01 CC are the sets, and the
  // remaining 01 02 is NAL data, which has no length of its own.
  const Case cases[] = {
      {"no sets, ten NAL bytes", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"nothing at all", {}, {}, {0x00}},
      {"two sets", {{0xAA, 0xBB}, {0xCC}}, {0x01, 0x02}, {0x02, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x01, 0xCC, 0x01, 0x02}},
      {"an empty set", {{}}, {0x7F}, {0x01, 0x00, 0x00, 0x7F}},
  };
  for (const Case& c : cases) {
    const EncodedFrame frame{true, c.sets, c.nal, 42};
    const auto bytes = frame.serialized();
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(*bytes, c.expected) << c.name;
    // The flag and the time have to be handed in again with the same values, or the frames would
    // differ.
    EXPECT_EQ(EncodedFrame::fromSerialized(ByteView(*bytes), true, 42), frame) << c.name;
  }
}

TEST(EncodedFrame, ReadingTakesFlagAndTimeFromTheCallerAndRefusesShortSets) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<EncodedFrame> expected;
  };
  // A set that is announced but not wholly there is refused. Missing NAL data is no error, so a
  // lone zero count is a whole frame.
  const Case cases[] = {
      {"empty input", {}, std::nullopt},
      {"a set announcing 5 bytes with 1 there", {0x01, 0x00, 0x05, 0xAA}, std::nullopt},
      {"a set length cut in half", {0x01, 0x00}, std::nullopt},
      {"a second set missing", {0x02, 0x00, 0x01, 0xAA}, std::nullopt},
      {"only the count", {0x00}, EncodedFrame{false, {}, {}, 9}},
      {"one empty set, no NAL data", {0x01, 0x00, 0x00}, EncodedFrame{false, {{}}, {}, 9}},
      {"a set then NAL data", {0x01, 0x00, 0x01, 0xAA, 0xBB, 0xCC}, EncodedFrame{false, {{0xAA}}, {0xBB, 0xCC}, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodedFrame::fromSerialized(ByteView(c.input), false, 9), c.expected) << c.name;
    // Bytes(c.input) is a fresh copy to move from, so the table row stays intact; both overloads
    // have to agree.
    EXPECT_EQ(EncodedFrame::fromSerialized(Bytes(c.input), false, 9), c.expected) << c.name << " (moved)";
  }
}

TEST(EncodedFrame, RefusesToSerialiseWhatItsFieldsCannotHold) {
  const Bytes nal{1, 2, 3};
  struct Case {
    const char* name;
    std::vector<Bytes> sets;
    bool serialisable;
  };
  // The limits follow from the field widths: one count byte reaches 255 and a two-byte length
  // 65,535. One oversized set refuses the whole frame, even behind a valid one.
  const Case cases[] = {
      {"255 sets", std::vector<Bytes>(255, Bytes{0x01}), true},
      {"256 sets", std::vector<Bytes>(256, Bytes{0x01}), false},
      {"a set of 65,535 bytes", {Bytes(65535, 0x5A)}, true},
      {"a set of 65,536 bytes", {Bytes{0x01}, Bytes(65536, 0x5A)}, false},
  };
  for (const Case& c : cases) {
    const EncodedFrame frame{true, c.sets, nal, 1};
    const auto bytes = frame.serialized();
    EXPECT_EQ(bytes.has_value(), c.serialisable) << c.name;
    if (bytes) {
      EXPECT_EQ(EncodedFrame::fromSerialized(ByteView(*bytes), true, 1), frame) << c.name;
    }
  }
}

}  // namespace
}  // namespace qs
