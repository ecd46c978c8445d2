// Capture and encode of a 1920×1080 screen that changes all the time: our X11 capturer feeding the
// libx264 encoder against ffmpeg's own x11grab with libx264 (ultrafast, zerolatency) on the same
// private Xvfb in the same run. Prints frames per second, their ratio, CPU seconds per frame and the
// peak resident size of each side. Asserts nothing.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "kit/base/clock.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/linux/x11_capturer.h"
#include "platform/linux/x11_displays.h"
#include "tests/support/xvfb_display.h"

namespace {

constexpr int seconds = 5;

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

}  // namespace

int main() {
  qs::XvfbDisplay xvfb("1920x1080x24");
  if (!xvfb.running()) {
    std::fprintf(stderr, "%s\n", xvfb.error().c_str());
    return 1;
  }
  const pid_t drawer = startDrawer(xvfb.name());

  // Ours.
  auto connection = qs::XConnection::create(xvfb.name());
  qs::X11Displays displays(connection);
  const auto listing = displays.listing();
  const auto chosen = qs::HostDisplays::display("", listing);
  if (!chosen) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::atomic<int> frames{0};
  auto encoder = qs::FfmpegEncoder::create(
      qs::VideoCodec::h264, [&](qs::EncodedFrame) { ++frames; }, nullptr, qs::monotonicMicros, {"libx264"});
  qs::EncoderSettings settings;
  settings.width = 1920;
  settings.height = 1080;
  settings.expectedFrameRate = settings.maximumRealTimeFrameRate = 240;
  settings.bitrateMbps = 30;
  if (auto error = encoder->start(settings)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  qs::X11Capturer capturer(xvfb.name());
  capturer.setOnVideo([&](std::shared_ptr<const qs::PixelBuffer> p, std::int64_t pts, std::uint64_t at) {
    encoder->encode(std::move(p), pts, at);
  });
  qs::CaptureConfiguration configuration;
  configuration.width = 1920;
  configuration.height = 1080;
  configuration.frameRate = 240;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::atomic<bool> started{false};
  capturer.start(chosen->second, configuration, false, [&](std::optional<qs::CaptureError> e) {
    if (e) std::fprintf(stderr, "capture: %s\n", e->description.c_str());
    started = true;
  });
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  capturer.stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ::getrusage(RUSAGE_SELF, &after);
  const double ourFps = frames / elapsed;
  const double ourCpu = (cpuSeconds(after) - cpuSeconds(before)) / std::max(1, frames.load());
  const long ourRss = after.ru_maxrss;

  // ffmpeg's x11grab on the same screen.
  const std::string out = "/tmp/qs-capture-bench-" + std::to_string(::getpid()) + ".log";
  const pid_t ffmpeg = ::fork();
  if (ffmpeg == 0) {
    const std::string duration = std::to_string(seconds);
    ::freopen(out.c_str(), "w", stderr);
    ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "240", "-video_size",
             "1920x1080", "-i", xvfb.name().c_str(), "-t", duration.c_str(), "-c:v", "libx264", "-preset", "ultrafast",
             "-tune", "zerolatency", "-b:v", "30M", "-f", "null", "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage theirs{};
  ::wait4(ffmpeg, &status, 0, &theirs);
  ::kill(drawer, SIGKILL);
  ::waitpid(drawer, nullptr, 0);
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
  const double theirFps = theirFrames / static_cast<double>(seconds);
  const double theirCpu = cpuSeconds(theirs) / std::max(1, theirFrames);

  std::printf("capture+encode 1920x1080, screen changing all the time, %d s each\n", seconds);
  std::printf("  ours (X11 capturer + libx264):    %7.1f frames/s  %.4f CPU s/frame  peak RSS %ld KiB\n", ourFps, ourCpu,
              ourRss);
  std::printf("  ffmpeg x11grab + libx264:          %7.1f frames/s  %.4f CPU s/frame  peak RSS %ld KiB\n", theirFps,
              theirCpu, theirs.ru_maxrss);
  std::printf("  ratio ours/ffmpeg frames/s: %.2f\n", theirFps > 0 ? ourFps / theirFps : 0.0);
  return 0;
}
