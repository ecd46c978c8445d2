// JSON reading and writing of the payload records on their own, outside any message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "kit/wire/client_stats.h"
#include "kit/wire/display_info.h"
#include "kit/wire/mac_window.h"
#include "kit/wire/stream_info.h"
#include "kit/wire/stream_request.h"

namespace qs {
namespace {

// A complete, valid request that the tests below cut or alter by text search, so its key order and
// spacing matter to them.
constexpr const char* kRequest =
    R"({"viewportPixelWidth":1170,"viewportPixelHeight":2532,"hiDPI":true,"density":1.0,"fps":60,)"
    R"("bitrateMbps":20,"codec":"hevc","displayMode":"extendedVirtual","audio":false,"tenBit":true})";

// An empty result means either that the text did not parse as an object or that fromJson rejected
// its members.
std::optional<StreamRequest> readRequest(const std::string& text) {
  auto reader = JsonObjectReader::parse(text);
  if (!reader) return std::nullopt;
  return StreamRequest::fromJson(*reader);
}

TEST(StreamRequestJson, ReadsEveryKey) {
  auto r = readRequest(kRequest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (StreamRequest{1170, 2532, true, 1.0, 60, 20.0, VideoCodec::hevc,
                               DisplayMode::extendedVirtual, false, true}));
}

TEST(StreamRequestJson, MissingTenBitFailsAndFurtherMembersAreDropped) {
  std::string text = kRequest;
  // Cuts from the comma before the key and restores the closing brace, so the text stays valid
  // JSON and only the missing key can cause the failure.
  std::string withoutTenBit = text.substr(0, text.find(",\"tenBit\"")) + "}";
  EXPECT_FALSE(readRequest(withoutTenBit).has_value());

  // Drops the closing brace to append one more member, then closes the object again.
  std::string withExtra = text.substr(0, text.size() - 1) + R"(,"colorSpace":"p3"})";
  auto r = readRequest(withExtra);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, *readRequest(kRequest));
}

TEST(StreamRequestJson, RawTextsMatchExactly) {
  std::string text = kRequest;
  std::string upperCodec = text;
  // The 6 is the length of hevc with both its quotes, so the replacement leaves the JSON well
  // formed.
  upperCodec.replace(upperCodec.find("\"hevc\""), 6, "\"HEVC\"");
  EXPECT_FALSE(readRequest(upperCodec).has_value());
}

TEST(StreamInfoJson, NonFinitePointWidthCannotBeWritten) {
  StreamInfo info{1920, 1080, 960, 540, 60, VideoCodec::h264, DisplayMode::mirrorMain, 48000, 2};
  EXPECT_TRUE(dumpJson(info.toJson()).has_value());
  // JSON has no spelling for infinity or NaN. The refusal comes from dumpJson, as toJson returns
  // no error here.
  info.pointWidth = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(dumpJson(info.toJson()).has_value());
  info.pointWidth = std::nan("");
  EXPECT_FALSE(dumpJson(info.toJson()).has_value());
}

TEST(MacWindowJson, ZeroIdAndEmptyTextsAreValid) {
  auto reader = JsonObjectReader::parse(R"({"id":0,"app":"","title":"","bundleID":""})");
  ASSERT_TRUE(reader.has_value());
  auto w = MacWindow::fromJson(*reader);
  ASSERT_TRUE(w.has_value());
  // A default MacWindow has id 0 and empty texts, so zero and empty must not be taken for missing
  // keys.
  EXPECT_EQ(*w, MacWindow{});
}

TEST(PayloadRecords, EqualityAndHashingCoverEveryValue) {
  const MacWindow w{5, "Finder", "Downloads", "com.apple.finder"};
  // The two windows differ only in title, so equality has to look at it for both to stay in the
  // set.
  std::unordered_set<MacWindow> windows = {w, MacWindow{5, "Finder", "Desktop", "com.apple.finder"}};
  EXPECT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows.count(w), 1u);

  const DisplayInfo d{"a", "A", 1, 2, 3, 4, 5, 6, true};
  DisplayInfo moved = d;
  // Every number in d is positive, so -4 is sure to differ from the old value.
  moved.y = -4;
  std::unordered_set<DisplayInfo> displays = {d, moved, d};
  // The second d is a duplicate and adds nothing, leaving d and moved.
  EXPECT_EQ(displays.size(), 2u);

  // Doubles compare by IEEE-754 equality, so a record holding NaN equals not even itself.
  ClientStats nan{1, 2, 3, std::nan("")};
  EXPECT_FALSE(nan == nan);
  // Positive and negative zero are equal under the same rule, although their bits differ.
  EXPECT_EQ((ClientStats{1, 2, 3, 0.0}), (ClientStats{1, 2, 3, -0.0}));
}

}  // namespace
}  // namespace qs
