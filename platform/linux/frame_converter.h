#pragma once
// Turns BGR0 screen pictures into an encoder's 4:2:0 frame (NV12, YUV420P, P010 or YUV420P10), with
// BT.709 coefficients from full to limited range, scaled with a bilinear filter when the sizes differ.
//
// A picture of the frame's size going into 8-bit NV12 or YUV420P (the software encoders' and
// VA-API's formats) takes our own vectorised kernel (Bt709Kernel; Debian 12's libyuv converts RGB to
// YUV only with BT.601 coefficients, and libswscale costs several times as much). Scaling and the
// 10-bit formats take libswscale. Either way the frame is cut into row bands that a small pool of
// threads converts at once; the pools are made with the first conversion that needs them and kept
// while pictures and frames keep their sizes and format. Each band reads the source rows its filter
// needs, so the frame is the same as one converted in one piece.
//
// One caller at a time (the encoder calls it under its encode lock).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/platform/capturer.h"
#include "platform/linux/bt709_kernel.h"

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
  // Where an NV12 or YUV420P frame's planes are, for the kernel.
  static Bt709Kernel::Planes kernelPlanes(AVFrame& frame);

 private:
  bool prepare(const PixelBuffer& picture, const AVFrame& frame);
  bool convertWithKernel(const PixelBuffer& picture, AVFrame& frame);
  // Runs band(0 … threads_ − 1) on the caller and the band threads; returns when all are done.
  void runBands(const std::function<void(int band)>& band);
  void bandThread(int band);

  const int threads_;
  SwsContext* context_ = nullptr;
  AVFrame* source_ = nullptr;  // wraps the picture being converted
  // What context_ was made for.
  int sourceWidth_ = 0, sourceHeight_ = 0, frameWidth_ = 0, frameHeight_ = 0, frameFormat_ = -1;

  // The kernel's band threads (threads_ − 1 of them; the caller converts the first band).
  std::mutex bandLock_;
  std::condition_variable bandWake_;
  std::condition_variable bandDone_;
  const std::function<void(int)>* bandWork_ = nullptr;
  std::uint64_t bandRound_ = 0;
  int bandsLeft_ = 0;
  bool closing_ = false;
  std::vector<std::thread> bandThreads_;
};

}  // namespace qs
