/*
 * Checks the exchange by which two ClipImageChannel ends pass PNG pictures to each other.
 * ClipChannelPair holds a host and a device channel and records what each sends, raises as events
 * and delivers; step passes on one waiting message of a side, flush the rest, and dropOutgoing
 * lets a test play the other end by hand. A picture goes from offer to accept, then blocks
 * answered by progress, then delivery, and ends well only when the receiver calls delivered. The
 * host numbers its offers 2, 4 and so on, the device 1, 3. Time is passed in as seconds, so no
 * test waits.
 */
#include "kit/transfer/clip_image_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/crypto/hash.h"
#include "kit/transfer/clip_block.h"
#include "tests/support/clip_channel_pair.h"
#include "tests/support/png_builder.h"

namespace qs {
namespace {

using Event = ClipImageChannel::Event;
using Reason = ClipImage::Reason;
using Msg = ControlMessage;

// A well-formed PNG of exactly `total` bytes (at least 82), padded with a private chunk.
Bytes pngOfSize(std::size_t total, std::uint32_t width = 4, std::uint32_t height = 3) {
  const Bytes pixel = {10, 20, 30, 255};
  PngBuilder head;
  head.ihdr(width, height).idat(PngBuilder::solidScanlines(width, height, pixel));
  const std::size_t framing = 12;
  const std::size_t used = head.bytes().size() + framing /* IEND */ + framing /* padding chunk */;
  // total must not be below used: the padding is total - used in unsigned arithmetic and would
  // wrap to a huge length.
  EXPECT_GE(total, used);
  // The lower-case first letter marks the chunk as ancillary, so a PNG reader that does not know
  // it may skip it and the picture stays valid.
  head.chunk("quIl", Bytes(total - used, 0x5A)).iend();
  EXPECT_EQ(head.bytes().size(), total);
  return head.bytes();
}

Bytes digestOf(ByteView data) {
  const auto digest = sha256(data);
  return Bytes(digest->begin(), digest->end());
}

Msg cancel(std::uint32_t id, const char* reason) { return Msg(Msg::ClipCancel{id, reason}); }
Event failed(bool outgoing, Reason reason) { return Event{Event::Failed{outgoing, reason}}; }

// ---- Offers arriving at a host channel -------------------------------------------------------------

struct OfferCase {
  // Also ends up as the last part of the test's name, where GoogleTest takes only letters, digits
  // and underscores.
  const char* name;
  // Empty when the channel is tested as the pair makes it, enabled and with the right granted;
  // calling an empty function would throw, hence the check before the call.
  std::function<void(ClipImageChannel&)> setup;
  std::vector<Msg::ClipOffer> offers;
  std::vector<Msg> answers;
  std::vector<Event> events;
};

class HostOffers : public ::testing::TestWithParam<OfferCase> {};

// No block follows the offers that use this, so only its length of 32 bytes matters, not what it
// is the digest of.
const Bytes goodDigest(32, 0xAB);

TEST_P(HostOffers, AreAnsweredAsExpected) {
  const OfferCase& c = GetParam();
  ClipChannelPair pair;
  if (c.setup) c.setup(pair.host);
  for (const auto& offer : c.offers) pair.host.handle(Msg(offer), pair.now);
  EXPECT_EQ(ClipChannelPair::messages(pair.hostSide), c.answers);
  EXPECT_EQ(pair.hostSide.events, c.events);
}

// A wrong id or digest length is refused without an event, while a bad size raises one. 20u << 20
// is 20,971,520 bytes, over the limit, and the product of two INT64_MAX sides does not fit in 64
// bits, yet must still come out as too large. In withoutRightIdStillCounts the first refusal uses
// up id 1, so the second offer is a repeated id: it gets failed, not not-allowed, and raises no
// second event.
INSTANTIATE_TEST_SUITE_P(
    Table, HostOffers,
    ::testing::Values(
        OfferCase{"accepted", {}, {{1, 1000, 10, 10, goodDigest}}, {Msg(Msg::ClipAccept{1})}, {}},
        OfferCase{"evenIdFromDevice", {}, {{2, 1000, 10, 10, goodDigest}}, {cancel(2, "failed")}, {}},
        OfferCase{"repeatedId",
                  {},
                  {{5, 1000, 10, 10, goodDigest}, {5, 1000, 10, 10, goodDigest}},
                  {Msg(Msg::ClipAccept{5}), cancel(5, "failed")},
                  {}},
        OfferCase{"lowerId",
                  {},
                  {{5, 1000, 10, 10, goodDigest}, {3, 1000, 10, 10, goodDigest}},
                  {Msg(Msg::ClipAccept{5}), cancel(3, "failed")},
                  {}},
        OfferCase{"twentyMiB",
                  {},
                  {{1, 20u << 20, 10, 10, goodDigest}},
                  {cancel(1, "too-large")},
                  {failed(false, Reason::tooLarge)}},
        OfferCase{"hugeSides",
                  {},
                  {{1, 1000, INT64_MAX, INT64_MAX, goodDigest}},
                  {cancel(1, "too-large")},
                  {failed(false, Reason::tooLarge)}},
        OfferCase{"widthZero",
                  {},
                  {{1, 1000, 0, 10, goodDigest}},
                  {cancel(1, "not-an-image")},
                  {failed(false, Reason::notAnImage)}},
        OfferCase{"digestOf31Bytes", {}, {{1, 1000, 10, 10, Bytes(31, 1)}}, {cancel(1, "failed")}, {}},
        OfferCase{"withoutRightIdStillCounts",
                  [](ClipImageChannel& ch) { ch.setAllowed(false); },
                  {{1, 1000, 10, 10, goodDigest}, {1, 1000, 10, 10, goodDigest}},
                  {cancel(1, "not-allowed"), cancel(1, "failed")},
                  {Event{Event::RefusedWithoutRight{}}}},
        OfferCase{"watchOnly",
                  [](ClipImageChannel& ch) { ch.setWatchOnly(true); },
                  {{1, 1000, 10, 10, goodDigest}},
                  {cancel(1, "watch-only")},
                  {}},
        OfferCase{"disabledChannelIsSilent",
                  [](ClipImageChannel& ch) { ch.setEnabled(false); },
                  {{1, 1000, 10, 10, goodDigest}},
                  {},
                  {}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ClipImageChannel, DeviceChannelRefusesOddAndZeroIds) {
  ClipChannelPair pair;
  pair.device.handle(Msg(Msg::ClipOffer{0, 1000, 10, 10, goodDigest}), pair.now);
  // Refusing 3 does not use it up: 2 is lower but is accepted right after. That differs from an id
  // refused for lack of the right, which counts.
  pair.device.handle(Msg(Msg::ClipOffer{3, 1000, 10, 10, goodDigest}), pair.now);
  pair.device.handle(Msg(Msg::ClipOffer{2, 1000, 10, 10, goodDigest}), pair.now);
  EXPECT_EQ(ClipChannelPair::messages(pair.deviceSide),
            (std::vector<Msg>{cancel(0, "failed"), cancel(3, "failed"), Msg(Msg::ClipAccept{2})}));
}

// ---- Offers we make -----------------------------------------------------------------------------------

TEST(ClipImageChannel, OfferRefusalsSendNothing) {
  const Bytes png = pngOfSize(200);
  struct Case {
    const char* name;
    std::function<void(ClipImageChannel&)> setup;
    Bytes png;
    std::int64_t width;
    std::int64_t height;
    Reason expected;
  };
  // overSide also differs from the PNG's header, which is 4 by 3, but is reported as too large, so
  // the side limit comes before the header. sizeDiffersFromHeader swaps the sides and keeps the
  // same number of pixels, so each side has to be compared.
  const Case cases[] = {
      {"peerWithoutClipImage", [](ClipImageChannel& ch) { ch.setEnabled(false); }, png, 4, 3, Reason::failed},
      {"watchOnly", [](ClipImageChannel& ch) { ch.setWatchOnly(true); }, png, 4, 3, Reason::watchOnly},
      {"withoutRight", [](ClipImageChannel& ch) { ch.setAllowed(false); }, png, 4, 3, Reason::notAllowed},
      {"overSide", {}, png, 16'385, 3, Reason::tooLarge},
      {"sizeDiffersFromHeader", {}, png, 3, 4, Reason::notAnImage},
      {"notAPng", {}, Bytes(200, 7), 4, 3, Reason::notAnImage},
      {"truncated", {}, Bytes(png.begin(), png.end() - 1), 4, 3, Reason::notAnImage},
  };
  for (const Case& c : cases) {
    ClipChannelPair pair;
    if (c.setup) c.setup(pair.host);
    // offer returns a reason when it refuses and nothing when the offer went out. A refusal is
    // only returned: the peer hears nothing and no event is raised.
    EXPECT_EQ(pair.host.offer(c.png, c.width, c.height, pair.now), c.expected) << c.name;
    EXPECT_TRUE(pair.hostSide.sent.empty()) << c.name;
    EXPECT_TRUE(pair.hostSide.events.empty()) << c.name;
    EXPECT_FALSE(pair.host.isSending()) << c.name;
  }
}

TEST(ClipImageChannel, PicturesTravelBothWaysIntact) {
  ClipChannelPair pair;
  const Bytes fromHost = pngOfSize(100'000, 7, 5);
  const Bytes fromDevice = pngOfSize(40'000, 2, 9);
  ASSERT_EQ(pair.host.offer(fromHost, 7, 5, pair.now), std::nullopt);
  ASSERT_EQ(pair.device.offer(fromDevice, 2, 9, pair.now), std::nullopt);
  pair.flush();

  ASSERT_EQ(pair.deviceSide.deliveries.size(), 1u);
  ASSERT_EQ(pair.hostSide.deliveries.size(), 1u);
  EXPECT_EQ(pair.deviceSide.deliveries[0].png, fromHost);
  EXPECT_EQ(pair.hostSide.deliveries[0].png, fromDevice);
  EXPECT_EQ(pair.hostSide.deliveries[0].id, 1u);
  EXPECT_EQ(pair.deviceSide.deliveries[0].id, 2u);

  // Each receiver reports under the sender's id, so the device names 2 and the host 1. Without
  // these calls the pictures stay incoming and neither sender gets its Sent event.
  pair.device.delivered(2, true);
  pair.host.delivered(1, true);
  pair.flush();
  // Received comes before Sent although the device reported first: the host raises Received inside
  // its own delivered call, while the device's clipDone arrives only with the flush.
  EXPECT_EQ(pair.hostSide.events, (std::vector<Event>{Event{Event::Sending{2}}, Event{Event::Received{1, 2, 9}},
                                                      Event{Event::Sent{2}}}));
  EXPECT_EQ(pair.deviceSide.events, (std::vector<Event>{Event{Event::Sending{1}}, Event{Event::Received{2, 7, 5}},
                                                        Event{Event::Sent{1}}}));
  EXPECT_FALSE(pair.host.isSending());
  EXPECT_FALSE(pair.host.incoming().has_value());
  // The next offers take the next ids of each side's parity.
  ASSERT_EQ(pair.host.offer(fromHost, 7, 5, pair.now), std::nullopt);
  ASSERT_EQ(pair.device.offer(fromDevice, 2, 9, pair.now), std::nullopt);
  EXPECT_EQ(pair.host.outgoing()->id, 4u);
  EXPECT_EQ(pair.device.outgoing()->id, 3u);
}

TEST(ClipImageChannel, FourBlocksGoOutAtAcceptanceAndTheFifthWaitsForProgress) {
  ClipChannelPair pair;
  const Bytes png = pngOfSize(200'000);
  ASSERT_EQ(pair.host.offer(png, 4, 3, pair.now), std::nullopt);
  pair.step(pair.hostSide);    // offer
  pair.step(pair.deviceSide);  // accept
  EXPECT_EQ(ClipChannelPair::blockCount(pair.hostSide), 4u);
  // Four blocks of 32,768 bytes are 131,072, the most that may be under way without a
  // confirmation.
  EXPECT_EQ(pair.host.outgoing()->sent, 131'072u);

  // A progress report that confirms nothing frees no room; one byte does.
  pair.host.handle(Msg(Msg::ClipProgress{2, 0}), pair.now);
  EXPECT_EQ(ClipChannelPair::blockCount(pair.hostSide), 4u);
  pair.step(pair.hostSide);  // first block reaches the device, which reports 32,768 bytes
  pair.step(pair.deviceSide);
  EXPECT_EQ(ClipChannelPair::blockCount(pair.hostSide), 5u);
  pair.flush();
  // blockCount covers the blocks sent so far, including those already passed on. Six full blocks
  // are 196,608 bytes, and the seventh carries the remaining 3,392.
  EXPECT_EQ(ClipChannelPair::blockCount(pair.hostSide), 7u);  // ceil(200,000 / 32,768)
  ASSERT_EQ(pair.deviceSide.deliveries.size(), 1u);
  // No progress for the final block: six reports for seven blocks.
  std::size_t progress = 0;
  for (const auto& m : ClipChannelPair::messages(pair.deviceSide)) progress += m.is<Msg::ClipProgress>() ? 1 : 0;
  EXPECT_EQ(progress, 6u);
}

TEST(ClipImageChannel, ProgressOutsideWhatWasSentIsIgnored) {
  ClipChannelPair pair;
  // The device's own answers are dropped so that the accept and progress messages made up below
  // are the only ones the host sees.
  pair.deviceSide.dropOutgoing = true;
  ASSERT_EQ(pair.host.offer(pngOfSize(300'000), 4, 3, pair.now), std::nullopt);
  pair.host.handle(Msg(Msg::ClipAccept{2}), pair.now);
  pair.host.handle(Msg(Msg::ClipProgress{2, 131'073}), pair.now);  // more than was sent
  pair.host.handle(Msg(Msg::ClipProgress{4, 65'536}), pair.now);   // another id
  EXPECT_EQ(pair.host.outgoing()->acked, 0u);
  // Confirming 65,536 bytes frees two blocks of room, so four sent blocks become six; the lower
  // report after it must neither take room back nor send more.
  pair.host.handle(Msg(Msg::ClipProgress{2, 65'536}), pair.now);
  pair.host.handle(Msg(Msg::ClipProgress{2, 32'768}), pair.now);  // going back
  EXPECT_EQ(pair.host.outgoing()->acked, 65'536u);
  EXPECT_EQ(ClipChannelPair::blockCount(pair.hostSide), 6u);
  // clipDone before every byte went out confirms nothing.
  pair.host.handle(Msg(Msg::ClipDone{2}), pair.now);
  EXPECT_TRUE(pair.host.isSending());
}

TEST(ClipImageChannel, ASecondOfferReplacesTheFirst) {
  ClipChannelPair pair;
  const Bytes png = pngOfSize(500);
  ASSERT_EQ(pair.host.offer(png, 4, 3, pair.now), std::nullopt);
  ASSERT_EQ(pair.host.offer(png, 4, 3, pair.now), std::nullopt);
  // The cancel stands right after the first offer, so the peer hears that 2 is over before it is
  // offered 4.
  EXPECT_EQ(ClipChannelPair::messages(pair.hostSide)[1], cancel(2, "replaced"));
  // Late answers to the cancelled offer: neither may start blocks or count as Sent for offer 4,
  // which is still waiting for its own accept.
  pair.host.handle(Msg(Msg::ClipAccept{2}), pair.now);
  pair.host.handle(Msg(Msg::ClipDone{2}), pair.now);
  EXPECT_EQ(pair.hostSide.events, (std::vector<Event>{Event{Event::Sending{2}}, Event{Event::Sending{4}}}));
  EXPECT_EQ(pair.host.outgoing()->id, 4u);
  // The device took the first offer, then saw it cancelled, then took the second.
  pair.flush();
  ASSERT_EQ(pair.deviceSide.deliveries.size(), 1u);
  EXPECT_EQ(pair.deviceSide.deliveries[0].id, 4u);
}

TEST(ClipImageChannel, ANewOfferFromThePeerReplacesThePictureBeingReceived) {
  ClipChannelPair pair;
  pair.hostSide.dropOutgoing = true;
  const Bytes png = pngOfSize(500);
  pair.host.handle(Msg(Msg::ClipOffer{1, png.size(), 4, 3, digestOf(png)}), pair.now);
  pair.host.handle(Msg(Msg::ClipOffer{3, png.size(), 4, 3, digestOf(png)}), pair.now);
  EXPECT_EQ(pair.host.incoming()->id, 3u);
  // The whole picture fits in one block, so this would have completed id 1 had it not been
  // replaced; it is ignored and does not end id 3.
  pair.host.handleBlock(ClipBlock::make(1, 0, png).encoded(), pair.now);
  EXPECT_TRUE(pair.hostSide.deliveries.empty());
  pair.host.handleBlock(ClipBlock::make(3, 0, png).encoded(), pair.now);
  ASSERT_EQ(pair.hostSide.deliveries.size(), 1u);
  EXPECT_EQ(pair.hostSide.deliveries[0].id, 3u);
  // Delivery alone raises nothing: Received waits for the delivered call, and being replaced is
  // silent on the receiving side.
  EXPECT_TRUE(pair.hostSide.events.empty());
}

// ---- Blocks that end a picture -----------------------------------------------------------------------

struct BlockCase {
  const char* name;
  std::function<Bytes(const Bytes& png)> block;
};

class BadBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BadBlocks, EndTheIncomingPicture) {
  ClipChannelPair pair;
  pair.hostSide.dropOutgoing = true;
  // 40,000 bytes need two blocks, so no single block here could finish the picture, and the end
  // must come from what is wrong with the block.
  const Bytes png = pngOfSize(40'000);
  pair.host.handle(Msg(Msg::ClipOffer{1, png.size(), 4, 3, digestOf(png)}), pair.now);
  pair.host.handleBlock(GetParam().block(png), pair.now);
  EXPECT_FALSE(pair.host.incoming().has_value());
  EXPECT_EQ(ClipChannelPair::messages(pair.hostSide).back(), cancel(1, "failed"));
  EXPECT_EQ(pair.hostSide.events, (std::vector<Event>{failed(false, Reason::failed)}));
}

Bytes slice(const Bytes& png, std::size_t from, std::size_t n) {
  return Bytes(png.begin() + static_cast<std::ptrdiff_t>(from), png.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Each block carries the right id and breaks one rule. offsetAhead starts at byte 1 while 0 is
// next, and 32,769 bytes is one over the block size but well inside the announced 40,000, so only
// the block limit can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Table, BadBlocks,
    ::testing::Values(
        BlockCase{"offsetAhead", [](const Bytes& png) { return ClipBlock::make(1, 1, slice(png, 1, 100)).encoded(); }},
        BlockCase{"empty", [](const Bytes&) { return ClipBlock::make(1, 0, {}).encoded(); }},
        BlockCase{"crcWrong",
                  [](const Bytes& png) {
                    auto block = ClipBlock::make(1, 0, slice(png, 0, 100));
                    block.crc ^= 1;
                    return block.encoded();
                  }},
        BlockCase{"overBlockSize",
                  [](const Bytes& png) { return ClipBlock::make(1, 0, slice(png, 0, 32'769)).encoded(); }}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ClipImageChannel, ABlockPastTheAnnouncedSizeEndsThePicture) {
  ClipChannelPair pair;
  pair.hostSide.dropOutgoing = true;
  const Bytes png = pngOfSize(40'000);
  pair.host.handle(Msg(Msg::ClipOffer{1, png.size(), 4, 3, digestOf(png)}), pair.now);
  pair.host.handleBlock(ClipBlock::make(1, 0, slice(png, 0, 32'768)).encoded(), pair.now);
  // The tail is 40,000 - 32,768 = 7,232 bytes. With one more the block ends at 40,001, yet its
  // offset, CRC and length are those of a proper block, so only the announced size is broken.
  Bytes tail = slice(png, 32'768, png.size() - 32'768);
  tail.push_back(0);
  pair.host.handleBlock(ClipBlock::make(1, 32'768, tail).encoded(), pair.now);
  EXPECT_FALSE(pair.host.incoming().has_value());
  EXPECT_EQ(ClipChannelPair::messages(pair.hostSide).back(), cancel(1, "failed"));
  EXPECT_TRUE(pair.hostSide.deliveries.empty());
}

TEST(ClipImageChannel, BlocksThatAreNotForThePictureAreIgnored) {
  ClipChannelPair pair;
  pair.hostSide.dropOutgoing = true;
  const Bytes png = pngOfSize(500);
  pair.host.handle(Msg(Msg::ClipOffer{1, png.size(), 4, 3, digestOf(png)}), pair.now);
  Bytes fileBlock = ClipBlock::make(1, 0, png).encoded();
  // The first byte tells kinds of block apart; with 1 there this is no longer a picture block,
  // though the id and the rest still match.
  fileBlock[0] = 1;
  pair.host.handleBlock(fileBlock, pair.now);
  pair.host.handleBlock(ClipBlock::make(3, 0, png).encoded(), pair.now);
  pair.host.handleBlock(Bytes{2, 0, 0}, pair.now);
  // None of the three may cancel the picture, unlike a faulty block that does carry its id: the
  // accept stays the only message and the buffer stays empty.
  EXPECT_EQ(ClipChannelPair::messages(pair.hostSide), (std::vector<Msg>{Msg(Msg::ClipAccept{1})}));
  EXPECT_TRUE(pair.host.incoming()->buffer.empty());
}

struct CompletionCase {
  const char* name;
  // Given the payload that is really sent, not the original PNG, so digestOf yields a matching
  // digest even for a damaged picture.
  std::function<Bytes(const Bytes& png)> announcedDigest;
  std::int64_t announcedWidth;
  std::function<Bytes(const Bytes& png)> payload;
};

class BadCompletions : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(BadCompletions, AreRefusedAsNotAnImageAndNeverDelivered) {
  const CompletionCase& c = GetParam();
  ClipChannelPair pair;
  pair.hostSide.dropOutgoing = true;
  const Bytes png = pngOfSize(500);
  const Bytes payload = c.payload(png);
  pair.host.handle(Msg(Msg::ClipOffer{1, payload.size(), c.announcedWidth, 3, c.announcedDigest(payload)}), pair.now);
  pair.host.handleBlock(ClipBlock::make(1, 0, payload).encoded(), pair.now);
  EXPECT_TRUE(pair.hostSide.deliveries.empty());
  EXPECT_EQ(ClipChannelPair::messages(pair.hostSide).back(), cancel(1, "not-an-image"));
  EXPECT_EQ(pair.hostSide.events, (std::vector<Event>{failed(false, Reason::notAnImage)}));
}

// In each case one thing disagrees: the digest, the width (5 against the header's 4), or the PNG
// itself, whose damaged bytes still match their digest so that only the format check can catch
// them.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCompletions,
    ::testing::Values(
        CompletionCase{"digestDiffers", [](const Bytes&) { return Bytes(32, 0); }, 4,
                       [](const Bytes& png) { return png; }},
        CompletionCase{"sizeDiffersFromHeader", digestOf, 5, [](const Bytes& png) { return png; }},
        CompletionCase{"notWellFormed", digestOf, 4,
                       [](const Bytes& png) {
                         Bytes damaged = png;
                         damaged[60] ^= 1;
                         return damaged;
                       }}),
    [](const auto& c) { return std::string(c.param.name); });

// ---- Delivery reports -------------------------------------------------------------------------------

TEST(ClipImageChannel, DeliveryReportsAnswerThePeerOnce) {
  for (const bool ok : {true, false}) {
    ClipChannelPair pair;
    ASSERT_EQ(pair.device.offer(pngOfSize(500), 4, 3, pair.now), std::nullopt);
    pair.flush();
    ASSERT_EQ(pair.hostSide.deliveries.size(), 1u);
    pair.host.delivered(1, ok);
    pair.host.delivered(1, ok);
    pair.host.delivered(1, !ok);
    pair.flush();
    const auto answers = ClipChannelPair::messages(pair.hostSide);
    // A bad delivery has no message of its own; it goes out as a cancel, which the sender turns
    // into a failure of its outgoing picture.
    const Msg answer = ok ? Msg(Msg::ClipDone{1}) : cancel(1, "not-an-image");
    EXPECT_EQ(answers, (std::vector<Msg>{Msg(Msg::ClipAccept{1}), answer}));
    const Event hostEvent = ok ? Event{Event::Received{1, 4, 3}} : failed(false, Reason::notAnImage);
    const Event deviceEvent = ok ? Event{Event::Sent{1}} : failed(true, Reason::notAnImage);
    EXPECT_EQ(pair.hostSide.events.back(), hostEvent);
    EXPECT_EQ(pair.deviceSide.events.back(), deviceEvent);
  }
}

TEST(ClipImageChannel, AReportForAPictureThatWasReplacedIsIgnored) {
  ClipChannelPair pair;
  ASSERT_EQ(pair.device.offer(pngOfSize(500), 4, 3, pair.now), std::nullopt);
  pair.flush();
  // Picture 1 is delivered but not yet reported on when offer 3 takes its place, so the late
  // report finds no picture with its id.
  pair.host.handle(Msg(Msg::ClipOffer{3, 500, 4, 3, goodDigest}), pair.now);
  pair.host.delivered(1, true);
  for (const auto& m : ClipChannelPair::messages(pair.hostSide)) EXPECT_FALSE(m.is<Msg::ClipDone>());
}

// ---- Time-outs ----------------------------------------------------------------------------------------

TEST(ClipImageChannel, AnOfferThatIsNeverAcceptedTimesOutAfterTenSeconds) {
  ClipChannelPair pair;
  const double t0 = pair.now;
  ASSERT_EQ(pair.host.offer(pngOfSize(500), 4, 3, t0), std::nullopt);
  // The limit itself still counts as in time; at 11 the offer has expired.
  pair.host.tick(t0 + 10.0);
  EXPECT_TRUE(pair.host.isSending());
  pair.host.tick(t0 + 11.0);
  EXPECT_FALSE(pair.host.isSending());
  EXPECT_EQ(ClipChannelPair::messages(pair.hostSide).back(), cancel(2, "timeout"));
  EXPECT_EQ(pair.hostSide.events.back(), failed(true, Reason::timeout));
}

TEST(ClipImageChannel, StalledTransfersTimeOutAfterFifteenSecondsOnBothSides) {
  ClipChannelPair pair;
  ASSERT_EQ(pair.host.offer(pngOfSize(300'000), 4, 3, pair.now), std::nullopt);
  pair.step(pair.hostSide);   // offer
  pair.step(pair.deviceSide); // accept: four blocks go out
  pair.step(pair.hostSide);   // one block arrives
  // now stands still while steps are made, so both sides last saw activity at t0 and the same
  // times can be used for both.
  const double t0 = pair.now;
  pair.host.tick(t0 + 15.0);
  pair.device.tick(t0 + 15.0);
  EXPECT_TRUE(pair.host.isSending());
  EXPECT_TRUE(pair.device.incoming().has_value());
  pair.host.tick(t0 + 16.0);
  pair.device.tick(t0 + 16.0);
  EXPECT_FALSE(pair.host.isSending());
  EXPECT_FALSE(pair.device.incoming().has_value());
  EXPECT_EQ(ClipChannelPair::messages(pair.hostSide).back(), cancel(2, "timeout"));
  EXPECT_EQ(ClipChannelPair::messages(pair.deviceSide).back(), cancel(2, "timeout"));
  EXPECT_EQ(pair.hostSide.events.back(), failed(true, Reason::timeout));
  EXPECT_EQ(pair.deviceSide.events.back(), failed(false, Reason::timeout));
}

TEST(ClipImageChannel, ActivityRenewsTheLimitAndADeliveredPictureNeverTimesOut) {
  ClipChannelPair pair;
  ASSERT_EQ(pair.device.offer(pngOfSize(100'000), 4, 3, pair.now), std::nullopt);
  pair.step(pair.deviceSide);  // offer
  pair.step(pair.hostSide);    // accept
  pair.now += 14.0;
  pair.step(pair.deviceSide);  // a block at 14 s renews the host's limit
  // That is 29 seconds after the accept but 15 after the last block, just within the limit.
  pair.host.tick(pair.now + 15.0);
  EXPECT_TRUE(pair.host.incoming().has_value());
  pair.flush();
  ASSERT_EQ(pair.hostSide.deliveries.size(), 1u);
  // All bytes are in and only the local report is outstanding, which has no time limit, so 1000
  // seconds change nothing.
  pair.host.tick(pair.now + 1000.0);
  EXPECT_TRUE(pair.host.incoming().has_value());
  pair.host.delivered(1, true);
  pair.flush();
  EXPECT_EQ(pair.deviceSide.events.back(), Event{Event::Sent{1}});
}

// ---- Rights, reset and the peer's cancels ---------------------------------------------------------------

TEST(ClipImageChannel, RightChangesCancelPicturesTravellingBothWays) {
  struct Case {
    const char* name;
    std::function<void(ClipImageChannel&)> change;
    const char* code;
    Reason reason;
  };
  const Case cases[] = {
      {"rightWithdrawn", [](ClipImageChannel& ch) { ch.setAllowed(false); }, "not-allowed", Reason::notAllowed},
      {"watchOnly", [](ClipImageChannel& ch) { ch.setWatchOnly(true); }, "watch-only", Reason::watchOnly},
  };
  for (const Case& c : cases) {
    ClipChannelPair pair;
    ASSERT_EQ(pair.host.offer(pngOfSize(300'000), 4, 3, pair.now), std::nullopt);
    ASSERT_EQ(pair.device.offer(pngOfSize(300'000), 4, 3, pair.now), std::nullopt);
    // Round one passes the offers, round two the accepts, which release four blocks each, and
    // round three one block each way. At 300,000 bytes both pictures are then still under way.
    for (int i = 0; i < 3; ++i) {
      pair.step(pair.hostSide);
      pair.step(pair.deviceSide);
    }
    ASSERT_TRUE(pair.host.isSending() && pair.host.incoming().has_value()) << c.name;
    const std::size_t before = pair.hostSide.sent.size();
    c.change(pair.host);
    const auto sent = ClipChannelPair::messages(pair.hostSide);
    // The outgoing picture is cancelled first, then the incoming one, and the size check below
    // shows that nothing else is sent.
    EXPECT_EQ(std::vector<Msg>(sent.end() - 2, sent.end()), (std::vector<Msg>{cancel(2, c.code), cancel(1, c.code)}))
        << c.name;
    EXPECT_EQ(pair.hostSide.sent.size(), before + 2) << c.name;
    EXPECT_EQ(pair.hostSide.events.back(), failed(true, c.reason)) << c.name;
    pair.flush();
    EXPECT_FALSE(pair.host.isSending() || pair.host.incoming() || pair.device.isSending() || pair.device.incoming())
        << c.name;
    // The device learns why its picture failed; the cancelled incoming picture raises nothing there.
    EXPECT_EQ(pair.deviceSide.events.back(), failed(true, c.reason)) << c.name;
    EXPECT_EQ(pair.deviceSide.events.size(), 2u) << c.name;
    EXPECT_TRUE(pair.hostSide.deliveries.empty() && pair.deviceSide.deliveries.empty()) << c.name;
  }
}

TEST(ClipImageChannel, GrantingTheRightAgainOnlyStoresIt) {
  ClipChannelPair pair;
  pair.host.setAllowed(true);
  pair.host.setWatchOnly(false);
  EXPECT_TRUE(pair.hostSide.sent.empty());
  EXPECT_TRUE(pair.hostSide.events.empty());
}

TEST(ClipImageChannel, ResetSendsNothingAndDisablesTheChannel) {
  ClipChannelPair pair;
  ASSERT_EQ(pair.host.offer(pngOfSize(300'000), 4, 3, pair.now), std::nullopt);
  ASSERT_EQ(pair.device.offer(pngOfSize(300'000), 4, 3, pair.now), std::nullopt);
  pair.step(pair.hostSide);
  pair.step(pair.deviceSide);
  const std::size_t sent = pair.hostSide.sent.size();
  const std::size_t events = pair.hostSide.events.size();
  pair.host.reset();
  EXPECT_FALSE(pair.host.enabled());
  EXPECT_FALSE(pair.host.isSending() || pair.host.incoming());
  // Messages the device still had waiting now reach a disabled channel, and the tick lies far past
  // both time limits; neither may bring an answer, an event or a cancel.
  pair.flush();
  pair.host.tick(pair.now + 100.0);
  EXPECT_EQ(pair.hostSide.sent.size(), sent);
  EXPECT_EQ(pair.hostSide.events.size(), events);
  EXPECT_EQ(pair.host.offer(pngOfSize(500), 4, 3, pair.now), Reason::failed);
}

TEST(ClipImageChannel, ThePeersCancelReadsItsCode) {
  // no-space-left stands for a code the channel does not know: it still ends the picture and reads
  // as failed instead of being ignored.
  const std::pair<const char*, Reason> codes[] = {
      {"too-large", Reason::tooLarge}, {"replaced", Reason::replaced}, {"no-space-left", Reason::failed}};
  for (const auto& [code, reason] : codes) {
    ClipChannelPair pair;
    ASSERT_EQ(pair.host.offer(pngOfSize(500), 4, 3, pair.now), std::nullopt);
    pair.host.handle(cancel(2, code), pair.now);
    EXPECT_FALSE(pair.host.isSending()) << code;
    EXPECT_EQ(pair.hostSide.events.back(), failed(true, reason)) << code;
  }
  // A cancel for the incoming picture drops it without an event.
  ClipChannelPair pair;
  pair.host.handle(Msg(Msg::ClipOffer{1, 500, 4, 3, goodDigest}), pair.now);
  pair.host.handle(cancel(1, "replaced"), pair.now);
  EXPECT_FALSE(pair.host.incoming().has_value());
  EXPECT_TRUE(pair.hostSide.events.empty());
}

}  // namespace
}  // namespace qs
