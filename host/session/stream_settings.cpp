/*
 * Turns the numbers a device asks for into values the encoder and the capturer can be created
 * with. The viewport is checked and refused when out of range, while frame rate and bit rate are
 * clamped. The capture size and frame rate then go into both settings builders, which have to
 * agree on picture size, bit depth and colour.
 */
#include "host/session/stream_settings.h"

#include <algorithm>

namespace qs {

bool StreamSettings::viewportValid(const StreamRequest& request) {
  auto inRange = [](std::int64_t v) { return v >= 1 && v <= maxViewport; };
  return inRange(request.viewportPixelWidth) && inRange(request.viewportPixelHeight);
}

int StreamSettings::clampedFrameRate(std::int64_t fps) {
  // Clamps in 64 bits before narrowing: 4294967356 becomes 120 here, while narrowing it first
  // would wrap to 60.
  return static_cast<int>(std::clamp<std::int64_t>(fps, minFrameRate, maxFrameRate));
}

StreamRequest StreamSettings::clamped(StreamRequest request) {
  request.bitrateMbps = clampedBitrateMbps(request.bitrateMbps);
  return request;
}

StreamSettings::Size StreamSettings::physicalCaptureSize(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1) return {};
  // In double, as the device computes it: 4269 × 2400 gives 3838 × 2158, integer arithmetic would not.
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  // The 1.0 keeps small displays from being enlarged: 5120 × 2880 scales by 0.75 to 3840 × 2160,
  // while 1367 × 769 keeps its scale and only loses the odd pixel, giving 1366 × 768.
  const double scale = std::min(static_cast<double>(maxPixels) / std::max(w, h), 1.0);
  auto side = [scale](double v) {
    const auto truncated = static_cast<std::int64_t>(v * scale);
    return static_cast<int>(truncated - truncated % 2);
  };
  return {side(w), side(h)};
}

EncoderSettings StreamSettings::encoderSettings(Size capture, int frameRate, const StreamRequest& request) {
  const bool hevc = request.codec == VideoCodec::hevc;
  EncoderSettings s;
  s.width = capture.width;
  s.height = capture.height;
  s.codec = request.codec;
  s.realTime = true;
  s.allowFrameReordering = false;
  s.expectedFrameRate = frameRate;
  s.maximumRealTimeFrameRate = frameRate;
  // Both limits are set very high so that no regular short key frame interval applies.
  s.maxKeyFrameInterval = 1'000'000;
  s.maxKeyFrameIntervalDuration = 100'000;
  s.prioritizeEncodingSpeedOverQuality = true;
  // Ten bits count only with HEVC; an H.264 request with tenBit set still gets the High profile.
  // captureConfiguration picks its pixel format by the same condition, so change both together.
  s.profileLevel = !hevc                ? EncoderSettings::ProfileLevel::h264High
                   : request.tenBit     ? EncoderSettings::ProfileLevel::hevcMain10
                                        : EncoderSettings::ProfileLevel::hevcMain;
  s.h264EntropyMode = hevc ? std::nullopt : std::optional(EncoderSettings::EntropyMode::cabac);
  s.colorPrimaries = EncoderSettings::ColorPrimaries::p3D65;
  s.transferFunction = EncoderSettings::TransferFunction::itu709;
  s.yCbCrMatrix = EncoderSettings::YCbCrMatrix::itu709;
  s.bitrateMbps = request.bitrateMbps;
  return s;
}

CaptureConfiguration StreamSettings::captureConfiguration(Size capture, int frameRate, const StreamRequest& request) {
  CaptureConfiguration c;
  c.width = capture.width;
  c.height = capture.height;
  c.scalesToFit = false;
  c.frameRate = frameRate;
  c.queueDepth = 4;
  c.pixelFormat = request.codec == VideoCodec::hevc && request.tenBit ? CaptureConfiguration::PixelFormat::yuv420Video10
                                                                      : CaptureConfiguration::PixelFormat::yuv420Video8;
  c.colorSpace = CaptureConfiguration::ColorSpace::displayP3;
  // The same matrix as the encoder's yCbCrMatrix; if they differed, the stream would be labelled
  // with another conversion than the one used.
  c.colorMatrix = CaptureConfiguration::ColorMatrix::itu709;
  c.showsCursor = false;
  c.capturesAudio = request.audio;
  c.sampleRate = 48000;
  c.channelCount = 2;
  c.excludesCurrentProcessAudio = true;
  return c;
}

}  // namespace qs
