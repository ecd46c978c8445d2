#pragma once
// The reference pipeline of the capture benchmarks: ffmpeg's own x11grab → BT.709 conversion to NV12
// (libswscale, in its filter graph) → libx264 with the options and thread count the host's encoder
// opens libx264 with → the H.264 byte stream on a pipe into this process, which cuts it into frames
// with libavcodec's parser and, when asked, decodes each with the decoder the test device uses. It
// counts the frames that came out and reads the ffmpeg process's CPU time, so that a benchmark
// measures the same window on both sides.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/ffmpeg_encoder.h"
#include "tests/platform/linux/stream_decoder.h"

namespace qs::bench {

// User and system CPU seconds of a running process so far, from /proc/<pid>/stat.
inline double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state (field 3) … utime (14), stime (15).
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class FfmpegX11Grab {
 public:
  struct Settings {
    std::string display;
    int width = 1920, height = 1080;
    int frameRate = 60;
    double bitrateMbps = 30;
    int threads = 4;
    // Decode every frame in this process (as the device decodes the host's).
    bool decode = false;
  };

  // The ffmpeg command line: x264's options exactly as FfmpegEncoder gives them, its rate cap and
  // thread count; passthrough timing, so that no frame is duplicated or dropped to keep a rate.
  static std::vector<std::string> arguments(const Settings& s) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    const FfmpegEncoder::RateCap cap = FfmpegEncoder::rateCap(s.bitrateMbps);
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                  "-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(s.frameRate),
                                  "-video_size", size, "-i", s.display,
                                  "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "nv12",
                                  "-fps_mode", "passthrough", "-c:v", "libx264"};
    for (const auto& [option, value] : FfmpegEncoder::libx264Options()) {
      a.push_back(option == "profile" ? "-profile:v" : "-" + option);
      a.push_back(value);
    }
    for (const std::string& more :
         {std::string("-threads"), std::to_string(s.threads), std::string("-thread_type"), std::string("slice"),
          std::string("-bf"), std::string("0"), std::string("-maxrate"), std::to_string(cap.maxRate),
          std::string("-bufsize"), std::to_string(cap.bufferSize), std::string("-color_primaries"),
          std::string("bt709"), std::string("-color_trc"), std::string("bt709"), std::string("-colorspace"),
          std::string("bt709"), std::string("-f"), std::string("h264"), std::string("pipe:1")}) {
      a.push_back(more);
    }
    return a;
  }

  explicit FfmpegX11Grab(Settings settings) : settings_(std::move(settings)) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = arguments(settings_);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe[1], STDOUT_FILENO);
      ::execvp("ffmpeg", argv.data());
      ::_exit(127);
    }
    ::close(pipe[1]);
    from_ = pipe[0];
    reader_ = std::thread([this] { read(); });
  }
  ~FfmpegX11Grab() { stop(); }
  FfmpegX11Grab(const FfmpegX11Grab&) = delete;
  FfmpegX11Grab& operator=(const FfmpegX11Grab&) = delete;

  // Frames that came out so far (decoded ones, when decoding). Any thread.
  std::int64_t frames() const { return frames_; }
  // Frames that did not decode.
  std::int64_t undecoded() const { return undecoded_; }
  // The ffmpeg process's user and system CPU seconds so far.
  double cpuSeconds() const { return processCpuSeconds(pid_); }
  // Its peak resident size in KiB (VmHWM).
  long peakKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }
  // Ends ffmpeg and the reading.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

 private:
  void read() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (parser == nullptr || context == nullptr) return;
    StreamDecoder decoder(VideoCodec::h264);
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(from_, buffer.data(), buffer.size());
      if (n <= 0) break;
      const std::uint8_t* at = buffer.data();
      int left = static_cast<int>(n);
      while (left > 0) {
        std::uint8_t* frame = nullptr;
        int frameSize = 0;
        const int used = av_parser_parse2(parser, context, &frame, &frameSize, at, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        at += used;
        left -= used;
        if (frameSize == 0) continue;
        if (!settings_.decode || decoder.decodeAnnexB(frame, static_cast<std::size_t>(frameSize))) {
          ++frames_;
        } else {
          ++undecoded_;
        }
      }
    }
    avcodec_free_context(&context);
    av_parser_close(parser);
  }

  Settings settings_;
  pid_t pid_ = -1;
  int from_ = -1;
  std::atomic<std::int64_t> frames_{0};
  std::atomic<std::int64_t> undecoded_{0};
  std::thread reader_;
};

}  // namespace qs::bench
