#include "platform/linux/ffmpeg_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kit/base/diagnostic_log.h"
#include "platform/linux/annex_b.h"
#include "platform/linux/frame_converter.h"
#include "platform/linux/usable_cpus.h"

namespace qs {

namespace {

constexpr std::string_view settleUncappedLine =
    "Quillspan encoder: MaxAllowedFrameQP not supported; settle frame sent at normal quality";
// The settle frame may spend this much within a second.
constexpr std::int64_t settleBytesPerSecond = 25'000'000;
// libx264 targets a quality rather than a rate; its CRF is on the quantiser's scale, so the settle
// frame's quantiser cap of 14 becomes a CRF of 14 for that one frame.
constexpr double streamCrf = 23;
constexpr double settleCrf = 14;

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// FFmpeg's own messages (the x264 and x265 wrappers' too) belong in the diagnostic log beside ours, not
// on a terminal nobody reads; warnings and worse only.
void forwardFfmpegLog(void* context, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int printPrefix = 1;
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &printPrefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  diagnosticLog("ffmpeg: " + std::string(text));
}

void installFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(forwardFfmpegLog); });
}

bool isVaapi(const std::string& name) { return name.ends_with("_vaapi"); }

// A frames pool on the first render node whose VA-API device opens; null with the reasons otherwise.
AVBufferRef* openVaapiFrames(const std::vector<std::string>& nodes, int width, int height, AVPixelFormat softwareFormat,
                             std::string& why) {
  if (nodes.empty()) {
    why = "no GPU render node";
    return nullptr;
  }
  for (const std::string& node : nodes) {
    if (!why.empty()) why += "; ";
    AVBufferRef* device = nullptr;
    const int created = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
    if (created < 0) {
      why.append("no VA-API device on ").append(node).append(" (").append(avError(created)).append(")");
      continue;
    }
    AVBufferRef* frames = av_hwframe_ctx_alloc(device);
    av_buffer_unref(&device);  // the pool holds its own reference
    if (frames == nullptr) {
      why += "out of memory";
      return nullptr;
    }
    auto* pool = reinterpret_cast<AVHWFramesContext*>(frames->data);
    pool->format = AV_PIX_FMT_VAAPI;
    pool->sw_format = softwareFormat;
    pool->width = width;
    pool->height = height;
    pool->initial_pool_size = 0;  // grows as the encoder holds surfaces
    const int initialised = av_hwframe_ctx_init(frames);
    if (initialised < 0) {
      av_buffer_unref(&frames);
      why.append("no VA-API surfaces on ").append(node).append(" (").append(avError(initialised)).append(")");
      continue;
    }
    why.clear();
    return frames;
  }
  return nullptr;
}

}  // namespace

struct FfmpegEncoder::Codec {
  std::string name;
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::unique_ptr<FrameConverter> converter;
  AVBufferRef* hardwareFrames = nullptr;  // VA-API: the GPU's pool the converted picture is copied into
  AVFrame* hardwareFrame = nullptr;
  std::deque<std::pair<std::int64_t, std::uint64_t>> captureTimes;  // pts → capture time

  ~Codec() {
    av_frame_free(&hardwareFrame);
    av_buffer_unref(&hardwareFrames);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

bool FfmpegEncoder::reopensForRate(const std::string& name) {
  return name != "libx264" && name.find("nvenc") == std::string::npos;
}

// Measured with capture_encode_bench (1080p, screen changing all the time, on a machine busy with
// other work), frames per second against ffmpeg given the same count, on 8 cores and on 2 (taskset):
// 2 threads 1.00 and 1.00, 4 threads 1.25 and 1.12, 8 threads 0.92 and 1.20, x264's own count (one
// a core) 0.99 and 0.84. Past 4 the slice threads' wake-ups cost more than the slices save on a
// 1080p frame, and on 2 cores 4 slices did no worse than 2; one core gains nothing from threads.
// Cores are those the process may use (its affinity mask and cgroup quota), not the machine's.
int FfmpegEncoder::encoderThreads() { return UsableCpus::count() > 1 ? 4 : 1; }

std::vector<std::pair<std::string, std::string>> FfmpegEncoder::libx264Options() {
  return {
      {"preset", "ultrafast"},
      {"tune", "zerolatency"},
      {"profile", "high"},
      {"forced-idr", "1"},
      // ultrafast turns CABAC off; it costs little and saves a tenth of the bits.
      {"x264-params", "keyint=infinite:scenecut=0:cabac=1:sliced-threads=1:rc-lookahead=0:sync-lookahead=0"},
      // x264 takes a new average rate while running only slowly (its rate history does not decay), but
      // a new VBV cap at once: quality-targeted with the cap carrying the rate.
      {"crf", std::to_string(static_cast<int>(streamCrf))},
  };
}

FfmpegEncoder::RateCap FfmpegEncoder::rateCap(double mbps) {
  const auto bits = static_cast<std::int64_t>(mbps * 1'000'000);
  return {bits * 3 / 2, static_cast<int>(std::min<std::int64_t>(INT_MAX, bits * 3 / 2 / 4))};
}

std::vector<std::string> FfmpegEncoder::standardCandidates(VideoCodec codec) {
  if (codec == VideoCodec::h264) return {"h264_vaapi", "h264_nvenc", "libx264"};
  return {"hevc_vaapi", "hevc_nvenc", "libx265"};
}

std::vector<std::string> FfmpegEncoder::systemRenderNodes() {
  std::vector<std::string> nodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) nodes.push_back(entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::shared_ptr<FfmpegEncoder> FfmpegEncoder::create(VideoCodec codec, OnFrame onFrame, std::shared_ptr<Executor> idle,
                                                     Clock now, std::vector<std::string> candidates,
                                                     RenderNodes renderNodes) {
  installFfmpegLog();
  return std::shared_ptr<FfmpegEncoder>(new FfmpegEncoder(codec, std::move(onFrame), std::move(idle), std::move(now),
                                                          std::move(candidates), std::move(renderNodes)));
}

FfmpegEncoder::FfmpegEncoder(VideoCodec codec, OnFrame onFrame, std::shared_ptr<Executor> idle, Clock now,
                             std::vector<std::string> candidates, RenderNodes renderNodes)
    : codec_(codec),
      onFrame_(std::move(onFrame)),
      idle_(std::move(idle)),
      now_(std::move(now)),
      candidates_(candidates.empty() ? standardCandidates(codec) : std::move(candidates)),
      renderNodes_(renderNodes ? std::move(renderNodes) : RenderNodes(systemRenderNodes)) {}

FfmpegEncoder::~FfmpegEncoder() = default;

std::optional<std::string> FfmpegEncoder::start(const EncoderSettings& settings) {
  const std::lock_guard guard(encodeLock_);
  if (settings.width < 1 || settings.height < 1) return std::string("invalid stream size");
  settings_ = settings;
  bitrateMbps_ = clampedBitrateMbps(settings.bitrateMbps);
  if (auto last = openFrom(0)) return "Could not open a video encoder (" + *last + ")";
  const std::lock_guard flag(lock_);
  open_ = true;
  askedBitrateMbps_ = bitrateMbps_;
  rateAsked_ = false;
  return std::nullopt;
}

std::optional<std::string> FfmpegEncoder::openFrom(std::size_t first) {
  std::string last = "no encoder for the codec";
  for (std::size_t i = first; i < candidates_.size(); ++i) {
    const std::string& name = candidates_[i];
    std::string why;
    if (open(name, why)) return std::nullopt;
    diagnosticLog("encoder " + name + " not opened: " + why);
    last = name + ": " + why;
  }
  return last;
}

bool FfmpegEncoder::open(const std::string& name, std::string& why) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) {
    why = "not available in this FFmpeg";
    return false;
  }
  auto c = std::make_unique<Codec>();
  c->name = name;
  c->context = avcodec_alloc_context3(codec);
  c->frame = av_frame_alloc();
  c->packet = av_packet_alloc();
  if (c->context == nullptr || c->frame == nullptr || c->packet == nullptr) {
    why = "out of memory";
    return false;
  }
  AVCodecContext* ctx = c->context;
  const bool tenBit = codec_ == VideoCodec::hevc && settings_.tenBit();
  ctx->width = settings_.width;
  ctx->height = settings_.height;
  ctx->time_base = AVRational{1, 1'000'000};
  ctx->framerate = AVRational{std::max(1, settings_.expectedFrameRate), 1};
  const AVPixelFormat softwareFormat = name == "libx265" ? (tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P)
                                                         : (tenBit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12);
  ctx->pix_fmt = softwareFormat;
  if (isVaapi(name)) {
    c->hardwareFrames = openVaapiFrames(renderNodes_(), ctx->width, ctx->height, softwareFormat, why);
    c->hardwareFrame = av_frame_alloc();
    if (c->hardwareFrames == nullptr || c->hardwareFrame == nullptr) {
      if (why.empty()) why = "out of memory";
      return false;
    }
    ctx->pix_fmt = AV_PIX_FMT_VAAPI;
    ctx->hw_frames_ctx = av_buffer_ref(c->hardwareFrames);
    if (ctx->hw_frames_ctx == nullptr) {
      why = "out of memory";
      return false;
    }
  }
  // Also over the VA-API wrappers' own defaults (two B-frames, a keyframe every 120 frames).
  ctx->max_b_frames = 0;
  ctx->gop_size = INT_MAX;
  // X11 pictures are sRGB, whose primaries are BT.709's: a stream asked for in Display P3 is tagged
  // BT.709, as tagged P3 a decoder would show it oversaturated.
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;
  // Slices of one frame over a few threads, never frames in flight: each would add a frame of delay.
  ctx->thread_count = encoderThreads();
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->bit_rate = static_cast<std::int64_t>(bitrateMbps_ * 1'000'000);
  const RateCap cap = rateCap(bitrateMbps_);
  ctx->rc_max_rate = cap.maxRate;
  ctx->rc_buffer_size = cap.bufferSize;

  AVDictionary* options = nullptr;
  if (name == "libx264") {
    for (const auto& [option, value] : libx264Options()) av_dict_set(&options, option.c_str(), value.c_str(), 0);
    ctx->bit_rate = 0;
  } else if (name == "libx265") {
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    if (tenBit) av_dict_set(&options, "profile", "main10", 0);
    // One frame at a time, its rows in waves over a pool of encoderThreads.
    const std::string params = "keyint=-1:scenecut=0:open-gop=0:bframes=0:frame-threads=1:pools=" +
                               std::to_string(encoderThreads()) + ":rc-lookahead=0:repeat-headers=1:log-level=error";
    av_dict_set(&options, "x265-params", params.c_str(), 0);
  } else if (isVaapi(name)) {
    // Every keyframe an IDR; one picture in flight.
    av_dict_set(&options, "idr_interval", "0", 0);
    av_dict_set(&options, "async_depth", "1", 0);
    if (codec_ == VideoCodec::h264) {
      av_dict_set(&options, "profile", "high", 0);
      av_dict_set(&options, "coder", "cabac", 0);
    } else {
      av_dict_set(&options, "profile", tenBit ? "main10" : "main", 0);
    }
  } else if (name.find("nvenc") != std::string::npos) {
    av_dict_set(&options, "preset", "p1", 0);
    av_dict_set(&options, "tune", "ull", 0);
    av_dict_set(&options, "zerolatency", "1", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "no-scenecut", "1", 0);
    if (codec_ == VideoCodec::h264) av_dict_set(&options, "coder", "cabac", 0);
    if (tenBit) av_dict_set(&options, "profile", "main10", 0);
  }
  const int status = avcodec_open2(ctx, codec, &options);
  av_dict_free(&options);
  if (status < 0) {
    why = avError(status);
    return false;
  }
  c->frame->format = softwareFormat;
  c->frame->width = ctx->width;
  c->frame->height = ctx->height;
  c->frame->color_primaries = ctx->color_primaries;
  c->frame->color_trc = ctx->color_trc;
  c->frame->colorspace = ctx->colorspace;
  c->frame->color_range = ctx->color_range;
  if (av_frame_get_buffer(c->frame, 0) < 0) {
    why = "no frame buffer";
    return false;
  }
  c->converter = std::make_unique<FrameConverter>(encoderThreads());
  session_ = std::move(c);
  return true;
}

void FfmpegEncoder::encode(std::shared_ptr<const PixelBuffer> picture, std::int64_t ptsMicros,
                           std::uint64_t captureMicros) {
  const std::lock_guard guard(encodeLock_);
  lastBuffer_ = picture;
  lastPTS_ = ptsMicros;
  lastSubmitMicros_ = captureMicros;
  refined_ = false;
  submit(picture, ptsMicros, captureMicros);
}

void FfmpegEncoder::submit(const std::shared_ptr<const PixelBuffer>& picture, std::int64_t ptsMicros,
                           std::uint64_t captureMicros) {
  if (!session_ || !picture || picture->data == nullptr) return;
  applyAskedRate();
  bool keyframe = false;
  {
    const std::lock_guard flag(lock_);
    keyframe = forceKeyframe_;
    forceKeyframe_ = false;
  }
  auto retryKeyframe = [&] {
    if (!keyframe) return;
    const std::lock_guard flag(lock_);
    forceKeyframe_ = true;
  };
  if (reopenPending_) {
    // Encoders that cannot change their rate while running are reopened with it for the next picture,
    // which starts the new encoder and so is a keyframe: the device does not wait for a keyframe
    // request to see the new rate.
    reopenPending_ = false;
    keyframe = true;
    const std::string name = session_->name;
    session_.reset();
    const auto from = std::find(candidates_.begin(), candidates_.end(), name) - candidates_.begin();
    if (auto last = openFrom(static_cast<std::size_t>(from))) {
      diagnosticLog("encoder stopped: no candidate reopened (" + *last + ")");
      const std::lock_guard flag(lock_);
      open_ = false;
      forceKeyframe_ = true;
      return;
    }
  }
  Codec& c = *session_;

  if (av_frame_make_writable(c.frame) < 0 || !c.converter->convert(*picture, *c.frame)) {
    retryKeyframe();
    return;
  }

  AVFrame* input = c.frame;
  if (c.hardwareFrames != nullptr) {
    av_frame_unref(c.hardwareFrame);
    if (av_hwframe_get_buffer(c.hardwareFrames, c.hardwareFrame, 0) < 0 ||
        av_hwframe_transfer_data(c.hardwareFrame, c.frame, 0) < 0) {
      retryKeyframe();
      return;
    }
    input = c.hardwareFrame;
  }
  // Encoders refuse a presentation time that does not grow.
  const std::int64_t pts = std::max(ptsMicros, lastSentPTS_ + 1);
  input->pts = pts;
  input->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const std::uint64_t submitted = now_();
  const int sent = avcodec_send_frame(c.context, input);
  if (sent < 0) {
    retryKeyframe();
    return;
  }
  lastSentPTS_ = pts;
  c.captureTimes.emplace_back(pts, captureMicros);
  if (c.captureTimes.size() > 64) c.captureTimes.pop_front();

  for (;;) {
    const int received = avcodec_receive_packet(c.context, c.packet);
    if (received < 0) break;  // EAGAIN: the encoder wants the next picture
    lastEncodeMillis_ = static_cast<double>(now_() - submitted) / 1000.0;
    std::uint64_t frameCapture = captureMicros;
    for (const auto& [p, t] : c.captureTimes) {
      if (p == c.packet->pts) frameCapture = t;
    }
    const bool key = (c.packet->flags & AV_PKT_FLAG_KEY) != 0;
    auto frame = encodedFrameFromAnnexB(ByteView(c.packet->data, static_cast<std::size_t>(c.packet->size)), codec_,
                                        key, frameCapture);
    av_packet_unref(c.packet);
    if (!frame) {
      // A keyframe without its IDR or parameter sets cannot start a decoder: ask again.
      if (key) {
        const std::lock_guard flag(lock_);
        forceKeyframe_ = true;
      }
      continue;
    }
    onFrame_(std::move(*frame));
  }
}

void FfmpegEncoder::requestKeyframe() {
  {
    const std::lock_guard flag(lock_);
    forceKeyframe_ = true;
  }
  // One re-send check per pending keyframe: a flood of requests on a still screen (a hello per
  // datagram) costs one encode, not one each.
  scheduleResendCheck(keyframeResendDelayMicros);
}

void FfmpegEncoder::scheduleResendCheck(std::uint64_t delayMicros) {
  {
    const std::lock_guard flag(lock_);
    if (resendScheduled_ || !idle_) return;
    resendScheduled_ = true;
  }
  idle_->postAfter(std::chrono::microseconds(delayMicros), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resendIfIdle();
  });
}

void FfmpegEncoder::resendIfIdle() {
  const std::lock_guard guard(encodeLock_);
  bool pending = false;
  {
    const std::lock_guard flag(lock_);
    pending = forceKeyframe_;
    resendScheduled_ = false;
  }
  if (!pending || !session_ || !lastBuffer_) return;
  const std::uint64_t now = now_();
  const std::uint64_t still = now - lastSubmitMicros_;
  if (still <= keyframeResendIdleMicros) {
    // A request that came after the last picture, with the check already waiting: the check finds
    // that picture too young to call the screen still. Look again once it is old enough, as no later
    // picture may ever come to carry the keyframe.
    scheduleResendCheck(keyframeResendIdleMicros - still + 1);
    return;
  }
  lastPTS_ += 1000;
  submit(lastBuffer_, lastPTS_, now);
}

void FfmpegEncoder::applyRate(double mbps, bool settle) {
  if (!session_) return;
  AVCodecContext* ctx = session_->context;
  const auto bits = static_cast<std::int64_t>(mbps * 1'000'000);
  if (reopensForRate(session_->name)) {
    // A rate changed and changed back before the next picture needs no reopen.
    if (!settle) reopenPending_ = ctx->bit_rate != bits;
    return;
  }
  if (session_->name != "libx264") ctx->bit_rate = bits;
  if (settle) {
    ctx->rc_max_rate = settleBytesPerSecond * 8;
    ctx->rc_buffer_size = static_cast<int>(settleBytesPerSecond * 8);
  } else {
    const RateCap cap = rateCap(mbps);
    ctx->rc_max_rate = cap.maxRate;
    ctx->rc_buffer_size = cap.bufferSize;
  }
}

void FfmpegEncoder::setBitrate(double mbps) {
  // Only asked for here: the encoder's context belongs to the encode under way, and the host queue
  // that steps the rate must not wait for it. The next picture (or settle frame) applies it.
  const std::lock_guard flag(lock_);
  if (!open_) return;
  askedBitrateMbps_ = clampedBitrateMbps(mbps);
  rateAsked_ = true;
}

void FfmpegEncoder::applyAskedRate() {
  {
    const std::lock_guard flag(lock_);
    if (!rateAsked_) return;
    rateAsked_ = false;
    bitrateMbps_ = askedBitrateMbps_;
  }
  applyRate(bitrateMbps_, false);
}

void FfmpegEncoder::refine(std::uint64_t idleMicros) {
  const std::lock_guard guard(encodeLock_);
  const std::uint64_t now = now_();
  if (!session_ || !lastBuffer_ || refined_ || now - lastSubmitMicros_ <= idleMicros) return;
  refined_ = true;
  applyAskedRate();
  applyRate(bitrateMbps_, true);
  const bool capped = setSettleQuality(true);
  lastPTS_ += 1000;
  submit(lastBuffer_, lastPTS_, now);
  if (capped) {
    setSettleQuality(false);
    ++refinedFrames_;
  } else if (refinedFrames_ == 0) {
    refinedFrames_ = -1;
    diagnosticLog(settleUncappedLine);
  }
  applyRate(bitrateMbps_, false);
}

bool FfmpegEncoder::setSettleQuality(bool settle) {
  // libx264 re-reads its CRF before each frame (FFmpeg reconfigures x264 when the option changed);
  // the other encoders here take no per-frame quality while running.
  if (!session_ || session_->name != "libx264") return false;
  return av_opt_set_double(session_->context->priv_data, "crf", settle ? settleCrf : streamCrf, 0) >= 0;
}

void FfmpegEncoder::invalidate() {
  const std::lock_guard guard(encodeLock_);
  session_.reset();
  lastBuffer_.reset();
  const std::lock_guard flag(lock_);
  open_ = false;
}

double FfmpegEncoder::lastEncodeMillis() const { return lastEncodeMillis_.load(); }

double FfmpegEncoder::bitrateMbps() const {
  const std::lock_guard flag(lock_);
  return askedBitrateMbps_;
}

std::string FfmpegEncoder::encoderName() const {
  const std::lock_guard guard(encodeLock_);
  return session_ ? session_->name : std::string();
}

}  // namespace qs
