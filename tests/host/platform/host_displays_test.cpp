/*
 * Checks how HostDisplays turns the displays it found into an ordered listing without repeated
 * ids, and how a display is then looked up in that listing by id.
 */
#include "host/platform/host_displays.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// All entries share one size, so a test varies only the id, the number, the position and the main
// flag.
HostDisplays::Found found(std::string rawID, std::uint32_t displayID, std::int64_t x, std::int64_t y,
                          bool main, std::string name = "Screen") {
  HostDisplays::Found f;
  f.info = DisplayInfo{std::move(rawID), std::move(name), 1920, 1080, x, y, 1920, 1080, main};
  f.displayID = displayID;
  return f;
}

TEST(HostDisplaysFinish, MainFirstThenByPositionAndRepeatedIdsKeepTheFirst) {
  const auto listing = HostDisplays::finish({
      found("display-left", 11, 0, 0, false),
      found("display-main", 12, 1920, 0, true),
      found("display-below", 13, 0, 1080, false),
      found("display-left", 14, 3840, 0, false),  // twins: the first in reading order keeps the id
  });
  ASSERT_EQ(listing.list.size(), 3u);
  // The main display leads although it lies to the right of "display-left".
  EXPECT_EQ(listing.list[0].id, "display-main");
  EXPECT_EQ(listing.list[1].id, "display-left");
  EXPECT_EQ(listing.list[2].id, "display-below");
  EXPECT_EQ(listing.ids.size(), 3u);
  // The number must belong to the entry that was kept: 11 from the display at x = 0, not 14 from
  // its twin at x = 3840.
  EXPECT_EQ(listing.ids.at("display-left"), 11u);
}

TEST(HostDisplaysFinish, NothingUsableGivesAnEmptyListing) {
  auto bad = found("x", 1, 0, 0, true);
  // A display without a width is dropped, even when it is the main one.
  bad.info.pixelWidth = 0;
  bad.info.width = 0;
  const auto listing = HostDisplays::finish({bad});
  EXPECT_TRUE(listing.list.empty());
  EXPECT_TRUE(listing.ids.empty());
}

TEST(HostDisplaysLookup, ChosenEntryElseMainElseNothing) {
  const auto listing = HostDisplays::finish({found("a", 1, 0, 0, false), found("b", 2, 1920, 0, true)});
  struct Case {
    const char* id;
    std::optional<std::pair<std::string, std::uint32_t>> expected;
  } cases[] = {
      {"a", std::make_pair(std::string("a"), 1u)},
      {"b", std::make_pair(std::string("b"), 2u)},
      {"gone", std::make_pair(std::string("b"), 2u)},
      {"", std::make_pair(std::string("b"), 2u)},
  };
  for (const Case& c : cases) EXPECT_EQ(HostDisplays::display(c.id, listing), c.expected) << c.id;
  EXPECT_FALSE(HostDisplays::display("a", HostDisplays::Listing{}));
  // The entries are still listed, but without a display number neither the chosen one nor the main
  // one can be returned.
  HostDisplays::Listing noNumbers = listing;
  noNumbers.ids.clear();
  EXPECT_FALSE(HostDisplays::display("a", noNumbers));
}

}  // namespace
}  // namespace qs
