#pragma once
// Turns captured pictures into compressed frames for the stream: real time, no frame reordering,
// keyframes only when asked for (the first picture, requestKeyframe), a re-send of the last picture as
// the keyframe when a request finds the screen still, and one sharper settle frame once the screen
// has been still for a while. Each frame is an EncodedFrame: NAL units with 4-byte big-endian length
// prefixes in nalData, and for a keyframe its parameter sets apart (never inside nalData).
//
// encode() runs on the capturer's thread, requestKeyframe/setBitrate/invalidate on the host queue,
// refine on the session's refine timer; all may be called from any thread. requestKeyframe and
// setBitrate never wait for an encode under way (a new rate applies from the next picture). onFrame
// runs on the thread that encoded the frame; never after invalidate() has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/capturer.h"
#include "kit/wire/encoded_frame.h"
#include "kit/wire/stream_enums.h"

namespace qs {

// What a stream start creates the encoder with: the stream's size and codec, the twelve session
// properties in the order they are applied, then the bit rate.
struct EncoderSettings {
  enum class ProfileLevel { h264High, hevcMain, hevcMain10 };
  enum class EntropyMode { cabac, cavlc };
  enum class ColorPrimaries { itu709, p3D65 };
  enum class TransferFunction { itu709 };
  enum class YCbCrMatrix { itu709 };

  int width = 0;
  int height = 0;
  VideoCodec codec = VideoCodec::h264;

  bool realTime = true;
  bool allowFrameReordering = false;
  int expectedFrameRate = 60;
  int maximumRealTimeFrameRate = 60;
  std::int64_t maxKeyFrameInterval = 1'000'000;           // frames
  std::int64_t maxKeyFrameIntervalDuration = 100'000;     // seconds
  bool prioritizeEncodingSpeedOverQuality = true;
  ProfileLevel profileLevel = ProfileLevel::h264High;
  std::optional<EntropyMode> h264EntropyMode = EntropyMode::cabac;  // H.264 only
  ColorPrimaries colorPrimaries = ColorPrimaries::itu709;
  TransferFunction transferFunction = TransferFunction::itu709;
  YCbCrMatrix yCbCrMatrix = YCbCrMatrix::itu709;

  double bitrateMbps = 30;

  bool tenBit() const { return profileLevel == ProfileLevel::hevcMain10; }
  friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

class VideoEncoder {
 public:
  using OnFrame = std::function<void(EncodedFrame frame)>;

  // Bit rates outside 1 to 200 Mbit/s are clamped; one that is not finite becomes this.
  static constexpr double defaultBitrateMbps = 30;
  static constexpr double minBitrateMbps = 1;
  static constexpr double maxBitrateMbps = 200;
  // A keyframe request finding no new picture this long after it re-sends the last picture.
  static constexpr std::uint64_t keyframeResendDelayMicros = 30'000;
  static constexpr std::uint64_t keyframeResendIdleMicros = 25'000;

  virtual ~VideoEncoder() = default;

  // Opens the codec; an error text when no encoder could be opened (the stream start gives up).
  virtual std::optional<std::string> start(const EncoderSettings& settings) = 0;
  virtual void encode(std::shared_ptr<const PixelBuffer> picture, std::int64_t ptsMicros,
                      std::uint64_t captureMicros) = 0;
  virtual void requestKeyframe() = 0;
  virtual void setBitrate(double mbps) = 0;
  // Sends the settle frame when no picture came for longer than idleMicros and none was sent since.
  virtual void refine(std::uint64_t idleMicros) = 0;
  virtual void invalidate() = 0;
  // How long the last frame took to encode.
  virtual double lastEncodeMillis() const = 0;
  // The bit rate in use, after clamping.
  virtual double bitrateMbps() const = 0;
};

// The clamp of setBitrate: not finite → 30, else 1 to 200.
double clampedBitrateMbps(double mbps);

}  // namespace qs
