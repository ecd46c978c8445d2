#pragma once
// Turns BGR0 screen pictures into an encoder's 4:2:0 frame (NV12, YUV420P, P010 or YUV420P10), with
// BT.709 coefficients from full to limited range, scaled with a bilinear filter when the sizes differ.
//
// libswscale converts, cutting the frame into row bands that a small pool of threads converts at
// once; the pool is made with the conversion and kept while pictures and frames keep their sizes and
// format. Each band reads the source rows its filter needs, so the frame is the same as one converted
// in one piece. (libyuv, faster on one thread, converts RGB to YUV only with BT.601 coefficients; the
// stream is BT.709.)
//
// One caller at a time (the encoder calls it under its encode lock).

#include "host/platform/capturer.h"

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace qs {

class FrameConverter {
 public:
  // threads: how many bands a picture is cut into (at least 1).
  explicit FrameConverter(int threads);
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // Writes the picture into frame (its format, size and planes set, writable); false when the
  // conversion cannot be set up for them. The picture's memory is read in place, never copied.
  bool convert(const PixelBuffer& picture, AVFrame& frame);

 private:
  bool prepare(const PixelBuffer& picture, const AVFrame& frame);

  const int threads_;
  SwsContext* context_ = nullptr;
  AVFrame* source_ = nullptr;  // wraps the picture being converted
  // What context_ was made for.
  int sourceWidth_ = 0, sourceHeight_ = 0, frameWidth_ = 0, frameHeight_ = 0, frameFormat_ = -1;
};

}  // namespace qs
