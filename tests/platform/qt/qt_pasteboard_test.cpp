/*
 * Runs QtPasteboard against a real X server with xclip as the other clipboard client, so each test
 * sees what a separate program would see. The fixture starts the server and one QGuiApplication
 * per suite, and gives each test a fresh pasteboard and folder. X clipboard contents are served on
 * request by their owner, so the Qt event loop must keep turning while xclip reads from us and
 * while we wait for its changes. The last test joins the pasteboard to the picture converter and a
 * pair of clip channels and sends one picture each way.
 */
#include "platform/qt/qt_pasteboard.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QCoreApplication>
#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kit/crypto/hash.h"
#include "platform/qt/qt_picture_converter.h"
#include "tests/platform/qt/picture_oracles.h"
#include "tests/support/clip_channel_pair.h"
#include "tests/support/png_builder.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace qs {
namespace {

// One X server and one QGuiApplication on it for the whole test program; xclip is the other client.
class QtPasteboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new XvfbDisplay;
    // Without a server app_ stays null; SetUp then fails every test with the display's own error.
    // The two variables below must be set before the application is constructed, because that is
    // when Qt picks its platform plugin and connects.
    if (!display_->running()) return;
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Static because QGuiApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "qt_pasteboard_test";
    static char* argv[] = {name, nullptr};
    app_ = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    // The application goes first, while the server it is connected to still runs. Both deletes
    // accept null, so a failed start is torn down the same way.
    delete app_;
    app_ = nullptr;
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(display_->running()) << display_->error();
    pasteboard_ = std::make_unique<QtPasteboard>();
  }

  // Runs the Qt event loop until `done` holds or 5 s passed.
  static bool spinUntil(const std::function<bool()>& done) {
    // The steady clock keeps the limit at 5 s even if the wall clock is set meanwhile. The
    // condition is tested before the deadline, so one that already holds succeeds without handling
    // any event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  // Turns the event loop for the whole period whatever happens, for tests that must show that
  // nothing changes.
  static void spinFor(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  // Runs xclip while our event loop keeps answering its selection requests; its standard output.
  static Bytes xclip(const std::string& arguments) {
    // The arguments reach the shell as they stand, so one string can carry several options.
    const std::string command = "xclip -selection clipboard " + arguments;
    // Reading the pipe blocks until xclip ends, and xclip may be waiting for this very process to
    // serve the selection. Doing both on one thread would deadlock, so the pipe is read on another
    // one and the Qt events stay here.
    auto result = std::async(std::launch::async, [command] {
      Bytes out;
      FILE* pipe = ::popen(command.c_str(), "r");
      if (pipe == nullptr) return out;
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.insert(out.end(), buffer, buffer + n);
      ::pclose(pipe);
      return out;
    });
    // A wait of zero only asks whether the reader is done, which leaves this thread free to answer
    // requests.
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return result.get();
  }

  // Hands `bytes` to an xclip that keeps serving them as `type` until another client takes over.
  void putWithXclip(const Bytes& bytes, const std::string& type) {
    // Path and type stand between single quotes in the command below, so neither may contain one.
    const std::string path = folder_.path() + "/clip";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Taken before xclip starts; taken later, it could already include the change and the wait
    // would run out.
    const std::uint64_t before = pasteboard_->changeCount();
    // xclip reads the file, then serves it from the background, so system() returns while the
    // selection stays owned.
    ASSERT_EQ(std::system(("xclip -selection clipboard -t '" + type + "' -i '" + path + "'").c_str()), 0);
    ASSERT_TRUE(spinUntil([&] { return pasteboard_->changeCount() != before; })) << "the change was not noticed";
  }

  static XvfbDisplay* display_;
  static QGuiApplication* app_;
  TempFolder folder_;
  std::unique_ptr<QtPasteboard> pasteboard_;
};

XvfbDisplay* QtPasteboardTest::display_ = nullptr;
QGuiApplication* QtPasteboardTest::app_ = nullptr;

// Five by three pixels of four bytes each, so RGBA with full alpha.
const Bytes smallPng = PngBuilder::solid(5, 3, Bytes{1, 2, 3, 255});

TEST_F(QtPasteboardTest, ReadsAPictureAnotherProgramPutThere) {
  putWithXclip(smallPng, "image/png");
  const auto types = pasteboard_->types();
  EXPECT_NE(std::find(types.begin(), types.end(), "image/png"), types.end());
  // Equality of the whole file: the pasteboard passes on the other program's bytes and does not
  // encode them again.
  EXPECT_EQ(pasteboard_->imageData(), smallPng);
  EXPECT_EQ(pasteboard_->text(), std::nullopt);
}

TEST_F(QtPasteboardTest, OurPictureIsServedAsPngAndNotTakenForAChange) {
  // The count returned is the one after our own write. A host comparing later counts with it can
  // tell its own writes from other programs' copies.
  const std::uint64_t count = pasteboard_->setPng(smallPng);
  EXPECT_EQ(pasteboard_->changeCount(), count);
  const Bytes targets = xclip("-t TARGETS -o");
  EXPECT_NE(std::string(targets.begin(), targets.end()).find("image/png"), std::string::npos);
  EXPECT_EQ(xclip("-t image/png -o"), smallPng);
  // Leaves time for a late notification about our own write to arrive; it must not raise the
  // count.
  spinFor(std::chrono::milliseconds(300));
  EXPECT_EQ(pasteboard_->changeCount(), count);
}

TEST_F(QtPasteboardTest, TextTravelsBothWays) {
  // The umlaut and the sharp s take two bytes each in UTF-8, so a wrong encoding on the way would
  // show.
  const std::uint64_t count = pasteboard_->setText("grüße from the device");
  EXPECT_EQ(pasteboard_->changeCount(), count);
  const Bytes read = xclip("-o");
  EXPECT_EQ(std::string(read.begin(), read.end()), "grüße from the device");
  const std::string copied = "copied on the computer";
  putWithXclip(Bytes(copied.begin(), copied.end()), "UTF8_STRING");
  EXPECT_EQ(pasteboard_->text(), copied);
  EXPECT_EQ(pasteboard_->imageData(), std::nullopt);
}

// The host's road for pictures, with the session's steps done inline: a received picture is
// sanitised and written; a clipboard picture is converted and offered.
TEST_F(QtPasteboardTest, PicturesCrossBetweenTheClipboardAndTheDevice) {
  const QtPictureConverter converter;
  ClipChannelPair pair;
  pair.hostSide.onDeliver = [&](const ClipChannelPair::Delivery& delivery) {
    const auto picture = converter.sanitised(delivery.png, delivery.width, delivery.height, nullptr);
    if (picture) pasteboard_->setPng(picture->png);
    pair.host.delivered(delivery.id, picture.has_value());
  };

  // Device to computer: a Display-P3 picture lands as sRGB pixels, as lcms2 converts them.
  const std::string profilePath = folder_.path() + "/p3.icc";
  // The same profile bytes go to transicc and into the picture, so both conversions start from the
  // same colour space.
  const QByteArray profile = QColorSpace(QColorSpace::DisplayP3).iccProfile();
  std::ofstream(profilePath, std::ios::binary).write(profile.constData(), profile.size());
  const auto expected = transicc(profilePath, "200 100 50");
  ASSERT_EQ(expected.size(), 3u) << "transicc did not run";
  PngBuilder p3;
  // Bit depth 8 and colour type 2, which is RGB without alpha. PNG wants iCCP ahead of the image
  // data.
  p3.ihdr(8, 6, 8, 2)
      .chunk("iCCP", iccpChunkData(Bytes(profile.begin(), profile.end())))
      .idat(PngBuilder::solidScanlines(8, 6, Bytes{200, 100, 50}))
      .iend();
  ASSERT_EQ(pair.device.offer(p3.bytes(), 8, 6, pair.now), std::nullopt);
  pair.flush();
  EXPECT_EQ(pair.deviceSide.events.back(), ClipImageChannel::Event{ClipImageChannel::Event::Sent{1}});
  const Bytes landed = xclip("-t image/png -o");
  // Carries the announced 8 by 6, which checkedOutput compares with what libpng finds in the
  // landed file.
  PictureConverter::Picture onClipboard{landed, 8, 6};
  const LibpngImage image = checkedOutput(onClipboard);
  ASSERT_FALSE(image.rows.empty());
  // One step of tolerance for rounding, since two different colour engines did the arithmetic.
  EXPECT_NEAR(image.rows[0][0], expected[0], 1);
  EXPECT_NEAR(image.rows[0][1], expected[1], 1);
  EXPECT_NEAR(image.rows[0][2], expected[2], 1);

  // Computer to device: what xclip put there reaches the device as a PNG libpng decodes.
  const Bytes copied = PngBuilder::solid(9, 4, Bytes{40, 50, 60});
  // xclip takes the selection over from our own picture here, so the count moves and imageData
  // reads the new owner's bytes.
  putWithXclip(copied, "image/png");
  const auto data = pasteboard_->imageData();
  ASSERT_TRUE(data.has_value());
  auto picture = converter.picture(*data, nullptr);
  ASSERT_TRUE(picture.ok());
  ASSERT_EQ(pair.host.offer(picture->png, picture->width, picture->height, pair.now), std::nullopt);
  pair.flush();
  ASSERT_EQ(pair.deviceSide.deliveries.size(), 1u);
  const auto& delivered = pair.deviceSide.deliveries[0];
  const auto decoded = decodeWithLibpng(delivered.png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 9u);
  EXPECT_EQ(decoded->height, 4u);
  EXPECT_EQ(decoded->rows[0][0], 40);
  pair.device.delivered(delivered.id, true);
  pair.flush();
  EXPECT_EQ(pair.hostSide.events.back(), ClipImageChannel::Event{ClipImageChannel::Event::Sent{2}});
}

}  // namespace
}  // namespace qs
