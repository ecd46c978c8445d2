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

FrameConverter::FrameConverter(int threads) : threads_(std::max(1, threads)), source_(av_frame_alloc()) {}

FrameConverter::~FrameConverter() {
  sws_freeContext(context_);
  av_frame_free(&source_);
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
  av_frame_unref(source_);
  return converted >= 0;
}

}  // namespace qs
