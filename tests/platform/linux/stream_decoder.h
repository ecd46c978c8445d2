#pragma once
// Test oracle for encoded frames: rebuilds the Annex B stream from EncodedFrames (parameter sets and
// length-prefixed units back to start codes), decodes it with libavcodec, and measures luma PSNR
// against the BGR0 picture that was encoded (converted with the same BT.709 limited-range matrix).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/capturer.h"
#include "kit/wire/encoded_frame.h"
#include "kit/wire/stream_enums.h"

namespace qs {

inline Bytes annexB(const EncodedFrame& frame) {
  Bytes out;
  static const std::uint8_t startCode[4] = {0, 0, 0, 1};
  for (const Bytes& set : frame.parameterSets) {
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), set.begin(), set.end());
  }
  std::size_t i = 0;
  while (i + 4 <= frame.nalData.size()) {
    const std::size_t size = (std::size_t{frame.nalData[i]} << 24) | (std::size_t{frame.nalData[i + 1]} << 16) |
                             (std::size_t{frame.nalData[i + 2]} << 8) | frame.nalData[i + 3];
    i += 4;
    if (i + size > frame.nalData.size()) break;
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), frame.nalData.begin() + static_cast<long>(i), frame.nalData.begin() + static_cast<long>(i + size));
    i += size;
  }
  return out;
}

// The NAL unit types inside nalData (H.264: low 5 bits; HEVC: bits 1 to 6).
inline std::vector<int> nalTypes(const EncodedFrame& frame, VideoCodec codec) {
  std::vector<int> types;
  std::size_t i = 0;
  while (i + 5 <= frame.nalData.size()) {
    const std::size_t size = (std::size_t{frame.nalData[i]} << 24) | (std::size_t{frame.nalData[i + 1]} << 16) |
                             (std::size_t{frame.nalData[i + 2]} << 8) | frame.nalData[i + 3];
    const std::uint8_t head = frame.nalData[i + 4];
    types.push_back(codec == VideoCodec::h264 ? head & 0x1F : (head >> 1) & 0x3F);
    i += 4 + size;
  }
  return types;
}

class StreamDecoder {
 public:
  explicit StreamDecoder(VideoCodec codec) {
    const AVCodec* c = avcodec_find_decoder(codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    context_ = avcodec_alloc_context3(c);
    context_->thread_count = 1;
    avcodec_open2(context_, c, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~StreamDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // True when the frame decoded into a picture (kept in picture()).
  bool decode(const EncodedFrame& frame) {
    Bytes data = annexB(frame);
    return decodeAnnexB(data.data(), data.size());
  }
  // The same for one frame's units already in Annex B form (start codes, parameter sets inline).
  bool decodeAnnexB(const std::uint8_t* data, std::size_t size) {
    packet_->data = const_cast<std::uint8_t*>(data);
    packet_->size = static_cast<int>(size);
    if (avcodec_send_packet(context_, packet_) < 0) return false;
    return avcodec_receive_frame(context_, frame_) == 0;
  }
  const AVFrame* picture() const { return frame_; }

  // Luma PSNR of the last decoded picture against the source picture.
  double lumaPsnr(const PixelBuffer& source) const {
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame_->format);
    SwsContext* sws = sws_getContext(source.width, source.height, AV_PIX_FMT_BGR0, frame_->width, frame_->height,
                                     format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    AVFrame* reference = av_frame_alloc();
    reference->format = format;
    reference->width = frame_->width;
    reference->height = frame_->height;
    av_frame_get_buffer(reference, 0);
    const std::uint8_t* src[1] = {source.data};
    const int stride[1] = {static_cast<int>(source.bytesPerRow)};
    sws_scale(sws, src, stride, 0, source.height, reference->data, reference->linesize);
    const bool wide = format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_P010LE;
    const double peak = wide ? 1023.0 : 255.0;
    double error = 0;
    for (int y = 0; y < frame_->height; ++y) {
      for (int x = 0; x < frame_->width; ++x) {
        double a, b;
        if (wide) {
          a = reinterpret_cast<const std::uint16_t*>(frame_->data[0] + y * frame_->linesize[0])[x];
          b = reinterpret_cast<const std::uint16_t*>(reference->data[0] + y * reference->linesize[0])[x];
        } else {
          a = frame_->data[0][y * frame_->linesize[0] + x];
          b = reference->data[0][y * reference->linesize[0] + x];
        }
        error += (a - b) * (a - b);
      }
    }
    av_frame_free(&reference);
    sws_freeContext(sws);
    const double mse = error / (static_cast<double>(frame_->width) * frame_->height);
    return mse == 0 ? 100.0 : 10.0 * std::log10(peak * peak / mse);
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// Runs a command and answers its standard output.
inline std::string runCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace qs
