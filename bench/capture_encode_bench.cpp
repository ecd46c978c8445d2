// Capture and encode of a 1920×1080 screen that changes all the time: our X11 capturer feeding the
// libx264 encoder against ffmpeg's own x11grab with libx264 (bench/ffmpeg_x11grab.h) on the same
// private Xvfb, in alternating runs. Both sides encode NV12 with the same x264 options, rate cap and
// thread count; both convert BGR0 to NV12 with BT.709 (ours with its own kernel, ffmpeg with
// libswscale). Each run warms up for a second, then frames and the process's CPU time are counted
// over the same window on both sides. What still differs: ffmpeg's frames leave through a pipe
// into this process (which only cuts them apart), ours through a callback. Prints frames per second,
// their ratio, CPU seconds per frame and the peak resident size of each side, medians of the runs.
// Asserts nothing.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ffmpeg_x11grab.h"
#include "kit/base/clock.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/linux/x11_capturer.h"
#include "platform/linux/x11_displays.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;

constexpr auto warmUp = 1s;
constexpr auto window = 4s;
constexpr auto firstFrameLimit = 20s;
constexpr int rounds = 5;
constexpr int width = 1920, height = 1080, frameRate = 240;
constexpr double bitrateMbps = 30;

// A separate process keeps repainting the screen with moving bands, so every capture sees a change.
pid_t startDrawer(const std::string& display) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) ::_exit(1);
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (unsigned n = 0;; ++n) {
    for (int band = 0; band < 27; ++band) {
      XSetForeground(d, gc, (n * 2654435761u + static_cast<unsigned>(band) * 40503u) & 0xFFFFFF);
      XFillRectangle(d, root, gc, static_cast<int>((n * 13 + static_cast<unsigned>(band) * 71) % 1920), band * 40, 400, 40);
    }
    XSync(d, False);
    ::usleep(2000);
  }
}

double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double framesPerSecond = 0;
  double cpuPerFrame = 0;
  long peakKiB = 0;
};

// Waits for the first frame and the warm-up, then counts frames and CPU seconds over the window.
template <typename Frames, typename Cpu>
std::optional<Run> measure(Frames frames, Cpu cpu) {
  for (const auto end = std::chrono::steady_clock::now() + firstFrameLimit;
       frames() == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  if (frames() == 0) return std::nullopt;
  std::this_thread::sleep_for(warmUp);
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t framesBefore = frames();
  const double cpuBefore = cpu();
  std::this_thread::sleep_for(window);
  const std::int64_t counted = frames() - framesBefore;
  const double spent = cpu() - cpuBefore;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Run run;
  run.framesPerSecond = static_cast<double>(counted) / elapsed;
  run.cpuPerFrame = spent / static_cast<double>(std::max<std::int64_t>(1, counted));
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Our X11 capturer feeding our encoder; a fresh capturer and encoder each run, as a stream start
// makes them.
std::optional<Run> runOurs(const qs::XvfbDisplay& xvfb, std::uint32_t displayID) {
  std::atomic<std::int64_t> frames{0};
  auto encoder = qs::FfmpegEncoder::create(
      qs::VideoCodec::h264, [&](qs::EncodedFrame) { ++frames; }, nullptr, qs::monotonicMicros, {"libx264"});
  qs::EncoderSettings settings;
  settings.width = width;
  settings.height = height;
  settings.expectedFrameRate = settings.maximumRealTimeFrameRate = frameRate;
  settings.bitrateMbps = bitrateMbps;
  if (auto error = encoder->start(settings)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return std::nullopt;
  }
  qs::X11Capturer capturer(xvfb.name());
  capturer.setOnVideo([&](std::shared_ptr<const qs::PixelBuffer> p, std::int64_t pts, std::uint64_t at) {
    encoder->encode(std::move(p), pts, at);
  });
  qs::CaptureConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  configuration.frameRate = frameRate;
  capturer.start(displayID, configuration, false, [&](std::optional<qs::CaptureError> e) {
    if (e) std::fprintf(stderr, "capture: %s\n", e->description.c_str());
  });
  auto run = measure([&] { return frames.load(); }, ownCpuSeconds);
  capturer.stop();
  encoder->invalidate();
  if (!run) {
    std::fprintf(stderr, "our capture gave no frame\n");
    return std::nullopt;
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  run->peakKiB = u.ru_maxrss;
  return run;
}

std::optional<Run> runFfmpeg(const qs::XvfbDisplay& xvfb) {
  qs::bench::FfmpegX11Grab::Settings settings;
  settings.display = xvfb.name();
  settings.width = width;
  settings.height = height;
  settings.frameRate = frameRate;
  settings.bitrateMbps = bitrateMbps;
  settings.threads = qs::FfmpegEncoder::encoderThreads();
  qs::bench::FfmpegX11Grab ffmpeg(settings);
  auto run = measure([&] { return ffmpeg.frames(); }, [&] { return ffmpeg.cpuSeconds(); });
  if (!run) {
    std::fprintf(stderr, "ffmpeg gave no frame\n");
    return std::nullopt;
  }
  run->peakKiB = ffmpeg.peakKiB();
  return run;
}

}  // namespace

int main() {
  qs::XvfbDisplay xvfb(std::to_string(width) + "x" + std::to_string(height) + "x24");
  if (!xvfb.running()) {
    std::fprintf(stderr, "%s\n", xvfb.error().c_str());
    return 1;
  }
  const pid_t drawer = startDrawer(xvfb.name());
  auto connection = qs::XConnection::create(xvfb.name());
  qs::X11Displays displays(connection);
  const auto chosen = qs::HostDisplays::display("", displays.listing());
  if (!chosen) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }

  // Alternating runs, so a change of the machine's load falls on both sides alike.
  std::vector<double> ourFps, ourCpu, theirFps, theirCpu, fpsRatios, cpuRatios;
  long ourPeak = 0, theirPeak = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto ours = runOurs(xvfb, chosen->second);
    const auto theirs = ours ? runFfmpeg(xvfb) : std::nullopt;
    if (!ours || !theirs) {
      ::kill(drawer, SIGKILL);
      ::waitpid(drawer, nullptr, 0);
      return 1;
    }
    ourFps.push_back(ours->framesPerSecond);
    ourCpu.push_back(ours->cpuPerFrame);
    theirFps.push_back(theirs->framesPerSecond);
    theirCpu.push_back(theirs->cpuPerFrame);
    fpsRatios.push_back(theirs->framesPerSecond > 0 ? ours->framesPerSecond / theirs->framesPerSecond : 0.0);
    cpuRatios.push_back(theirs->cpuPerFrame > 0 ? ours->cpuPerFrame / theirs->cpuPerFrame : 0.0);
    ourPeak = std::max(ourPeak, ours->peakKiB);
    theirPeak = std::max(theirPeak, theirs->peakKiB);
    std::printf("  round %d: ours %6.1f frames/s %.4f CPU s/frame, ffmpeg %6.1f frames/s %.4f CPU s/frame\n", round + 1,
                ours->framesPerSecond, ours->cpuPerFrame, theirs->framesPerSecond, theirs->cpuPerFrame);
  }
  ::kill(drawer, SIGKILL);
  ::waitpid(drawer, nullptr, 0);

  std::printf("capture+encode %dx%d at up to %d frames/s, screen changing all the time, %.0f s windows after %.0f s "
              "warm-up, median of %d\n",
              width, height, frameRate, std::chrono::duration<double>(window).count(),
              std::chrono::duration<double>(warmUp).count(), rounds);
  std::printf("  both sides: NV12 into libx264, the host's x264 options, %d threads\n",
              qs::FfmpegEncoder::encoderThreads());
  std::printf("  ours (X11 capturer + libx264):    %7.1f frames/s  %.4f CPU s/frame  peak RSS %ld KiB\n",
              median(ourFps), median(ourCpu), ourPeak);
  std::printf("  ffmpeg x11grab + libx264:          %7.1f frames/s  %.4f CPU s/frame  peak RSS %ld KiB\n",
              median(theirFps), median(theirCpu), theirPeak);
  std::printf("  ratio ours/ffmpeg frames/s (median of the rounds' ratios): %.2f\n", median(fpsRatios));
  std::printf("  ratio ours/ffmpeg CPU s/frame (median of the rounds' ratios): %.2f\n", median(cpuRatios));
  return 0;
}
