/*
 * Converts a BGR0 picture into an encoder frame along one of two paths. convert checks the input,
 * then sends a picture of the frame's own size, bound for 8-bit NV12 or YUV420P, through
 * Bt709Kernel in row bands; the rest goes through a swscale context that prepare keeps until a
 * size or the format changes. The kernel path uses this class's band threads, which sleep between
 * pictures and are woken by a round number, while swscale runs threads of its own. bandLock_
 * guards the round, the count and the closing flag, but not the context or source_, hence one
 * caller at a time.
 */
#include "platform/linux/frame_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace qs {

namespace {

// The picture stays its holder's: the frame that wraps it only borrows the memory for one conversion.
void keepPicture(void*, std::uint8_t*) {}

}  // namespace

// A failed frame allocation is not reported here; convert tests source_ and returns false.
FrameConverter::FrameConverter(int threads) : threads_(std::max(1, threads)), source_(av_frame_alloc()) {}

FrameConverter::~FrameConverter() {
  {
    // Set under the lock, so a band thread that has just tested its condition and is about to
    // sleep cannot miss the wake-up.
    const std::lock_guard guard(bandLock_);
    closing_ = true;
  }
  bandWake_.notify_all();
  // The threads use the lock and condition variables of this object, so they must have ended
  // before its members are destroyed.
  for (std::thread& t : bandThreads_) t.join();
  sws_freeContext(context_);
  av_frame_free(&source_);
}

void FrameConverter::bandThread(int band) {
  // Matches bandRound_ before its first increase. A thread started by the first runBands therefore
  // finds round 1 and works at once, even if it came too late for the notification.
  std::uint64_t seen = 0;
  std::unique_lock guard(bandLock_);
  for (;;) {
    bandWake_.wait(guard, [&] { return closing_ || bandRound_ != seen; });
    if (closing_) return;
    seen = bandRound_;
    const std::function<void(int)>* work = bandWork_;
    guard.unlock();
    (*work)(band);
    guard.lock();
    if (--bandsLeft_ == 0) bandDone_.notify_all();
  }
}

void FrameConverter::runBands(const std::function<void(int band)>& band) {
  if (threads_ == 1) {
    band(0);
    return;
  }
  {
    const std::lock_guard guard(bandLock_);
    if (bandThreads_.empty()) {
      for (int b = 1; b < threads_; ++b) bandThreads_.emplace_back([this, b] { bandThread(b); });
    }
    // The pointer refers to the caller's function, which stays alive because runBands returns only
    // after bandsLeft_ has reached 0. That wait also keeps a new round from starting before each
    // thread has finished the last one.
    bandWork_ = &band;
    bandsLeft_ = threads_ - 1;
    ++bandRound_;
  }
  bandWake_.notify_all();
  band(0);
  std::unique_lock guard(bandLock_);
  bandDone_.wait(guard, [&] { return bandsLeft_ == 0; });
  bandWork_ = nullptr;
}

Bt709Kernel::Planes FrameConverter::kernelPlanes(AVFrame& frame) {
  Bt709Kernel::Planes planes;
  planes.interleaved = frame.format == AV_PIX_FMT_NV12;
  planes.y = frame.data[0];
  planes.yStride = frame.linesize[0];
  planes.u = frame.data[1];
  planes.uStride = frame.linesize[1];
  planes.v = frame.data[2];
  planes.vStride = frame.linesize[2];
  return planes;
}

bool FrameConverter::convertWithKernel(const PixelBuffer& picture, AVFrame& frame) {
  const Bt709Kernel::Planes planes = kernelPlanes(frame);
  if (planes.y == nullptr || planes.u == nullptr || (!planes.interleaved && planes.v == nullptr)) return false;
  const int rows = Bt709Kernel::chromaRows(picture.height);
  const Bt709Kernel::Level level = Bt709Kernel::best();
  // Bands are counted in chroma rows, so none splits the luma rows that share one. Multiplying
  // before dividing makes neighbours meet exactly: 10 rows over 4 threads give 0–2, 2–5, 5–7 and
  // 7–10.
  runBands([&](int band) {
    Bt709Kernel::convert(picture, planes, rows * band / threads_, rows * (band + 1) / threads_, level);
  });
  return true;
}

bool FrameConverter::prepare(const PixelBuffer& picture, const AVFrame& frame) {
  if (context_ != nullptr && sourceWidth_ == picture.width && sourceHeight_ == picture.height &&
      frameWidth_ == frame.width && frameHeight_ == frame.height && frameFormat_ == frame.format)
    return true;
  sws_freeContext(context_);
  context_ = sws_alloc_context();
  if (context_ == nullptr) return false;
  const bool set = av_opt_set_int(context_, "srcw", picture.width, 0) >= 0 &&
                   av_opt_set_int(context_, "srch", picture.height, 0) >= 0 &&
                   av_opt_set_int(context_, "src_format", AV_PIX_FMT_BGR0, 0) >= 0 &&
                   av_opt_set_int(context_, "dstw", frame.width, 0) >= 0 &&
                   av_opt_set_int(context_, "dsth", frame.height, 0) >= 0 &&
                   av_opt_set_int(context_, "dst_format", frame.format, 0) >= 0 &&
                   av_opt_set_int(context_, "sws_flags", SWS_BILINEAR, 0) >= 0 &&
                   av_opt_set_int(context_, "threads", threads_, 0) >= 0;
  // Options count only if set before the init. On failure context_ goes back to null, so the next
  // call tries again whatever sizes are remembered.
  if (!set || sws_init_context(context_, nullptr, nullptr) < 0) {
    sws_freeContext(context_);
    context_ = nullptr;
    return false;
  }
  // Screen pixels are full-range sRGB; the stream is BT.709, limited range (swscale's default is
  // BT.601).
  sws_setColorspaceDetails(context_, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  sourceWidth_ = picture.width;
  sourceHeight_ = picture.height;
  frameWidth_ = frame.width;
  frameHeight_ = frame.height;
  frameFormat_ = frame.format;
  return true;
}

bool FrameConverter::convert(const PixelBuffer& picture, AVFrame& frame) {
  if (source_ == nullptr || picture.data == nullptr || picture.width < 1 || picture.height < 1 ||
      picture.bytesPerRow < static_cast<std::size_t>(picture.width) * PixelBuffer::bytesPerPixel || frame.width < 1 ||
      frame.height < 1)
    return false;
  if (picture.width == frame.width && picture.height == frame.height &&
      (frame.format == AV_PIX_FMT_NV12 || frame.format == AV_PIX_FMT_YUV420P)) {
    return convertWithKernel(picture, frame);
  }
  if (!prepare(picture, frame)) return false;
  // A frame without a buffer of its own would be copied whole before the conversion.
  const std::size_t size = picture.bytesPerRow * static_cast<std::size_t>(picture.height);
  source_->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(picture.data), size, keepPicture, nullptr,
                                     AV_BUFFER_FLAG_READONLY);
  if (source_->buf[0] == nullptr) return false;
  source_->data[0] = const_cast<std::uint8_t*>(picture.data);
  source_->linesize[0] = static_cast<int>(picture.bytesPerRow);
  source_->format = AV_PIX_FMT_BGR0;
  source_->width = picture.width;
  source_->height = picture.height;
  const int converted = sws_scale_frame(context_, &frame, source_);
  // Drops the borrowed buffer through keepPicture, which frees nothing, so source_ keeps no
  // pointer to the picture after the call.
  av_frame_unref(source_);
  return converted >= 0;
}

}  // namespace qs
