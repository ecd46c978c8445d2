#pragma once
// Capture of one display: its pictures, uncompressed, and when asked the computer's sound. One
// capturer serves one stream start; a stopped capturer is never started again.
//
// Pictures are PixelBuffers in BGR0 order (4 bytes a pixel: blue, green, red, and a fourth byte whose
// value is undefined), handed on without copying: the buffer stays the capturer's until the last
// reference to it is dropped, so a holder (the encoder keeps its last picture) delays its reuse.
//
// Callbacks are set before start() and not changed afterwards. onVideo and onAudio run on the
// capturer's own threads. stop() returns at once: no callback starts after it, and it waits only for
// a running onAudio; an onVideo under way (the picture's encode) may finish after it, so the
// receiver drops what comes of a stopped capture. onStopped reports a capture that ended by itself
// (display gone or changed, connection lost), once, and never after stop().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/wire/stream_enums.h"

namespace qs {

struct PixelBuffer {
  static constexpr int bytesPerPixel = 4;
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  const std::uint8_t* data = nullptr;
  // Keeps the memory behind data alive (and out of the capturer's pool) while the buffer is held.
  std::shared_ptr<const void> owner;
};

// The settings of one capture attempt, in the order a stream start sets them.
struct CaptureConfiguration {
  enum class PixelFormat {
    yuv420Video8,   // "420v": 8-bit 4:2:0, video range
    yuv420Video10,  // "x420": 10-bit 4:2:0, video range
  };
  enum class ColorSpace { sRGB, displayP3 };
  enum class ColorMatrix { itu709, itu601 };

  int width = 0;
  int height = 0;
  bool scalesToFit = false;
  // The shortest interval between two pictures is 1 / frameRate seconds.
  int frameRate = 60;
  int queueDepth = 4;
  PixelFormat pixelFormat = PixelFormat::yuv420Video8;
  ColorSpace colorSpace = ColorSpace::sRGB;
  ColorMatrix colorMatrix = ColorMatrix::itu709;
  bool showsCursor = false;
  bool capturesAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
  bool excludesCurrentProcessAudio = true;

  friend bool operator==(const CaptureConfiguration&, const CaptureConfiguration&) = default;
};

struct CaptureError {
  static constexpr std::string_view domain = "Quillspan";
  // The display is not (or no longer) available for capture.
  static constexpr int displayNotAvailable = 1;
  // This program's windows cannot be taken out of the picture.
  static constexpr int cannotExclude = 2;
  // The capture facility itself failed (no X server, unsupported visual, shared memory refused…).
  static constexpr int captureFailed = 3;
  // One capturer serves one start: a second start, or one after stop(), fails (captureFailed) with these.
  static constexpr std::string_view alreadyStartedText = "the capturer was already started";
  static constexpr std::string_view stoppedText = "the capture was stopped";

  int code = captureFailed;
  std::string description;
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// "Display <id> not available for capture".
std::string displayNotAvailableText(std::uint32_t displayID);

class Capturer {
 public:
  // The picture, its presentation time and its capture time, both in microseconds of the monotonic
  // clock (kit/base/clock.h monotonicMicros, or the test's clock).
  using OnVideo = std::function<void(std::shared_ptr<const PixelBuffer> picture, std::int64_t ptsMicros,
                                     std::uint64_t captureMicros)>;
  // Interleaved stereo, signed 16-bit little-endian samples, left then right.
  using OnAudio = std::function<void(const Bytes& samples)>;
  using OnStopped = std::function<void(std::optional<CaptureError> error)>;
  // Called exactly once with the outcome of start(), never inside the start() call itself.
  using StartDone = std::function<void(std::optional<CaptureError> error)>;

  virtual ~Capturer() = default;

  virtual void setOnVideo(OnVideo onVideo) = 0;
  virtual void setOnAudio(OnAudio onAudio) = 0;
  virtual void setOnStopped(OnStopped onStopped) = 0;

  // Starts capturing the display with the configuration; `excluding` is whether this program's
  // windows are to be left out at this moment (the flag stored by an earlier setExcluding is not used).
  virtual void start(std::uint32_t displayID, const CaptureConfiguration& configuration, bool excluding,
                     StartDone done) = 0;
  // Leaves this program's windows out of the picture, or no longer; done(true) when the running
  // capture took the change (before a start the flag is only stored and done(true) follows).
  virtual void setExcluding(bool excluding, std::function<void(bool ok)> done) = 0;
  // Stops for good; the capture threads wind down in the background. Any thread, also a callback.
  virtual void stop() = 0;
  // Pictures the capture could not take in time because the last one was still being delivered
  // (encoded) while the screen changed. Any thread.
  virtual std::uint64_t droppedPictures() const = 0;
};

}  // namespace qs
