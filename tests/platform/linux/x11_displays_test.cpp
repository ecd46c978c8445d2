/*
 * Checks how display listings are built from EDID blocks and RandR monitors. The parser tests feed
 * blocks straight to readEdid and use the edid-decode tool as an outside judge of the test block.
 * The fixture tests run on a private X server: its own client changes the EDID or the mode, while
 * X11Displays looks on through a separate connection. A change must therefore have reached the
 * server before the next listing is taken.
 */
#include <gtest/gtest.h>

#include "platform/linux/x11_displays.h"

#include <X11/Xatom.h>

#include <fstream>
#include <future>

#include "platform/linux/edid.h"
#include "tests/platform/linux/edid_test_block.h"
#include "tests/platform/linux/stream_decoder.h"
#include "tests/platform/linux/x11_test_screen.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

TEST(Edid, ReadsIdentityAndNameAsEdidDecodeDoes) {
  const Bytes block = edidBlock(0x01020304, "QS Panel 27");
  TempFolder folder;
  const std::string path = folder.path() + "/edid.bin";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // edid-decode opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), 128);
  const std::string decoded = runCommand("edid-decode '" + path + "' 2>&1");
  ASSERT_NE(decoded.find("Display Product Name: 'QS Panel 27'"), std::string::npos) << decoded;

  const auto info = readEdid(block);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "QS Panel 27");
  // 0x01020304 is laid out as 04 03 02 01, so index 4 is where the serial starts.
  EXPECT_EQ(info->identity[4], 0x04);  // serial, least significant byte first

  EXPECT_EQ(readEdid(edidBlock(1, ""))->name, "");
}

TEST(Edid, RefusesWhatIsNotABaseBlock) {
  Bytes badSum = edidBlock(1, "X");
  // One flipped bit in the last byte, the checksum, keeps the block from summing to 0 modulo 256.
  badSum[127] ^= 1;
  Bytes badHeader = edidBlock(1, "X");
  badHeader[0] = 1;
  Bytes shortBlock = edidBlock(1, "X");
  shortBlock.pop_back();
  for (const Bytes& b : {badSum, badHeader, shortBlock, Bytes{}}) EXPECT_FALSE(readEdid(b));
}

class X11DisplaysTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test uses a null client.
  void SetUp() override { ASSERT_EQ(screen.problem(), ""); }
  void setEdid(const Bytes& block) {
    Display* d = screen.client();
    XRRScreenResources* res = XRRGetScreenResources(d, DefaultRootWindow(d));
    const Atom edid = XInternAtom(d, "EDID", False);
    XRRChangeOutputProperty(d, res->outputs[0], edid, XA_INTEGER, 8, PropModeReplace, block.data(),
                            static_cast<int>(block.size()));
    XRRFreeScreenResources(res);
    // X orders requests only within one connection; without this round trip another connection
    // could still read the old property.
    XSync(d, False);
  }
  X11TestScreen screen;
};

TEST_F(X11DisplaysTest, ListsMonitorsByNameWithoutEdid) {
  X11Displays displays(XConnection::create(screen.name()));
  const auto listing = displays.listing();
  // Left, right and the server's own monitor that spans both.
  ASSERT_EQ(listing.list.size(), 3u);
  // No primary: the first at (0,0) is main and listed first.
  EXPECT_TRUE(listing.list[0].main);
  EXPECT_EQ(listing.list[0].x, 0);
  std::map<std::string, std::uint32_t> expected = {
      {"display-screen", screen.screen}, {"display-left", screen.left}, {"display-right", screen.right}};
  EXPECT_EQ(listing.ids, expected);
  for (const DisplayInfo& d : listing.list) {
    if (d.id == "display-right") {
      EXPECT_EQ(d.x, 1920);
      EXPECT_EQ(d.pixelWidth, 1920);
      EXPECT_EQ(d.name, "right");
    }
  }
}

TEST_F(X11DisplaysTest, EdidGivesAStableUuidAndTheMonitorsName) {
  setEdid(edidBlock(77, "QS Panel"));
  X11Displays displays(XConnection::create(screen.name()));
  const auto first = displays.listing();
  const auto it = std::find_if(first.list.begin(), first.list.end(), [](const DisplayInfo& d) { return d.name == "QS Panel"; });
  ASSERT_NE(it, first.list.end());
  EXPECT_EQ(it->id.size(), 36u);
  EXPECT_EQ(it->id[8], '-');
  // Equal to its upper-case copy only if the id holds no lower-case letter.
  EXPECT_EQ(it->id, [&] { std::string u = it->id; for (char& c : u) c = static_cast<char>(std::toupper(c)); return u; }());
  EXPECT_EQ(first.ids.at(it->id), screen.screen);
  // The same monitor gives the same id; a twin with another serial does not.
  EXPECT_EQ(X11Displays(XConnection::create(screen.name())).listing(), first);
  // Only the serial differs, and the same X11Displays object must pick it up without watch().
  setEdid(edidBlock(78, "QS Panel"));
  const auto twin = displays.listing();
  EXPECT_EQ(std::count_if(twin.list.begin(), twin.list.end(), [&](const DisplayInfo& d) { return d.id == it->id; }), 0);
}

TEST_F(X11DisplaysTest, ANewModeIsAnnounced) {
  ExecutorPool pool(1);
  X11Displays displays(XConnection::create(screen.name()));
  std::promise<void> changed;
  std::once_flag once;
  // One mode change can bring several notifications, and a second set_value would throw.
  displays.setOnChange([&] { std::call_once(once, [&] { changed.set_value(); }); });
  ASSERT_TRUE(displays.watch(pool.makeExecutor()->strand()));
  screen.switchMode(1920, 1200);
  EXPECT_EQ(changed.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

}  // namespace
}  // namespace qs
