// gtest first: Xlib, which the header under test brings in, defines None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/linux/xfixes_cursor_monitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>
#include <png.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/platform/linux/x11_test_screen.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

struct Shape {
  Bytes png;
  CursorMonitor::Point hotSpot;
  CursorMonitor::Size size;
};

// Straight RGBA pixels of a PNG.
std::vector<std::uint8_t> decode(const Bytes& png, int* width, int* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return pixels;
}

class CursorMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(screen.problem(), "");
    monitor.setOnShape([this](const Bytes& png, CursorMonitor::Point hot, CursorMonitor::Size size) {
      std::lock_guard guard(mutex);
      shapes.push_back({png, hot, size});
    });
  }

  // An ARGB cursor from straight RGBA pixels (premultiplied for Render).
  Cursor makeCursor(int w, int h, const std::vector<std::uint8_t>& rgba, int hotX, int hotY) {
    Display* d = screen.client();
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(w * h));
    for (std::size_t i = 0; i < argb.size(); ++i) {
      const std::uint32_t a = rgba[i * 4 + 3];
      auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      argb[i] = a << 24 | pre(rgba[i * 4]) << 16 | pre(rgba[i * 4 + 1]) << 8 | pre(rgba[i * 4 + 2]);
    }
    XImage* image = XCreateImage(d, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(argb.data()),
                                 static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    Pixmap pixmap = XCreatePixmap(d, DefaultRootWindow(d), static_cast<unsigned>(w), static_cast<unsigned>(h), 32);
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(d, gc);
    Picture picture = XRenderCreatePicture(d, pixmap, XRenderFindStandardFormat(d, PictStandardARGB32), 0, nullptr);
    Cursor cursor = XRenderCreateCursor(d, picture, static_cast<unsigned>(hotX), static_cast<unsigned>(hotY));
    XRenderFreePicture(d, picture);
    XFreePixmap(d, pixmap);
    return cursor;
  }

  Window windowWith(Cursor cursor, int x) {
    Display* d = screen.client();
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, 0, 200, 200, 0, 0, 0);
    XDefineCursor(d, w, cursor);
    XMapWindow(d, w);
    XSync(d, False);
    return w;
  }

  void warp(int x, int y) {
    XWarpPointer(screen.client(), None, DefaultRootWindow(screen.client()), 0, 0, 0, 0, x, y);
    XSync(screen.client(), False);
  }

  // How many shapes arrived once `expected` did (or `patience` passed), after a further quiet 300 ms
  // in which any shape beyond it would show up. A slow (sanitized, loaded) machine only waits longer.
  // Checks that nothing arrives pass a shorter patience.
  std::size_t shapeCount(std::size_t expected, std::chrono::milliseconds patience = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard guard(mutex);
        if (shapes.size() >= expected) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard guard(mutex);
    return shapes.size();
  }

  X11TestScreen screen;
  // Declared before the pool, so they outlive every callback the pool's thread may still run.
  std::mutex mutex;
  std::vector<Shape> shapes;
  ExecutorPool pool{1};
  std::shared_ptr<AsioExecutor> executor = pool.makeExecutor();
  XFixesCursorMonitor monitor{executor->strand(), screen.name()};
};

TEST_F(CursorMonitorTest, EachNewShapeOnceWithItsHotSpot) {
  // 8×6: opaque colours and half-transparent white, which survive premultiplication exactly.
  const int w = 8, h = 6;
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < w * h; ++i) {
    const bool half = i % 3 == 0;
    rgba.insert(rgba.end(), {std::uint8_t(half ? 255 : i * 5), std::uint8_t(half ? 255 : 200 - i),
                             std::uint8_t(half ? 255 : i), std::uint8_t(half ? 128 : 255)});
  }
  const Window a = windowWith(makeCursor(w, h, rgba, 5, 3), 100);
  const Window b = windowWith(makeCursor(w, h, rgba, 6, 3), 400);
  (void)a;
  (void)b;
  warp(10, 10);
  monitor.start();
  const std::size_t atStart = shapeCount(1);
  ASSERT_GE(atStart, 1u);  // the current (root) cursor at once
  warp(150, 50);
  ASSERT_EQ(shapeCount(atStart + 1), atStart + 1);
  warp(160, 80);  // within the same window: no new shape
  EXPECT_EQ(shapeCount(atStart + 2, 1s), atStart + 1);
  warp(450, 50);
  ASSERT_EQ(shapeCount(atStart + 2), atStart + 2);
  {
    std::lock_guard guard(mutex);
    const Shape& first = shapes[atStart];
    const Shape& second = shapes[atStart + 1];
    EXPECT_EQ(first.hotSpot, (CursorMonitor::Point{5, 3}));
    EXPECT_EQ(second.hotSpot, (CursorMonitor::Point{6, 3}));
    EXPECT_EQ(first.size, (CursorMonitor::Size{8, 6}));
    int dw = 0, dh = 0;
    EXPECT_EQ(decode(first.png, &dw, &dh), rgba);
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
  }
  monitor.stop();
  warp(150, 50);
  EXPECT_EQ(shapeCount(atStart + 3, 1s), atStart + 2);  // stopped: nothing
  monitor.start();
  ASSERT_EQ(shapeCount(atStart + 3), atStart + 3);  // the current shape again
  std::lock_guard guard(mutex);
  EXPECT_EQ(shapes.back().hotSpot, (CursorMonitor::Point{5, 3}));
}

TEST_F(CursorMonitorTest, AShapeTooLargeAsPngIsNotHandedOn) {
  const int side = 600;
  std::mt19937 random(7);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side * side * 4));
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(random());
  windowWith(makeCursor(side, side, rgba, 1, 1), 100);
  warp(10, 10);
  monitor.start();
  const std::size_t atStart = shapeCount(1);
  warp(150, 50);
  EXPECT_EQ(shapeCount(atStart + 1, 1s), atStart);
  warp(20, 20);  // back to a small shape: handed on
  EXPECT_EQ(shapeCount(atStart + 1), atStart + 1);
}

TEST_F(CursorMonitorTest, LocationIsThePointer) {
  warp(1234, 567);
  EXPECT_EQ(monitor.location(), (CursorMonitor::Point{1234, 567}));
}

TEST(CursorPng, UnpremultipliesAndRejectsBadSizes) {
  CursorImage image{2, 1, 0, 0, {0x80800000u, 0x00000000u}};  // half-transparent red, premultiplied
  auto png = cursorPng(image);
  ASSERT_TRUE(png);
  int w = 0, h = 0;
  EXPECT_EQ(decode(*png, &w, &h), (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 0, 0, 0}));
  EXPECT_FALSE(cursorPng(CursorImage{2, 2, 0, 0, {1, 2, 3}}));
  EXPECT_FALSE(cursorPng(CursorImage{0, 0, 0, 0, {}}));
}

}  // namespace
}  // namespace qs
