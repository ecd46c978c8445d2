#pragma once
// The values a stream start derives from the device's request: the bounds it checks, the frame rate
// and bit rate it clamps, the capture size of a physical display, and the settings the encoder and
// the capturer are created with. Pure functions; any thread.

#include <cstdint>

#include "host/platform/capturer.h"
#include "host/platform/video_encoder.h"
#include "kit/wire/stream_request.h"

namespace qs {

struct StreamSettings {
  static constexpr std::int64_t maxViewport = 8192;
  static constexpr int minFrameRate = 30;
  static constexpr int maxFrameRate = 120;
  // The largest dimension of a captured picture and of the stream geometry.
  static constexpr std::int64_t maxPixels = 3840;

  struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };

  // Both viewport dimensions within 1 to 8192.
  static bool viewportValid(const StreamRequest& request);
  // 30 to 120; anything below 30 becomes 30.
  static int clampedFrameRate(std::int64_t fps);
  // The request with its bit rate clamped (not finite: 30; else 1 to 200); the frame rate stays as sent.
  static StreamRequest clamped(StreamRequest request);
  // A display mode of w × h pixels scaled so that its larger side is at most 3840, each side
  // truncated and rounded down to even; 0 × 0 for a size that is not positive.
  static Size physicalCaptureSize(std::int64_t width, std::int64_t height);
  // The encoder's settings for a capture of this size and frame rate; the request's bit rate is used
  // as given (already clamped).
  static EncoderSettings encoderSettings(Size capture, int frameRate, const StreamRequest& request);
  // One capture attempt's configuration.
  static CaptureConfiguration captureConfiguration(Size capture, int frameRate, const StreamRequest& request);
};

}  // namespace qs
