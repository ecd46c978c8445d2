/*
 * Turns the server's cursor notices into PNG shapes for one callback. A notice reaches the event
 * handler, which polls: the current image is fetched, compared by hash with the last one, and only
 * a new one is encoded and handed on. One mutex covers the running flag, the callback and the
 * hash, and stays held during the callback. The callback must therefore not call back into
 * start(), stop() or setOnShape(), which take the same mutex.
 */
#include "platform/linux/xfixes_cursor_monitor.h"

#include <X11/extensions/Xfixes.h>
#include <png.h>

#include <functional>
#include <string_view>
#include <utility>

namespace qs {

std::optional<Bytes> cursorPng(const CursorImage& image) {
  // The pixel count has to match the size exactly, because libpng reads width times height pixels
  // from the buffer built here.
  if (image.width <= 0 || image.height <= 0 ||
      image.argb.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    return std::nullopt;
  std::vector<std::uint8_t> rgba(image.argb.size() * 4);
  for (std::size_t i = 0; i < image.argb.size(); ++i) {
    const std::uint32_t p = image.argb[i];
    const std::uint32_t a = p >> 24;
    std::uint32_t c[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
    // Undoes the premultiplication with rounding: alpha 128 and a stored 64 give (64 * 255 + 64) /
    // 128 = 128. A channel larger than its alpha would pass 255 and is clamped; alpha 0 has no
    // colour to recover.
    for (std::uint32_t& v : c) v = a == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + a / 2) / a);
    rgba[i * 4] = static_cast<std::uint8_t>(c[0]);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(c[1]);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(c[2]);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

XFixesCursorMonitor::XFixesCursorMonitor(AsioExecutor::Strand strand, std::string displayName)
    : strand_(std::move(strand)), connection_(XConnection::create(std::move(displayName))) {}

XFixesCursorMonitor::~XFixesCursorMonitor() {
  stop();
  // The handler holds a bare this. Removal takes the mutex that drain() holds while handlers run,
  // so it waits for a running one before the members go away.
  if (handler_ != 0) connection_->removeEventHandler(handler_);
}

void XFixesCursorMonitor::setOnShape(OnShape onShape) {
  const std::lock_guard guard(mutex_);
  onShape_ = std::move(onShape);
}

void XFixesCursorMonitor::start() {
  Display* d = connection_->display();
  if (d == nullptr) return;
  // Done once per object: a later start() keeps the handler and the wait, and only selects the
  // notices again. The handler is added before watch(), so the first drain already finds it.
  if (!watching_) {
    int errorBase = 0;
    if (!XFixesQueryExtension(d, &xfixesEventBase_, &errorBase)) return;
    watching_ = true;
    handler_ = connection_->addEventHandler([this](const XEvent& e) {
      if (e.type == xfixesEventBase_ + XFixesCursorNotify) poll();
    });
    connection_->watch(strand_);
  }
  {
    const std::lock_guard guard(mutex_);
    running_ = true;
    // Forgetting the hash makes a restart hand on the current shape even if it has not changed.
    lastHash_.reset();
  }
  XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
  XFlush(d);
  // The server announces changes only, so the shape already on screen is fetched here.
  poll();
}

void XFixesCursorMonitor::stop() {
  {
    const std::lock_guard guard(mutex_);
    if (!running_) return;
    running_ = false;
  }
  if (Display* d = connection_->display()) {
    XFixesSelectCursorInput(d, DefaultRootWindow(d), 0);
    XFlush(d);
  }
}

std::optional<CursorMonitor::Point> XFixesCursorMonitor::location() {
  Display* d = connection_->display();
  if (d == nullptr) return std::nullopt;
  Window root = None, child = None;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // False means the pointer is on another screen than this root window.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &x, &y, &mask)) return std::nullopt;
  return Point{double(rootX), double(rootY)};
}

void XFixesCursorMonitor::poll() {
  const std::lock_guard guard(mutex_);
  if (!running_) return;
  Display* d = connection_->display();
  if (d == nullptr) return;
  XFixesCursorImage* raw = XFixesGetCursorImage(d);
  if (raw == nullptr) return;
  CursorImage image;
  image.width = raw->width;
  image.height = raw->height;
  image.hotX = raw->xhot;
  image.hotY = raw->yhot;
  image.argb.reserve(static_cast<std::size_t>(raw->width) * raw->height);
  // Xlib widens each 32-bit pixel to unsigned long, sign-extending it.
  for (std::size_t i = 0; i < static_cast<std::size_t>(raw->width) * raw->height; ++i)
    image.argb.push_back(static_cast<std::uint32_t>(raw->pixels[i] & 0xFFFFFFFFul));
  XFree(raw);

  std::string key(reinterpret_cast<const char*>(image.argb.data()), image.argb.size() * 4);
  // Size and hot spot belong to the key: the same pixels as 16x32 and 32x16 are different cursors.
  for (int v : {image.width, image.height, image.hotX, image.hotY}) key.append(reinterpret_cast<const char*>(&v), sizeof v);
  const std::size_t hash = std::hash<std::string_view>{}(key);
  if (lastHash_ == hash) return;
  // Stored before encoding, so an image that fails or is too large is not tried again at each
  // notice.
  lastHash_ = hash;
  auto png = cursorPng(image);
  if (!png || png->size() > maxPngBytes || !onShape_) return;
  onShape_(*png, Point{double(image.hotX), double(image.hotY)}, Size{double(image.width), double(image.height)});
}

}  // namespace qs
