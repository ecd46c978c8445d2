#pragma once
// The CursorMonitor on XFixes: the server announces every change of the displayed cursor
// (XFixesSelectCursorInput), and each announced image is compared by a hash of its pixels, size and
// hot spot with the last one handed on. Images arrive as premultiplied ARGB; the PNG (libpng) holds
// straight RGBA.
//
// The connection opens at the first start() and is watched on the given strand, where onShape is
// called; stop() deselects the notices and returns only once no callback runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/cursor_monitor.h"
#include "kit/base/asio_executor.h"
#include "platform/linux/x_connection.h"

namespace qs {

// An image as XFixes gives it: one ARGB value per pixel in the low 32 bits, premultiplied.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<std::uint32_t> argb;
};

// Straight-alpha RGBA PNG of the image; absent when it cannot be encoded.
std::optional<Bytes> cursorPng(const CursorImage& image);

class XFixesCursorMonitor final : public CursorMonitor {
 public:
  // Empty display name: $DISPLAY.
  XFixesCursorMonitor(AsioExecutor::Strand strand, std::string displayName = {});
  ~XFixesCursorMonitor() override;

  void setOnShape(OnShape onShape) override;
  void start() override;
  void stop() override;
  std::optional<Point> location() override;

 private:
  void poll();

  AsioExecutor::Strand strand_;
  std::shared_ptr<XConnection> connection_;  // opens at the first start() or location()
  bool watching_ = false;
  int handler_ = 0;
  int xfixesEventBase_ = -1;

  std::mutex mutex_;  // held while polling and handing on, so stop() waits for a callback
  bool running_ = false;
  OnShape onShape_;
  std::optional<std::size_t> lastHash_;
};

}  // namespace qs
