// Capture and encode of a 1920×1080 screen that changes all the time: our X11 capturer feeding the
// libx264 encoder against ffmpeg's own x11grab with libx264 and the same encoder settings (4:2:0,
// ultrafast, zerolatency, the same rate control and thread count) on the same private Xvfb, in
// alternating runs. Prints frames per second, their ratio, CPU seconds per frame and the peak
// resident size of each side, medians of the runs. Asserts nothing.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/clock.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/linux/x11_capturer.h"
#include "platform/linux/x11_displays.h"
#include "tests/support/xvfb_display.h"

namespace {

constexpr int seconds = 4;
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

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double framesPerSecond = 0;
  double cpuPerFrame = 0;
  long peakKiB = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Our X11 capturer feeding our encoder for `seconds`; a fresh capturer and encoder each run, as a
// stream start makes them.
std::optional<Run> runOurs(const qs::XvfbDisplay& xvfb, std::uint32_t displayID) {
  std::atomic<int> frames{0};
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
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  capturer.start(displayID, configuration, false, [&](std::optional<qs::CaptureError> e) {
    if (e) std::fprintf(stderr, "capture: %s\n", e->description.c_str());
  });
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  capturer.stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ::getrusage(RUSAGE_SELF, &after);
  encoder->invalidate();
  Run run;
  run.framesPerSecond = frames / elapsed;
  run.cpuPerFrame = (cpuSeconds(after) - cpuSeconds(before)) / std::max(1, frames.load());
  run.peakKiB = after.ru_maxrss;
  return run;
}

// ffmpeg's x11grab on the same screen with our encoder's settings: 4:2:0, the same preset, tune,
// profile, rate control (quality target with the same VBV cap), keyframe rules and thread count.
Run runFfmpeg(const qs::XvfbDisplay& xvfb) {
  const std::string out = "/tmp/qs-capture-bench-" + std::to_string(::getpid()) + ".log";
  const int bits = static_cast<int>(bitrateMbps * 1'000'000);
  const std::string rate = std::to_string(frameRate), size = std::to_string(width) + "x" + std::to_string(height),
                    duration = std::to_string(seconds), maxrate = std::to_string(bits * 3 / 2),
                    bufsize = std::to_string(bits * 3 / 2 / 4),
                    threads = std::to_string(qs::FfmpegEncoder::encoderThreads());
  const pid_t ffmpeg = ::fork();
  if (ffmpeg == 0) {
    ::freopen(out.c_str(), "w", stderr);
    ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-f", "x11grab", "-draw_mouse", "0", "-framerate", rate.c_str(),
             "-video_size", size.c_str(), "-i", xvfb.name().c_str(), "-t", duration.c_str(), "-pix_fmt", "yuv420p",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high", "-crf", "23",
             "-maxrate", maxrate.c_str(), "-bufsize", bufsize.c_str(), "-threads", threads.c_str(), "-forced-idr", "1",
             "-x264-params", "keyint=infinite:scenecut=0:cabac=1:sliced-threads=1:rc-lookahead=0:sync-lookahead=0",
             "-f", "null", "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage theirs{};
  ::wait4(ffmpeg, &status, 0, &theirs);
  FILE* log = std::fopen(out.c_str(), "r");
  std::string text;
  if (log != nullptr) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log)) > 0) text.append(buffer, n);
    std::fclose(log);
  }
  ::unlink(out.c_str());
  int theirFrames = 0;
  std::smatch m;
  std::string::const_iterator from = text.begin();
  const std::regex frameCount("frame= *([0-9]+)");
  while (std::regex_search(from, text.cend(), m, frameCount)) {
    theirFrames = std::stoi(m[1]);
    from = m[0].second;
  }
  Run run;
  run.framesPerSecond = theirFrames / static_cast<double>(seconds);
  run.cpuPerFrame = cpuSeconds(theirs) / std::max(1, theirFrames);
  run.peakKiB = theirs.ru_maxrss;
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
  std::vector<double> ourFps, ourCpu, theirFps, theirCpu, ratios;
  long ourPeak = 0, theirPeak = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto ours = runOurs(xvfb, chosen->second);
    if (!ours) return 1;
    const Run theirs = runFfmpeg(xvfb);
    ourFps.push_back(ours->framesPerSecond);
    ourCpu.push_back(ours->cpuPerFrame);
    theirFps.push_back(theirs.framesPerSecond);
    theirCpu.push_back(theirs.cpuPerFrame);
    ratios.push_back(theirs.framesPerSecond > 0 ? ours->framesPerSecond / theirs.framesPerSecond : 0.0);
    ourPeak = std::max(ourPeak, ours->peakKiB);
    theirPeak = std::max(theirPeak, theirs.peakKiB);
    std::printf("  round %d: ours %6.1f frames/s %.4f CPU s/frame, ffmpeg %6.1f frames/s %.4f CPU s/frame\n", round + 1,
                ours->framesPerSecond, ours->cpuPerFrame, theirs.framesPerSecond, theirs.cpuPerFrame);
  }
  ::kill(drawer, SIGKILL);
  ::waitpid(drawer, nullptr, 0);

  std::printf("capture+encode %dx%d at up to %d frames/s, screen changing all the time, %d s a run, median of %d\n",
              width, height, frameRate, seconds, rounds);
  std::printf("  encoder threads (both sides): %d\n", qs::FfmpegEncoder::encoderThreads());
  std::printf("  ours (X11 capturer + libx264):    %7.1f frames/s  %.4f CPU s/frame  peak RSS %ld KiB\n",
              median(ourFps), median(ourCpu), ourPeak);
  std::printf("  ffmpeg x11grab + libx264:          %7.1f frames/s  %.4f CPU s/frame  peak RSS %ld KiB\n",
              median(theirFps), median(theirCpu), theirPeak);
  std::printf("  ratio ours/ffmpeg frames/s (median of the rounds' ratios): %.2f\n", median(ratios));
  const double cpu = median(theirCpu);
  std::printf("  ratio ours/ffmpeg CPU s/frame: %.2f\n", cpu > 0 ? median(ourCpu) / cpu : 0.0);
  return 0;
}
