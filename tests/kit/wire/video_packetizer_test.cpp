/*
 * Checks how an encoded frame is serialised, cut into chunks of 1100 bytes and sent as datagrams,
 * with an XOR parity datagram after each group of up to eight chunks. The result carries two lists
 * of views: everything in sending order, and the video datagrams alone. Expectations come from
 * hand-written bytes, from a header reader that takes datagrams apart, and from a Python model
 * whose text output is parsed into frames. Frame ids, size limits and the lifetime of the views
 * are covered as well.
 */
#include "kit/wire/video_packetizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "kit/base/byte_reader.h"

namespace qs {
namespace {

// Payload limit of one datagram; the 22-byte header comes on top, giving 1122 bytes at most.
constexpr std::size_t kChunk = 1100;

// A frame without parameter sets whose serialised form is exactly `size` bytes.
EncodedFrame frameOfSerializedSize(std::size_t size, bool keyframe = false, std::uint64_t capture = 77) {
  // Without parameter sets the serialised form is a zero count byte followed by the NAL data,
  // hence the minus 1. The size must be at least 1, or the subtraction wraps around.
  Bytes nal(size - 1);
  // i * 7 alone would repeat every 256 bytes; the i / 251 term breaks that period, so misplaced
  // data is more likely to show.
  for (std::size_t i = 0; i < nal.size(); ++i) nal[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return EncodedFrame{keyframe, {}, std::move(nal), capture};
}

Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

// The views point into storage owned by the packets, so contents that must outlive them, or be
// compared by value, are copied out.
std::vector<Bytes> copies(const std::vector<ByteView>& views) {
  std::vector<Bytes> out;
  for (ByteView v : views) out.push_back(copy(v));
  return out;
}

// Fields in wire order, taking 1 + 4 + 2 + 2 + 1 + 4 + 8 = 22 bytes before the payload. For
// parity, index is the group number and count is still the number of video chunks.
struct Header {
  std::uint8_t kind;
  std::uint32_t frameID;
  std::uint16_t index;
  std::uint16_t count;
  std::uint8_t flags;
  std::uint32_t size;
  std::uint64_t capture;
  Bytes payload;
};

Header readHeader(ByteView datagram) {
  ByteReader r(datagram);
  // Reading relies on value(), which throws on a datagram that is too short and so fails the test.
  Header h{};
  h.kind = r.u8().value();
  h.frameID = r.u32().value();
  h.index = r.u16().value();
  h.count = r.u16().value();
  h.flags = r.u8().value();
  h.size = r.u32().value();
  h.capture = r.u64().value();
  h.payload = r.rest();
  return h;
}

// "v3" for video chunk 3, "p1" for parity group 1: the sending order at a glance.
std::string layout(const std::vector<ByteView>& datagrams) {
  std::string out;
  for (ByteView d : datagrams) {
    const Header h = readHeader(d);
    if (!out.empty()) out += ' ';
    out += (h.kind == 0x10 ? "v" : h.kind == 0x11 ? "p" : "?") + std::to_string(h.index);
  }
  return out;
}

TEST(VideoPacketizer, SmallFrameIsOneVideoDatagramWithItsExactHeader) {
  VideoPacketizer packetizer;
  packetizer.nextFrameID = 0x0A0B0C0D;
  const EncodedFrame frame{true, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x0102030405060708};
  const auto packets = packetizer.packetize(frame);
  const Bytes expected{0x10,                                            // video
                       0x0A, 0x0B, 0x0C, 0x0D,                          // frame id
                       0x00, 0x00,                                      // index
                       0x00, 0x01,                                      // count
                       0x01,                                            // keyframe
                       0x00, 0x00, 0x00, 0x0B,                          // serialised size 11
                       0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // capture time
                       0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(packets.frameID, 0x0A0B0C0Du);
  ASSERT_EQ(packets.all.size(), 1u);
  EXPECT_EQ(copy(packets.all[0]), expected);
  EXPECT_EQ(copies(packets.data), copies(packets.all));
  // One frame uses up one id, however many datagrams it needs.
  EXPECT_EQ(packetizer.nextFrameID, 0x0A0B0C0Eu);
}

TEST(VideoPacketizer, ParityFollowsEachGroupOfEightAndTheLastChunk) {
  struct Case {
    std::size_t size;
    const char* layout;
  };
  // A frame of a single chunk gets no parity, yet a single chunk left over in a later group does:
  // 8801 bytes make nine chunks, and v8 is followed by p1. Twenty chunks split into groups of 8, 8
  // and 4.
  const Case cases[] = {
      {11, "v0"},
      {kChunk, "v0"},
      {kChunk + 1, "v0 v1 p0"},
      {8 * kChunk, "v0 v1 v2 v3 v4 v5 v6 v7 p0"},
      {8 * kChunk + 1, "v0 v1 v2 v3 v4 v5 v6 v7 p0 v8 p1"},
      {20 * kChunk, "v0 v1 v2 v3 v4 v5 v6 v7 p0 v8 v9 v10 v11 v12 v13 v14 v15 p1 v16 v17 v18 v19 p2"},
  };
  for (const Case& c : cases) {
    VideoPacketizer packetizer;
    const auto packets = packetizer.packetize(frameOfSerializedSize(c.size));
    EXPECT_EQ(layout(packets.all), c.layout) << c.size;
    // Division rounded up: for 8801 bytes, (8801 + 1099) / 1100 = 9.
    const std::size_t count = (c.size + kChunk - 1) / kChunk;
    ASSERT_EQ(packets.data.size(), count) << c.size;
    for (std::size_t i = 0; i < count; ++i) {
      const Header h = readHeader(packets.data[i]);
      EXPECT_EQ(h.index, i);
      EXPECT_EQ(h.count, count);
      EXPECT_EQ(h.size, c.size);
      // Only the last chunk may be short; for 8801 bytes it holds 8801 - 8800 = 1 byte.
      EXPECT_EQ(h.payload.size(), i + 1 < count ? kChunk : c.size - (count - 1) * kChunk);
    }
  }
}

TEST(VideoPacketizer, ParityOfAOneByteTailIsTheFirstChunkXorTheByteAndZeros) {
  VideoPacketizer packetizer;
  const auto frame = frameOfSerializedSize(kChunk + 1);
  const Bytes serialized = *frame.serialized();
  const auto packets = packetizer.packetize(frame);
  ASSERT_EQ(packets.all.size(), 3u);
  const Header parity = readHeader(packets.all[2]);
  EXPECT_EQ(parity.kind, 0x11);
  EXPECT_EQ(parity.index, 0);
  EXPECT_EQ(parity.count, 2);
  // Parity is as long as the longest chunk of its group, not the last one.
  ASSERT_EQ(parity.payload.size(), kChunk);
  Bytes expected(serialized.begin(), serialized.begin() + kChunk);
  // The one-byte chunk counts as padded with zeros, and XOR with zero changes nothing, so only the
  // first byte differs from chunk 0.
  expected[0] ^= serialized[kChunk];
  EXPECT_EQ(parity.payload, expected);
  EXPECT_EQ(packets.all[2].size(), 1122u);
}

TEST(VideoPacketizer, LargestCarriableFrameAndOneByteMore) {
  VideoPacketizer packetizer;
  packetizer.nextFrameID = 500;
  {
    // The chunk count is a 16-bit field, so the limit is 65535 full chunks, 72,088,500 bytes. The
    // inner scope frees these packets before the next large frame is built.
    const auto packets = packetizer.packetize(frameOfSerializedSize(VideoPacketizer::maxFrameSize));
    EXPECT_EQ(packets.frameID, 500u);
    ASSERT_EQ(packets.data.size(), 65535u);
    EXPECT_EQ(readHeader(packets.data.back()).count, 65535);
    EXPECT_EQ(packets.data.back().size(), 22 + kChunk);
  }
  // One more byte would need chunk number 65536, which the count cannot express; the result is
  // empty.
  const auto tooLarge = packetizer.packetize(frameOfSerializedSize(VideoPacketizer::maxFrameSize + 1));
  EXPECT_TRUE(tooLarge.all.empty());
  EXPECT_TRUE(tooLarge.data.empty());
  // Gets 501, the id right after the largest frame: the refused frame did not use one up.
  EXPECT_EQ(packetizer.packetize(frameOfSerializedSize(20)).frameID, 501u);
}

TEST(VideoPacketizer, FrameWhoseSetsCannotBeDescribedIsRefusedLikeAnOversizedOne) {
  struct Case {
    const char* name;
    std::vector<Bytes> sets;
  };
  // The serialised form stores the number of sets in one byte and each length in two, so 256 sets
  // or 65,536 bytes are just one too many.
  const Case cases[] = {
      {"256 parameter sets", std::vector<Bytes>(256, Bytes{0x42})},
      {"a parameter set of 65,536 bytes", {Bytes(65536, 0x42)}},
  };
  for (const Case& c : cases) {
    VideoPacketizer packetizer;
    packetizer.nextFrameID = 9;
    const auto packets = packetizer.packetize(EncodedFrame{true, c.sets, {1, 2, 3}, 5});
    EXPECT_TRUE(packets.all.empty()) << c.name;
    EXPECT_TRUE(packets.data.empty()) << c.name;
    EXPECT_EQ(packetizer.nextFrameID, 9u) << c.name;
  }
}

TEST(VideoPacketizer, WithoutParityAllEqualsData) {
  VideoPacketizer packetizer;
  packetizer.fecEnabled = false;
  // 22,003 bytes make 21 chunks; with parity on, three more datagrams would follow.
  const auto packets = packetizer.packetize(frameOfSerializedSize(20 * kChunk + 3));
  EXPECT_EQ(packets.all.size(), 21u);
  EXPECT_EQ(copies(packets.all), copies(packets.data));
}

TEST(VideoPacketizer, PacketsStayValidWhenCopiedOrMoved) {
  VideoPacketizer packetizer;
  // Kept in an optional so that the source can be destroyed while its copies live on.
  std::optional<VideoPacketizer::Packets> original = packetizer.packetize(frameOfSerializedSize(9 * kChunk));
  const std::vector<Bytes> expectedAll = copies(original->all);
  const std::vector<Bytes> expectedData = copies(original->data);
  VideoPacketizer::Packets copied = *original;
  VideoPacketizer::Packets assigned;
  // Assignment into an existing object is a path of its own, apart from copy construction.
  assigned = copied;
  VideoPacketizer::Packets moved = std::move(*original);
  // After this, any view still pointing into the source's storage would dangle, so the copies must
  // refer to their own.
  original.reset();
  for (const auto* p : {&copied, &assigned, &moved}) {
    EXPECT_EQ(copies(p->all), expectedAll);
    EXPECT_EQ(copies(p->data), expectedData);
    // Comparing addresses, not contents, shows that both lists share one buffer. Index 3 is the
    // same position in both because no parity comes before the end of the first group.
    EXPECT_EQ(p->data[3].data(), p->all[3].data()) << "video datagrams appear once, in both lists";
  }
  // Two copies must not share storage either.
  EXPECT_NE(copied.all[0].data(), assigned.all[0].data());
}

TEST(VideoPacketizer, FrameIdWrapsToZero) {
  VideoPacketizer packetizer;
  packetizer.nextFrameID = 0xFFFFFFFF;
  // The largest id is still used; only the following frame starts again at 0.
  EXPECT_EQ(packetizer.packetize(frameOfSerializedSize(5)).frameID, 0xFFFFFFFFu);
  EXPECT_EQ(packetizer.packetize(frameOfSerializedSize(5)).frameID, 0u);
}

// ---- Comparison with the independent Python model -------------------------------------------

Bytes fromHex(const std::string& hex) {
  Bytes out;
  // A dash stands for empty data, since a whitespace-separated reader cannot see an empty word.
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct ModelFrame {
  EncodedFrame frame;
  std::uint32_t frameID = 0;
  bool fec = true;
  Bytes serialized;
  std::vector<Bytes> datagrams;
};

// Returns nothing if the pipe cannot be opened or the command exits with an error, which includes
// a shell that finds no python3.
std::optional<std::string> runModel(const std::string& args) {
  const std::string command = std::string("python3 '") + QS_TEST_TOOLS + "/media_model.py' " + args;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  // release() hands the pipe over so that its exit status can be read here; otherwise the deleter
  // would close it a second time.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

// The text is a run of keywords: "frame" opens a new entry with five numbers, "end" carries
// nothing, and any other word is followed by one hex value that belongs to the latest frame.
std::vector<ModelFrame> parseModel(const std::string& text) {
  std::vector<ModelFrame> frames;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "frame") {
      int key = 0, fec = 0;
      std::uint64_t capture = 0;
      std::uint32_t id = 0;
      std::size_t sets = 0;
      in >> key >> capture >> id >> fec >> sets;
      ModelFrame f;
      f.frame.isKeyframe = key != 0;
      f.frame.captureMicros = capture;
      f.frameID = id;
      f.fec = fec != 0;
      frames.push_back(std::move(f));
    } else if (word != "end") {
      std::string hex;
      in >> hex;
      // A value ahead of any frame has no owner, so parsing stops and back() is never called on an
      // empty list.
      if (frames.empty()) break;
      ModelFrame& f = frames.back();
      if (word == "set") f.frame.parameterSets.push_back(fromHex(hex));
      if (word == "nal") f.frame.nalData = fromHex(hex);
      if (word == "serialized") f.serialized = fromHex(hex);
      if (word == "datagram") f.datagrams.push_back(fromHex(hex));
    }
  }
  return frames;
}

TEST(VideoPacketizer, MatchesTheIndependentModelByteForByte) {
  for (const char* seed : {"1", "20240917"}) {
    const auto output = runModel(std::string("--seed ") + seed + " --random 30");
    if (!output) GTEST_SKIP() << "python3 could not run the media model";
    const auto frames = parseModel(*output);
    // Without a minimum, empty or unreadable output would let the loop below pass without
    // comparing anything.
    ASSERT_GE(frames.size(), 40u);
    for (const ModelFrame& m : frames) {
      const std::string what = "seed " + std::string(seed) + ", frame of " + std::to_string(m.serialized.size()) +
                               " bytes, id " + std::to_string(m.frameID);
      EXPECT_EQ(m.frame.serialized(), m.serialized) << what;
      // Keyframe flag and capture time travel in the datagram header, not in the serialised bytes,
      // so they are supplied separately.
      EXPECT_EQ(EncodedFrame::fromSerialized(ByteView(m.serialized), m.frame.isKeyframe, m.frame.captureMicros),
                m.frame)
          << what;
      // A fresh packetizer per frame takes id and parity setting from the model, so frames do not
      // depend on each other.
      VideoPacketizer packetizer;
      packetizer.nextFrameID = m.frameID;
      packetizer.fecEnabled = m.fec;
      const auto packets = packetizer.packetize(m.frame);
      EXPECT_EQ(packets.frameID, m.frameID) << what;
      // The counts must agree before both lists are indexed together.
      ASSERT_EQ(packets.all.size(), m.datagrams.size()) << what;
      for (std::size_t i = 0; i < m.datagrams.size(); ++i) {
        EXPECT_EQ(copy(packets.all[i]), m.datagrams[i]) << what << ", datagram " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qs
