/*
 * Exercises two transfer engines joined by Link, or the host engine fed with hand-made packets,
 * and checks the events each side reports, the packets it sends and what stays in its folder. Time
 * is the manual executor's, so a minute's timeout costs no real wait, and a result can be checked
 * only after run, settle or advance has let queued work happen. Host transfers carry even ids and
 * client transfers odd ones, which is why packets made up for the host use 1, 3, 5 and so on.
 * Filters drop chosen packets to hold a transfer in the state a test needs.
 */
#include "kit/transfer/file_transfer_hub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "kit/crypto/hash.h"
#include "kit/transfer/crc32.h"
#include "kit/transfer/file_limits.h"
#include "tests/kit/transfer/file_transfer_test_link.h"
#include "tests/support/scoped_mount.h"

namespace qs {
namespace {

using namespace transfer_test;

// Copies the digest into Bytes, the form in which events are compared and FileEnd takes it.
Bytes digestOf(const Bytes& data) {
  const auto d = sha256(data);
  return Bytes(d->begin(), d->end());
}

// A file sent from the device to the host arrives whole, 0600, under its name, with no part file
// left; both sides report completion with the digest.
TEST(FileTransferHub, FilesOfEverySizeArriveWhole) {
  // The sizes sit on the edges of the 32768-byte block: nothing, one byte, one below, exactly one
  // block, one above, and one byte past 32 blocks.
  for (std::size_t size : {0u, 1u, 32767u, 32768u, 32769u, 1048577u}) {
    SCOPED_TRACE(size);
    Link link;
    const Bytes data = pattern(size, static_cast<unsigned>(size));
    const auto id = link.send(link.client, link.source("doc.bin", data));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value(), 1u);
    link.settle();
    const auto* done = link.host.last(Kind::completed);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->path);
    EXPECT_EQ(*done->path, link.hostFolder + "/doc.bin");
    EXPECT_EQ(readFile(*done->path), data);
    struct stat st {};
    ASSERT_EQ(::stat(done->path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(done->info.sha256, digestOf(data));
    const auto* sent = link.client.last(Kind::completed);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->info.sha256, digestOf(data));
    // The division rounds up: 32769 bytes give 65536 / 32768 = 2 blocks and 1048577 give 33, while
    // 0 gives 32767 / 32768 = 0, so an empty file is sent without any block.
    EXPECT_EQ(link.client.blocks.size(), (size + 32767) / 32768);
    EXPECT_FALSE(hasPartFile(link.hostFolder));
    EXPECT_EQ(link.activeCount(link.host), 0u);
    EXPECT_EQ(link.activeCount(link.client), 0u);
  }
}

TEST(FileTransferHub, TheHostSendsWithEvenIdsAndSavesNumberedVariants) {
  Link link;
  // Link creates only the sources folder, so the receiving folder has to be made before files can
  // be put in it. With the plain name and "(2)" taken, "(3)" is the first free variant.
  std::filesystem::create_directories(link.clientFolder);
  writeFile(link.clientFolder + "/photo.jpg", {1});
  writeFile(link.clientFolder + "/photo (2).jpg", {2});
  const auto id = link.send(link.host, link.source("photo.jpg", pattern(100)));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value(), 2u);
  link.settle();
  EXPECT_EQ(readFile(link.clientFolder + "/photo (3).jpg"), pattern(100));
  EXPECT_EQ(link.send(link.host, link.source("b.txt", {})).value(), 4u);
}

// A peer that speaks to the host directly, so each refusal can be provoked on its own.
class HostUnderTest : public ::testing::Test {
 public:
  // Calls the host engine directly, past the link's filter and encoding. The host's replies still
  // reach the link's client engine, which made no such offer, so these tests look only at the
  // host's side.
  void offer(std::uint32_t id, const std::string& name, std::uint64_t size) {
    link.host.hub->handle(ControlMessage(ControlMessage::FileOffer{id, name, size}));
    link.run();
  }
  void message(ControlMessage m) {
    link.host.hub->handle(m);
    link.run();
  }
  void block(std::uint32_t id, std::uint64_t offset, const Bytes& data) {
    // The checksum is computed from the data given, so a block made here can be wrong only in its
    // id, offset or length. The encoded bytes are a temporary that is gone before run(), so queued
    // work must not depend on them.
    link.host.hub->handle(ByteView(FileBlock{id, offset, Crc32::checksum(data), data}.encoded()));
    link.run();
  }
  // Gives the newest reason the host sent, or an empty string while it has cancelled nothing.
  std::string lastCancel() {
    const auto c = link.host.cancels();
    return c.empty() ? "" : c.back();
  }

  Link link;
};

TEST_F(HostUnderTest, OffersAreRefusedWithTheirReasonInOrder) {
  // Id 2 has the host's own parity and 0 is no valid id; further down, the second offer of 1
  // repeats a transfer that is still open.
  offer(2, "a.txt", 1);
  EXPECT_EQ(lastCancel(), "Invalid transfer.");
  offer(0, "a.txt", 1);
  EXPECT_EQ(lastCancel(), "Invalid transfer.");
  offer(1, "a.txt", 1);
  offer(1, "b.txt", 1);
  EXPECT_EQ(lastCancel(), "Invalid transfer.");
  // Id 3 is offered again after each of these refusals: a refused offer does not use up its id.
  offer(3, "../../x", 1);
  EXPECT_EQ(lastCancel(), "Invalid file name.");
  offer(3, "x", FileLimits::maxFileBytes + 1);
  EXPECT_EQ(lastCancel(), "The file is larger than 4 GB.");
  // Transfer 1 is still open, so 3 and 5 bring the incoming ones to three, and 7 is one too many.
  offer(3, "c.txt", 1);
  offer(5, "d.txt", 1);
  offer(7, "e.txt", 1);
  EXPECT_EQ(lastCancel(), "Too many transfers at once.");
  // Switching off also cancels the three open transfers with a reason of its own. The run sends
  // those cancels out first, so the refusal of 9 is the last one.
  link.host.hub->setEnabled(false);
  link.run();
  offer(9, "f.txt", 1);
  EXPECT_EQ(lastCancel(), "File transfer is not allowed here.");
  // Refusals are no transfers: no event for any of them.
  for (const auto& e : link.host.events) EXPECT_NE(e.kind == Kind::started && e.info.id == 7, true);
}

TEST_F(HostUnderTest, TheHundredAndFirstFileReachesTheSessionLimit) {
  // Ids run from 1 to 199. Each transfer is cancelled before the next offer, so the limit on
  // simultaneous transfers is not met and only the session's total can refuse the last one: ended
  // transfers still count.
  for (std::uint32_t i = 0; i < 100; ++i) {
    offer(2 * i + 1, "f.txt", 0);
    message(ControlMessage::FileCancel{2 * i + 1, "stop"});
  }
  EXPECT_EQ(link.host.failures().size(), 100u);
  offer(301, "f.txt", 0);
  EXPECT_EQ(lastCancel(), "The limit for this session is reached.");
}

TEST_F(HostUnderTest, BadBlocksFailTheTransferAndRemoveThePartFile) {
  const Bytes good = pattern(32768);
  struct Case {
    const char* what;
    std::function<void(HostUnderTest&, std::uint32_t id)> send;
  };
  const std::vector<Case> cases{
      {"skips ahead", [&](HostUnderTest& t, std::uint32_t id) { t.block(id, 1, {1}); }},
      {"repeats", [&](HostUnderTest& t, std::uint32_t id) { t.block(id, 0, good); t.block(id, 0, good); }},
      {"empty", [&](HostUnderTest& t, std::uint32_t id) { t.block(id, 0, {}); }},
      {"too long", [&](HostUnderTest& t, std::uint32_t id) { t.block(id, 0, pattern(32769)); }},
      {"past the end",
       [&](HostUnderTest& t, std::uint32_t id) { t.block(id, 0, good); t.block(id, 32768, pattern(32768)); }},
      {"flipped bit",
       [&](HostUnderTest& t, std::uint32_t id) {
         Bytes bad = good;
         bad[100] ^= 0x10;
         // The checksum belongs to the unchanged data, so id, offset and length are right and only
         // the comparison of checksum and content can catch this block.
         t.link.host.hub->handle(ByteView(FileBlock{id, 0, Crc32::checksum(good), bad}.encoded()));
         t.link.run();
       }},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The size makes each case fail for its own reason. A block of 32769 bytes still fits into
    // 40000, so only the block limit stops it; the second block of "past the end" has the right
    // offset and a legal length but would end at 65536.
    offer(id, "x.bin", 40000);
    // The part file exists as soon as the offer is accepted. Without this check, its absence after
    // the bad block would prove nothing.
    ASSERT_TRUE(hasPartFile(link.hostFolder));
    c.send(*this, id);
    ASSERT_FALSE(link.host.failures().empty());
    EXPECT_EQ(link.host.failures().back(), "The data is not valid.");
    EXPECT_EQ(lastCancel(), "The data is not valid.");
    EXPECT_FALSE(hasPartFile(link.hostFolder));
    // Steps of two keep the ids odd and unused.
    id += 2;
  }
  // One failure per case: a bad block ends its transfer once and reports nothing more.
  EXPECT_EQ(link.host.failures().size(), cases.size());
}

TEST_F(HostUnderTest, TheEndMessageIsCheckedBeforeSaving) {
  offer(1, "a.bin", 3);
  block(1, 0, {1, 2});
  // The digest is right for the two bytes that arrived, so only the missing third byte can cause
  // the refusal.
  message(ControlMessage::FileEnd{1, digestOf({1, 2})});
  EXPECT_EQ(lastCancel(), "The file is incomplete.");
  offer(3, "a.bin", 3);
  block(3, 0, {1, 2, 3});
  message(ControlMessage::FileEnd{3, digestOf({1, 2, 4})});
  EXPECT_EQ(lastCancel(), "The checksum does not match.");
  offer(5, "a.bin", 3);
  block(5, 0, {1, 2, 3});
  // 31 bytes are one short of a SHA-256 digest; a wrong length gets the same reason as a wrong
  // value.
  message(ControlMessage::FileEnd{5, Bytes(31, 0)});
  EXPECT_EQ(lastCancel(), "The checksum does not match.");
  EXPECT_EQ(namesIn(link.hostFolder), std::vector<std::string>{});
  EXPECT_EQ(link.host.failures(),
            (std::vector<std::string>{"The file is incomplete.", "The checksum does not match.",
                                      "The checksum does not match."}));
}

TEST_F(HostUnderTest, APeerReasonIsCleanedAndCut) {
  offer(1, "a.bin", 3);
  // The reason has 523 characters. The newline is removed, not replaced, so "forged" and "2024"
  // join up, and the remaining 522 are cut to 200. A line break left in would spread the reason
  // over two lines wherever it is printed.
  const std::string reason = "forged\n2024 session.end" + std::string(500, 'r');
  // Counted after the offer, so whatever the host replied to it is already included and only an
  // answer to the cancel could raise the number.
  const auto before = link.host.messages.size();
  message(ControlMessage::FileCancel{1, reason});
  ASSERT_EQ(link.host.failures().size(), 1u);
  const std::string got = link.host.failures()[0];
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(got.substr(0, 10), "forged2024");
  EXPECT_EQ(link.host.messages.size(), before);  // no answer
  EXPECT_FALSE(hasPartFile(link.hostFolder));
}

TEST_F(HostUnderTest, OnlyFileMessagesAreTaken) {
  EXPECT_FALSE(link.host.hub->handle(ControlMessage(ControlMessage::ClipDone{4})));
  EXPECT_FALSE(link.host.hub->handle(ControlMessage(ControlMessage::RequestKeyframe{})));
  // The result says whether the message is of the file kind, not whether it was of use: id 77
  // belongs to no transfer, yet the message is taken and then dropped without event or reply.
  EXPECT_TRUE(link.host.hub->handle(ControlMessage(ControlMessage::FileDone{77})));
  link.run();
  EXPECT_TRUE(link.host.events.empty());
  EXPECT_TRUE(link.host.messages.empty());
}

// A peer that ignores the window cannot queue more than a bounded amount of unwritten data.
TEST_F(HostUnderTest, AFloodOfBlocksFailsItsTransfer) {
  // The offer passes the free-space check whatever the machine's disk holds: tmpfs takes no room
  // until written.
  ScopedMount roomy(link.hostFolder, "tmpfs", "size=16g");
  ASSERT_TRUE(roomy.error().empty()) << roomy.error();
  offer(1, "a.bin", FileLimits::maxFileBytes);
  const Bytes data = pattern(32768);
  // The queue does not run inside the loop, so 40 blocks, 1310720 bytes, pile up unwritten.
  // Offsets, lengths and checksums are all correct and the offered size is far larger, which
  // leaves the backlog as the only reason to fail.
  for (std::uint64_t i = 0; i < 40; ++i) {
    link.host.hub->handle(ByteView(FileBlock{1, i * 32768, Crc32::checksum(data), data}.encoded()));
  }
  link.run();
  EXPECT_EQ(link.host.failures(), std::vector<std::string>{"The data is not valid."});
  EXPECT_FALSE(hasPartFile(link.hostFolder));
}

TEST_F(HostUnderTest, TimeOutsFireBetweenTheLimitAndTheNextCheck) {
  offer(1, "a.bin", 10);
  // At exactly 30 s nothing has failed yet. The watchdog looks every 2 s, so another 2.1 s is sure
  // to contain a check past the limit.
  link.queue().advance(std::chrono::seconds(30));
  EXPECT_TRUE(link.host.failures().empty());
  link.queue().advance(std::chrono::milliseconds(2100));
  EXPECT_EQ(link.host.failures(), std::vector<std::string>{"The transfer timed out."});
  EXPECT_EQ(lastCancel(), "The transfer timed out.");
  EXPECT_FALSE(hasPartFile(link.hostFolder));
  // Nothing left: the watchdog stops.
  link.queue().advance(std::chrono::seconds(10));
  EXPECT_EQ(link.queue().pendingCount(), 0u);
}

TEST(FileTransferHub, AnUnansweredOfferFailsAfterAMinute) {
  Link link;
  link.filter = [](bool fromHost, Hub::Packet&) { return !fromHost; };  // the device never hears
  ASSERT_TRUE(link.send(link.host, link.source("a.txt", {1})).ok());
  // An offer waiting for its answer has a limit of 60 s, not the 30 s of a running transfer; the
  // extra 2.1 s again covers one watchdog check.
  link.queue().advance(std::chrono::seconds(60));
  EXPECT_TRUE(link.host.failures().empty());
  link.queue().advance(std::chrono::milliseconds(2100));
  EXPECT_EQ(link.host.failures(), std::vector<std::string>{"Nobody answered."});
}

TEST(FileTransferHub, AnUndecidedOfferIsDeclinedAndALateYesDoesNothing) {
  // Declared before the link so that it outlives the engine whose decide callback writes to it.
  Hub::Answer answer;
  Hub::Options clientOptions;
  clientOptions.decide = [&](const Hub::Info&, Hub::Answer a) { answer = std::move(a); };
  Link link({}, clientOptions);
  ASSERT_TRUE(link.send(link.host, link.source("a.txt", {1})).ok());
  link.run();
  ASSERT_TRUE(answer);
  // 56 s and 2 s make 58 s, so the receiver gives up before the sender's 60 s are over. That is
  // why the host hears "Declined." and not "Nobody answered."
  link.queue().advance(std::chrono::seconds(56));
  link.queue().advance(std::chrono::seconds(2));
  EXPECT_EQ(link.client.failures(), std::vector<std::string>{"Declined."});
  EXPECT_EQ(link.host.failures(), std::vector<std::string>{"Declined."});
  answer(true);
  link.run();
  EXPECT_EQ(link.client.messages.size(), 1u);  // only the cancel
  EXPECT_FALSE(hasPartFile(link.clientFolder));
}

TEST(FileTransferHub, ADecisionAcceptsOrDeclines) {
  std::vector<Hub::Answer> answers;
  Hub::Options clientOptions;
  clientOptions.decide = [&](const Hub::Info&, Hub::Answer a) { answers.push_back(std::move(a)); };
  Link link({}, clientOptions);
  ASSERT_TRUE(link.send(link.host, link.source("a.txt", {1})).ok());
  ASSERT_TRUE(link.send(link.host, link.source("b.txt", {2})).ok());
  link.run();
  ASSERT_EQ(answers.size(), 2u);
  // Each callback stays tied to its own offer, so the yes saves a.txt and the no ends only b.txt.
  // Unlike an offer that runs out of time undecided, an explicit no leaves no failure on the side
  // that said it.
  answers[0](true);
  answers[1](false);
  link.settle();
  EXPECT_EQ(readFile(link.clientFolder + "/a.txt"), Bytes{1});
  EXPECT_EQ(link.host.failures(), std::vector<std::string>{"Declined."});
  EXPECT_TRUE(link.client.failures().empty());  // a declined offer has no event
}

TEST(FileTransferHub, ProgressEventsComeAtMostEveryTenthOfASecond) {
  Link link;
  link.host.hub->handle(ControlMessage(ControlMessage::FileOffer{1, "a.bin", 10}));
  link.run();
  auto blockAt = [&](std::uint64_t offset) {
    // One byte per block keeps the 10-byte file unfinished throughout, so the events counted come
    // from a transfer still under way.
    const Bytes d{static_cast<std::uint8_t>(offset)};
    link.host.hub->handle(ByteView(FileBlock{1, offset, Crc32::checksum(d), d}.encoded()));
    link.run();
  };
  auto progressCount = [&] {
    return std::count_if(link.host.events.begin(), link.host.events.end(),
                         [](const Hub::Event& e) { return e.kind == Kind::progress; });
  };
  blockAt(0);
  EXPECT_EQ(progressCount(), 1);
  // The first block reported at 0 ms. The second comes at 50 ms, too early for another event; the
  // third comes at 120 ms, more than a tenth of a second after the first.
  link.queue().advance(std::chrono::milliseconds(50));
  blockAt(1);
  EXPECT_EQ(progressCount(), 1);
  link.queue().advance(std::chrono::milliseconds(70));
  blockAt(2);
  EXPECT_EQ(progressCount(), 2);
}

TEST(FileTransferHub, SendingChecksTheFileAndTheLimits) {
  Link link;
  const std::string folder = link.sources + "/dir";
  std::filesystem::create_directories(folder);
  // These three refusals take no place among the open transfers: three sends still succeed below.
  EXPECT_EQ(link.send(link.client, folder).failure(), FileTransferError::notAFile);
  EXPECT_EQ(link.send(link.client, link.source("back\\slash", {1})).failure(), FileTransferError::badName);
  EXPECT_EQ(link.send(link.client, link.sources + "/missing").failure(), FileTransferError::cannotRead);
  // With every packet dropped the offers stay unanswered and open, so the fourth send meets the
  // limit of three at once.
  link.filter = [](bool, Hub::Packet&) { return false; };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.send(link.client, link.source("f.txt", {1})).ok());
  EXPECT_EQ(link.send(link.client, link.source("f.txt", {1})).failure(), FileTransferError::tooMany);
  link.client.hub->setEnabled(false);
  link.run();
  EXPECT_EQ(link.client.failures(), std::vector<std::string>(3, "File transfer was switched off."));
  EXPECT_EQ(link.send(link.client, link.source("f.txt", {1})).failure(), FileTransferError::notAllowed);
  EXPECT_EQ(description(FileTransferError::notAFile), "Only single files can be sent, not folders.");
}

TEST(FileTransferHub, AHundredAndOneOffersAreTooMany) {
  Link link;
  link.filter = [](bool, Hub::Packet&) { return false; };
  const std::string path = link.source("f.txt", {1});
  for (int i = 0; i < 100; ++i) {
    const auto id = link.send(link.client, path);
    ASSERT_TRUE(id.ok());
    // Cancelling frees the place among the open transfers, so the final tooMany comes from the
    // session's total of 100. Both limits share this error.
    link.client.hub->cancel(id.value());
  }
  EXPECT_EQ(link.send(link.client, path).failure(), FileTransferError::tooMany);
}

TEST(FileTransferHub, BlocksLeaveAtThePace) {
  Link link;
  ASSERT_TRUE(link.send(link.client, link.source("m.bin", pattern(1 << 20))).ok());
  link.settle();
  ASSERT_EQ(link.client.blockTimes.size(), 32u);
  for (std::size_t i = 1; i < 32; ++i) {
    // 1 MiB makes 32 blocks and so 31 gaps. One block of 32768 bytes every 3906 microseconds is
    // about 8 MiB per second.
    EXPECT_GE(link.client.blockTimes[i] - link.client.blockTimes[i - 1], 3906u) << i;
  }
  EXPECT_NE(link.host.last(Kind::completed), nullptr);
}

TEST(FileTransferHub, TheWindowHoldsBackBlocksUntilProgressArrives) {
  Link link;
  // Only progress messages are lost. The accept must get through, or no block would leave at all.
  link.filter = [](bool fromHost, Hub::Packet& p) {
    return !(fromHost && p.message && p.message->is<ControlMessage::FileProgress>());
  };
  ASSERT_TRUE(link.send(link.client, link.source("m.bin", pattern(1 << 20))).ok());
  link.settle();
  // The window is four blocks, 131072 bytes beyond what the receiver has confirmed.
  EXPECT_EQ(link.client.blocks.size(), 4u);
  link.queue().advance(std::chrono::seconds(33));
  EXPECT_EQ(link.client.failures(), std::vector<std::string>{"The transfer timed out."});
}

// A peer that confirms blocks it never read pulls no more than the window past what the connection
// took: confirmations count only as far as the owner reported blocks written.
TEST(FileTransferHub, ConfirmationsCountOnlyBytesTheConnectionTook) {
  Hub::Options options;
  options.confirmsWrites = true;
  Link link(options);
  std::vector<Hub::Packet> blocks;
  link.filter = [&](bool fromHost, Hub::Packet& p) {
    if (!fromHost || p.message) return true;
    // The copy keeps the packet's written callback, so the test decides when the connection counts
    // as having taken each block.
    blocks.push_back(p);
    return false;  // the device reads nothing
  };
  const auto id = link.send(link.host, link.source("big.bin", pattern(1 << 20)));
  ASSERT_TRUE(id.ok());
  link.settle();
  ASSERT_EQ(blocks.size(), 4u);
  const auto confirm = [&](std::uint64_t received) {
    link.host.hub->handle(ControlMessage(ControlMessage::FileProgress{id.value(), received}));
    link.settle();
  };
  constexpr std::uint64_t block = FileLimits::blockSize;

  confirm(4 * block);  // blind: nothing was written yet
  EXPECT_EQ(blocks.size(), 4u);
  // Four blocks are confirmed but two written, so two count, and the window ends at 2 + 4 = 6.
  blocks[0].written();
  blocks[1].written();
  link.settle();
  EXPECT_EQ(blocks.size(), 6u) << "the waiting confirmation counts for the written blocks";
  // Six are confirmed now, yet still only two are written, so the end stays at 6.
  confirm(6 * block);
  EXPECT_EQ(blocks.size(), 6u);
  // With six written and six confirmed, the window ends at 6 + 4 = 10.
  for (std::size_t i = 2; i < 6; ++i) blocks[i].written();
  link.settle();
  EXPECT_EQ(blocks.size(), 10u);
  // Only ten blocks were sent, so this one is dropped whole. If it were cut down to ten, the
  // writes reported next would move the window's end to 14.
  confirm(11 * block);  // more than was sent: ignored
  for (auto& b : blocks) b.written();
  link.settle();
  EXPECT_EQ(blocks.size(), 10u);
}

TEST(FileTransferHub, TwoFilesTakeTurnsBlockByBlock) {
  Link link;
  ASSERT_TRUE(link.send(link.client, link.source("a.bin", pattern(200000, 1))).ok());
  ASSERT_TRUE(link.send(link.client, link.source("b.bin", pattern(200000, 2))).ok());
  link.settle();
  ASSERT_GE(link.client.blocks.size(), 4u);
  // Each file takes seven blocks, so neither runs out within the first three and the ids must
  // alternate.
  EXPECT_NE(link.client.blocks[0].id, link.client.blocks[1].id);
  EXPECT_NE(link.client.blocks[1].id, link.client.blocks[2].id);
  EXPECT_EQ(readFile(link.hostFolder + "/b.bin"), pattern(200000, 2));
}

TEST(FileTransferHub, EndingMidFileDeletesThePartFileAndTellsNobody) {
  Link link;
  // The filter is asked before a block is recorded, so the first two blocks pass; after that the
  // count stays at 2 and everything from the host is dropped.
  link.filter = [&](bool fromHost, Hub::Packet&) { return !fromHost || link.host.blocks.size() < 2; };
  ASSERT_TRUE(link.send(link.host, link.source("m.bin", pattern(1 << 20))).ok());
  link.queue().runReady();
  // 5 ms is longer than the pause between blocks, so a second one can leave, while the file of 32
  // blocks stays far from complete.
  link.queue().advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(hasPartFile(link.clientFolder));
  const auto sent = link.client.messages.size();
  link.client.hub->end();
  link.run();
  EXPECT_EQ(link.client.failures(), std::vector<std::string>{"The connection ended."});
  EXPECT_EQ(link.client.messages.size(), sent);
  EXPECT_FALSE(hasPartFile(link.clientFolder));
  EXPECT_EQ(link.send(link.client, link.source("x", {1})).failure(), FileTransferError::notAllowed);
}

// The owner lets go of the engine as soon as it asked for the end: the end still runs, reports the
// failure and removes the part file, and then says it is done.
TEST(FileTransferHub, AnEndRunsAlsoWhenItsOwnerLetsGoAtOnce) {
  Link link;
  link.filter = [&](bool fromHost, Hub::Packet&) { return !fromHost || link.host.blocks.size() < 2; };
  ASSERT_TRUE(link.send(link.host, link.source("m.bin", pattern(1 << 20))).ok());
  link.queue().runReady();
  link.queue().advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(hasPartFile(link.clientFolder));
  bool done = false;
  link.client.hub->end([&] {
    // Checked inside the callback because the order matters: the failure must be reported before
    // the end says it is done.
    EXPECT_EQ(link.client.failures(), std::vector<std::string>{"The connection ended."});
    done = true;
  });
  // Lets go of the test's reference before run(), while the end is still queued.
  link.client.hub.reset();
  link.run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(hasPartFile(link.clientFolder));
}

TEST(FileTransferHub, SwitchingOffFailsBothDirectionsIncomingFirst) {
  Link link;
  // Without accepts nothing moves on: the client has taken in.bin but gets no blocks, and its own
  // out.bin waits for an answer. Both are therefore open when the switch goes off.
  link.filter = [](bool, Hub::Packet& p) { return !p.message || !p.message->is<ControlMessage::FileAccept>(); };
  ASSERT_TRUE(link.send(link.host, link.source("in.bin", {1, 2})).ok());
  ASSERT_TRUE(link.send(link.client, link.source("out.bin", {3})).ok());
  link.run();
  link.client.hub->setEnabled(false);
  link.run();
  std::vector<Hub::Direction> failed;
  for (const auto& e : link.client.events) {
    if (e.kind == Kind::failed) failed.push_back(e.info.direction);
  }
  EXPECT_EQ(failed, (std::vector<Hub::Direction>{Hub::Direction::incoming, Hub::Direction::outgoing}));
  EXPECT_EQ(link.client.cancels(), std::vector<std::string>(2, "File transfer was switched off."));
}

// Whatever order offers, blocks, cancels and time pass in, the reservation matches the transfers in
// progress and every part file goes away.
TEST(FileTransferHub, RandomInterleavingsKeepTheBooks) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    Link link;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(link.source("f" + std::to_string(i), pattern(random() % 200000, i)));
    bool ok = true;
    for (int step = 0; step < 60; ++step) {
      switch (random() % 6) {
        case 0: (void)link.send(random() % 2 ? link.host : link.client, paths[random() % 4]); break;
        // Ids 0 to 11 cover both parities and many that name no open transfer, so useless cancels
        // are mixed in too.
        case 1: link.host.hub->cancel(static_cast<std::uint32_t>(random() % 12)); break;
        case 2: link.client.hub->cancel(static_cast<std::uint32_t>(random() % 12)); break;
        case 3: link.queue().advance(std::chrono::milliseconds(random() % 20)); break;
        // Up to 39 s in one step can pass the 30 s limit, which brings timeouts into the mix.
        case 4: link.queue().advance(std::chrono::seconds(random() % 40)); break;
        default: link.run();
      }
      link.run();
      for (Side* side : {&link.host, &link.client}) {
        // The unequal starting values make a task that did not run count as a mismatch. The run
        // below must come before these variables go out of scope, since the task refers to them.
        std::uint64_t reserved = 0, sizes = 1;
        link.queue().post([&, side] {
          reserved = side->hub->reservedBytesForTesting();
          sizes = side->hub->incomingSizesForTesting();
        });
        link.run();
        if (reserved != sizes) ok = false;
      }
    }
    EXPECT_TRUE(ok);
    link.host.hub->end();
    link.client.hub->end();
    link.run();
    EXPECT_FALSE(hasPartFile(link.hostFolder));
    EXPECT_FALSE(hasPartFile(link.clientFolder));
  }
}

TEST(FileTransferHub, AFourGigabyteSparseFileIsOfferedAcceptedAndCancelled) {
  Link link;
  // Room for the offer and a sparse source whatever the machine's disk holds.
  ScopedMount roomyHost(link.hostFolder, "tmpfs", "size=16g");
  // Both mounts are declared after the link, so they are destroyed before it and the folder they
  // sit in.
  ASSERT_TRUE(roomyHost.error().empty()) << roomyHost.error();
  ScopedMount roomySources(link.sources, "tmpfs", "size=16g");
  ASSERT_TRUE(roomySources.error().empty()) << roomySources.error();
  const std::string path = link.sources + "/big.img";
  {
    std::ofstream out(path, std::ios::binary);
  }
  std::filesystem::resize_file(path, FileLimits::maxFileBytes);
  // Messages pass both ways but the client's blocks are dropped, so the transfer stays open
  // without any data being written.
  link.filter = [](bool fromHost, Hub::Packet& p) { return fromHost || p.message; };
  const auto id = link.send(link.client, path);
  ASSERT_TRUE(id.ok()) << description(id.failure());
  link.run();
  EXPECT_NE(link.host.last(Kind::started), nullptr);
  link.client.hub->cancel(id.value());
  link.run();
  EXPECT_EQ(link.host.failures(), std::vector<std::string>{"Cancelled."});
  EXPECT_FALSE(hasPartFile(link.hostFolder));
  // The limit itself was accepted above; one byte more is refused on the sending side.
  std::filesystem::resize_file(path, FileLimits::maxFileBytes + 1);
  EXPECT_EQ(link.send(link.client, path).failure(), FileTransferError::tooLarge);
}

}  // namespace
}  // namespace qs
