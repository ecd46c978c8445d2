#pragma once
// VideoEncoder on FFmpeg's libavcodec. The encoder is chosen at start: VA-API (h264_vaapi,
// hevc_vaapi) where it opens on a GPU's render node, else NVENC where its driver opens, else the
// software encoders libx264 (H.264) and libx265 (HEVC); every candidate that fails to open writes one
// diagnostic line, and FFmpeg's own warnings and errors go to the diagnostic log too. VA-API takes the
// converted picture through a frames pool of the GPU. All are set up for interaction: no B-frames, no periodic or scene-
// cut keyframes (a keyframe is an IDR only on request), fastest preset with zero latency, CABAC for
// H.264, BT.709 tags and limited range. Pictures are converted from BGR0 (scaled to the stream size)
// by a FrameConverter: BT.709 coefficients from full to limited range, in row bands over a few threads.
//
// The settle frame is sharper where the encoder can change its quality for one frame (libx264: a lower
// CRF); the others send it at normal quality and say so once in the diagnostic log.
//
// Frames leave as the stream wants them: the Annex B output split into units, parameter sets apart,
// 4-byte lengths. setBitrate only notes the new rate (it never waits for an encode); the next picture
// applies it, at once on encoders that can change it while running (libx264, NVENC), and otherwise
// by reopening the encoder for that picture, which is then a keyframe (libx265, VA-API). An encoder
// that does not reopen hands over to the next candidate that opens.
//
// Any thread. onFrame runs on the thread that submitted the picture, with encodeLock held: it must
// not call back into the encoder.
//
// A picture is converted and encoded on the thread that hands it over (the capture thread), not on an
// encode thread of its own taking the next picture while this one encodes: the picture waiting for
// the encoder raised pipeline_bench's median capture-to-decoded latency by about 9 ms in three of
// four rounds (and its 99th percentile by 35 to 105 ms), for −5 to +30 % frames per second (rounds
// of both in turn, on a busy 8-core machine).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/video_encoder.h"
#include "kit/base/executor.h"

namespace qs {

class FfmpegEncoder final : public VideoEncoder, public std::enable_shared_from_this<FfmpegEncoder> {
 public:
  using Clock = std::function<std::uint64_t()>;
  // The render nodes the VA-API candidates try, in order.
  using RenderNodes = std::function<std::vector<std::string>()>;

  // idle runs the delayed keyframe re-send, a full encode: the process-wide "quillspan.encoder.idle"
  // queue, never the host queue; now must be the clock of the capture times handed to
  // encode (monotonicMicros in production). `candidates` overrides the encoder names tried in order
  // (empty: the standard order for the codec); `renderNodes` overrides where VA-API looks for a GPU
  // (empty: systemRenderNodes).
  static std::shared_ptr<FfmpegEncoder> create(VideoCodec codec, OnFrame onFrame, std::shared_ptr<Executor> idle,
                                               Clock now, std::vector<std::string> candidates = {},
                                               RenderNodes renderNodes = {});
  ~FfmpegEncoder() override;

  std::optional<std::string> start(const EncoderSettings& settings) override;
  void encode(std::shared_ptr<const PixelBuffer> picture, std::int64_t ptsMicros,
              std::uint64_t captureMicros) override;
  void requestKeyframe() override;
  void setBitrate(double mbps) override;
  void refine(std::uint64_t idleMicros) override;
  void invalidate() override;
  double lastEncodeMillis() const override;
  double bitrateMbps() const override;

  // The encoder that opened ("libx264", …); empty before start.
  std::string encoderName() const;
  // The standard order of candidates for a codec.
  static std::vector<std::string> standardCandidates(VideoCodec codec);
  // Whether a new bit rate reopens the named encoder rather than being applied while it runs.
  static bool reopensForRate(const std::string& name);
  // The threads libx264 and libx265 encode one picture with, and the picture's conversion uses.
  static int encoderThreads();
  // libx264's own options as a stream opens it (name, value), and the VBV cap every encoder is given
  // for a rate (at most 1.5 times it within a quarter of a second): what a reference run of the
  // same encoder needs for equal settings.
  static std::vector<std::pair<std::string, std::string>> libx264Options();
  struct RateCap {
    std::int64_t maxRate;  // bits per second
    int bufferSize;        // bits
  };
  static RateCap rateCap(double mbps);
  // Every /dev/dri/renderD* node, sorted.
  static std::vector<std::string> systemRenderNodes();

 private:
  struct Codec;
  FfmpegEncoder(VideoCodec codec, OnFrame onFrame, std::shared_ptr<Executor> idle, Clock now,
                std::vector<std::string> candidates, RenderNodes renderNodes);
  // Opens the first candidate from `first` on that opens, logging each failure; the last failure
  // otherwise.
  std::optional<std::string> openFrom(std::size_t first);
  bool open(const std::string& name, std::string& why);
  void submit(const std::shared_ptr<const PixelBuffer>& picture, std::int64_t ptsMicros, std::uint64_t captureMicros);
  void applyRate(double mbps, bool settle);
  // Takes a rate setBitrate asked for into the encoder (encodeLock_ held).
  void applyAskedRate();
  // The settle frame's sharper quality on or off; false when the encoder cannot change it.
  bool setSettleQuality(bool settle);
  void resendIfIdle();
  void scheduleResendCheck(std::uint64_t delayMicros);

  const VideoCodec codec_;
  const OnFrame onFrame_;
  const std::shared_ptr<Executor> idle_;
  const Clock now_;
  std::vector<std::string> candidates_;
  const RenderNodes renderNodes_;

  // The small lock: what the host queue sets without waiting for an encode. May be taken inside
  // encodeLock_, never around it.
  mutable std::mutex lock_;
  bool forceKeyframe_ = true;
  bool resendScheduled_ = false;  // a re-send check is waiting on idle_
  bool open_ = false;             // an encoder is open (between start and invalidate)
  double askedBitrateMbps_ = defaultBitrateMbps;
  bool rateAsked_ = false;  // askedBitrateMbps_ waits for the next picture

  mutable std::mutex encodeLock_;
  std::unique_ptr<Codec> session_;
  EncoderSettings settings_;
  std::shared_ptr<const PixelBuffer> lastBuffer_;
  std::int64_t lastPTS_ = 0;
  std::int64_t lastSentPTS_ = -1;
  std::uint64_t lastSubmitMicros_ = 0;
  bool refined_ = true;
  double bitrateMbps_ = defaultBitrateMbps;  // the rate the open encoder was given
  int refinedFrames_ = 0;
  bool reopenPending_ = false;
  std::atomic<double> lastEncodeMillis_{0};
};

}  // namespace qs
