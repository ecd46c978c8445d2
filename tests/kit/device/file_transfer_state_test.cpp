/*
 * Drives FileTransferState with hand-built hub events and checks the list, message, offers and
 * size texts that result. Events given to apply() show up at once, while offers given to decide()
 * wait for the executor, so a test must call runReady() before it looks at offers(). The fixture's
 * observer counts the change notifications.
 */
#include "kit/device/file_transfer_state.h"

#include <gtest/gtest.h>

#include "tests/support/manual_executor.h"

namespace qs {
namespace {

using Hub = FileTransferHub;
using Kind = Hub::Event::Kind;

Hub::Info info(std::uint32_t id, Hub::Direction d = Hub::Direction::incoming, std::uint64_t size = 100,
               std::uint64_t transferred = 0, std::string name = "report.pdf") {
  return Hub::Info{id, d, std::move(name), size, transferred, std::nullopt};
}

class FileTransferStateTest : public ::testing::Test {
 protected:
  void SetUp() override { state->observe([this] { ++changes; }); }
  // Declared before state, because members are initialised in this order and create() receives the
  // executor.
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  std::shared_ptr<FileTransferState> state = FileTransferState::create(main);
  int changes = 0;
};

TEST_F(FileTransferStateTest, EventsBuildTheList) {
  state->apply({Kind::progress, info(1, Hub::Direction::incoming, 100, 40), std::nullopt, {}});
  ASSERT_EQ(state->items().size(), 1u);
  EXPECT_EQ(state->items()[0].transferred, 40u);
  // The event itself reports 0 bytes transferred, so the 100 expected below comes from completion
  // filling the count up to the size.
  state->apply({Kind::completed, info(1), std::string("/dl/report.pdf"), {}});
  EXPECT_TRUE(state->items()[0].finished);
  EXPECT_EQ(state->items()[0].transferred, 100u);
  EXPECT_EQ(state->items()[0].path, "/dl/report.pdf");
  EXPECT_EQ(state->message(), "\u201Creport.pdf\u201D arrived.");
  // Item 1 is finished, so this adds a second item with the same id. The started event below adds
  // a third, the only active one.
  state->apply({Kind::completed, info(1, Hub::Direction::outgoing), std::nullopt, {}});
  EXPECT_EQ(state->message(), "\u201Creport.pdf\u201D was sent.");
  // A finished item is never matched again.
  state->apply({Kind::started, info(1), std::nullopt, {}});
  EXPECT_EQ(state->items().size(), 3u);
  EXPECT_EQ(state->active().size(), 1u);
  // One notification for each of the four apply() calls so far.
  EXPECT_EQ(changes, 4);
  state->clearFinished();
  EXPECT_EQ(state->items().size(), 1u);
  state->dismissMessage();
  EXPECT_FALSE(state->message());
}

TEST_F(FileTransferStateTest, TheListKeepsTwelveAfterAnEnd) {
  for (std::uint32_t id = 1; id <= 13; ++id) state->apply({Kind::started, info(id), std::nullopt, {}});
  // Starting transfers does not trim the list, so all 13 running items stay until one ends.
  EXPECT_EQ(state->items().size(), 13u);
  for (std::uint32_t id = 1; id <= 13; ++id) state->apply({Kind::completed, info(id), std::nullopt, {}});
  ASSERT_EQ(state->items().size(), 12u);
  // Newest first: id 13 started last and stands at the front.
  EXPECT_EQ(state->items().front().id, 13u);
  EXPECT_EQ(state->items().back().id, 2u);  // the oldest fell off at the first completion
}

TEST_F(FileTransferStateTest, OffersWaitForTheUserAndLeaveOnFailure) {
  std::vector<std::pair<int, bool>> answers;
  state->decide(info(1), [&](bool yes) { answers.emplace_back(1, yes); });
  state->decide(info(3), [&](bool yes) { answers.emplace_back(3, yes); });
  state->decide(info(5), [&](bool yes) { answers.emplace_back(5, yes); });
  EXPECT_TRUE(state->offers().empty());  // only on the main executor
  main->runReady();
  ASSERT_EQ(state->offers().size(), 3u);
  state->respond(3, true);
  EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{3, true}}));
  // A failure withdraws the offer without calling its callback, so 1 is absent from the answers
  // below. It also adds an item, although transfer 1 never started.
  state->apply({Kind::failed, info(1), std::nullopt, "Declined."});
  ASSERT_EQ(state->offers().size(), 1u);
  EXPECT_EQ(state->items()[0].problem, "Declined.");
  EXPECT_EQ(state->message(), "\u201Creport.pdf\u201D: Declined.");
  state->decide(info(7), [&](bool yes) { answers.emplace_back(7, yes); });
  main->runReady();
  // Offers still open, here 5 and 7, are answered with no in the order they arrived.
  state->reset();
  EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{3, true}, {5, false}, {7, false}}));
  EXPECT_FALSE(state->hasEntries());
  EXPECT_FALSE(state->message());
}

TEST_F(FileTransferStateTest, FractionStaysWithinOne) {
  // With a size of 0 there is nothing to divide by, so the finished flag alone decides between 0
  // and 1.
  FileTransferState::Item empty{1, Hub::Direction::incoming, "e", 0, 0, std::nullopt, false, std::nullopt};
  EXPECT_EQ(empty.fraction(), 0.0);
  empty.finished = true;
  EXPECT_EQ(empty.fraction(), 1.0);
  FileTransferState::Item over{1, Hub::Direction::incoming, "o", 10, 20, std::nullopt, false, std::nullopt};
  EXPECT_EQ(over.fraction(), 1.0);
}

TEST(FileTransferStateSizeText, DecimalUnits) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is chosen after rounding: 999,949 gives 999.9 kB, but 999,950 would round to 1000.0
  // kB and so becomes 1.0 MB. The largest input reads 9.2 EB, which is the signed 64-bit maximum.
  for (const Case& c : {Case{0, "0 bytes"}, Case{1, "1 byte"}, Case{532, "532 bytes"}, Case{999, "999 bytes"},
                        Case{1500, "1.5 kB"}, Case{999'949, "999.9 kB"}, Case{999'950, "1.0 MB"},
                        Case{999'999, "1.0 MB"}, Case{999'999'999, "1.0 GB"}, Case{4'300'000'000ull, "4.3 GB"},
                        Case{~0ull, "9.2 EB"}}) {
    EXPECT_EQ(FileTransferState::sizeText(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace qs
