// How long a no-op posted to the host queue waits before it runs, while one paired device streams a
// 1080p still screen and another paired device floods hellos (connections that send a ClientHello,
// read the host's answer and drop), against the same host with neither load, in the same run. The
// streaming device also says hello on its datagram route every millisecond (each such hello asks for
// a keyframe, the work that must stay off the host queue) and reports its statistics every 100 ms
// with a loss that makes the host step the encoder's bit rate each time (down to a quarter of the
// asked rate and back up; real devices report once a second, so a 3 s run holds enough steps).
//
// The real server and sessions run on loopback over the test rigs: the host queue and the main
// thread are manual queues that this program pumps, their clocks kept in step with real time. The
// still screen is a capturer that, like the X11 capturer on a screen where nothing changes, hands
// over its first picture when it starts and none after: the keyframes the hellos ask for come from
// the encoder's idle work on that picture. The encoder is the real libx264 one, wired as the
// application wires it. A thread posts a no-op every 2 ms and the delay from post to run is recorded.
// Runs with and without the load alternate; medians are printed. The goal (a p99 of at most 5 ms
// under the load) is printed, never asserted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/base/asio_executor.h"
#include "kit/channel/device_identity.h"
#include "kit/trust/paired_peers.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "tests/host/server/relayed_route.h"
#include "tests/host/server/server_harness.h"
#include "tests/host/session/stream_start_rig.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/fake_host_displays.h"
#include "tests/support/fake_host_permissions.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

using Clock = std::chrono::steady_clock;
using M = ControlMessage;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int repetitions = 5;
constexpr auto runLength = std::chrono::seconds(3);
constexpr auto postInterval = std::chrono::milliseconds(2);
constexpr double goalP99Ms = 5.0;
constexpr int statsEvery = 100;  // hello ticks (1 ms each) between two statistics reports

// A screen where nothing changes: the first picture when the capture starts, none after. Like the
// real capturer it starts once; a second start, or one after stop(), fails.
class StillCapturer final : public Capturer {
 public:
  StillCapturer(std::shared_ptr<Executor> clock, std::shared_ptr<const PixelBuffer> picture,
                std::atomic<std::uint64_t>& delivered)
      : clock_(std::move(clock)), picture_(std::move(picture)), delivered_(delivered) {}
  ~StillCapturer() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  void setOnVideo(OnVideo onVideo) override { onVideo_ = std::move(onVideo); }
  void setOnAudio(OnAudio) override {}
  void setOnStopped(OnStopped) override {}
  void start(std::uint32_t, const CaptureConfiguration&, bool, StartDone done) override {
    std::optional<CaptureError> error;
    if (started_.exchange(true) || stopped_) {
      error = CaptureError{CaptureError::captureFailed,
                           std::string(stopped_ ? CaptureError::stoppedText : CaptureError::alreadyStartedText)};
    }
    // The first picture needs no damage; it comes from the capture's own thread.
    if (!error) thread_ = std::thread([this] { grabFirst(); });
    // Never inside start() itself.
    clock_->post([done = std::move(done), error] { done(error); });
  }
  void setExcluding(bool, std::function<void(bool)> done) override { done(true); }
  void stop() override { stopped_ = true; }
  std::uint64_t droppedPictures() const override { return 0; }

 private:
  void grabFirst() {
    if (stopped_ || !onVideo_) return;
    const std::uint64_t now = clock_->now();
    onVideo_(picture_, static_cast<std::int64_t>(now), now);
    ++delivered_;
  }

  std::shared_ptr<Executor> clock_;
  std::shared_ptr<const PixelBuffer> picture_;
  OnVideo onVideo_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t>& delivered_;
  std::thread thread_;
};

// The session's stream services: one 1080p main display, the still capturer, the libx264 encoder
// with its idle work and refine timer on queues of their own, as the application has them.
struct StillStream {
  StillStream() {
    displays->setMain(width, height);
  }

  void addTo(HostSession::Services& services) {
    auto main = services.main;
    services.permissions = std::make_shared<FakeHostPermissions>();
    services.displays = displays;
    services.makeCapturer = [this, main]() -> std::unique_ptr<Capturer> {
      return std::make_unique<StillCapturer>(main, picture, delivered);
    };
    services.makeSendQueue = [this] { return std::shared_ptr<Executor>(pool.makeExecutor()); };
    services.makeStreamEncoder = [idle = encoderIdle, main](VideoCodec codec,
                                                           VideoEncoder::OnFrame onFrame) -> std::shared_ptr<VideoEncoder> {
      return FfmpegEncoder::create(codec, std::move(onFrame), idle, [main] { return main->now(); }, {"libx264"});
    };
    services.makeRefineQueue = [this] { return std::shared_ptr<Executor>(refinePool.makeExecutor()); };
  }

  std::shared_ptr<const PixelBuffer> picture = FakeCapturer::makePicture(width, height, 0);
  // The capturers' (they outlive none of the stream's services).
  std::atomic<std::uint64_t> delivered{0};
  ExecutorPool pool{2};
  ExecutorPool encoderIdlePool{1};
  ExecutorPool refinePool{1};
  std::shared_ptr<Executor> encoderIdle = encoderIdlePool.makeExecutor();
  std::shared_ptr<FakeHostDisplays> displays = std::make_shared<FakeHostDisplays>();
};

// Connects, sends the hello, reads the host's answer and drops the connection with a reset (so no
// closed connection lingers on this side), over and over while `flooding`.
void floodHellos(std::uint16_t port, const Bytes& hello, const std::atomic<bool>& flooding,
                 std::atomic<std::uint64_t>& answered) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (flooding) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
      std::uint8_t answer[256];
      if (::recv(fd, answer, sizeof answer, 0) > 0) ++answered;
    }
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
}

// Statistics whose loss steps the host's bit rate at every report: down by the host's factor while
// above a quarter of the asked rate, then up by its factor until the next step would pass the asked
// rate, and down again (the host's rule: loss above 3 % lowers by 0.8, below 0.5 % raises by 1.05).
class RateWalk {
 public:
  ClientStats next() {
    if (down_ && rate_ < asked_ / 4) down_ = false;
    if (!down_ && rate_ * raise > asked_) down_ = true;
    rate_ *= down_ ? lower : raise;
    ClientStats stats;
    stats.framesDecoded = 60;
    stats.lossPercent = down_ ? 10.0 : 0.0;
    return stats;
  }

 private:
  static constexpr double lower = 0.8;
  static constexpr double raise = 1.05;
  const double asked_ = StartRig::request().bitrateMbps;
  double rate_ = asked_;
  bool down_ = true;
};

struct Figures {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  std::size_t count = 0;
  std::uint64_t hellos = 0;
  std::uint64_t helloDatagrams = 0;
  std::uint64_t rateSteps = 0;
  std::uint64_t pictures = 0;
};

double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

class Bench {
 public:
  bool setUp() {
    server.pair(device);
    if (!device.startRelayed(server.relay, server.hostID(), std::string(RelayedServer::accessKey)) ||
        !server.waitHandshook(device)) {
      return std::fprintf(stderr, "the streaming device was not admitted\n"), false;
    }
    if (!server.helloAnswered(device) || !device.send(M(M::Start{StartRig::request()})) ||
        !server.waitFor<M::Started>(device, std::chrono::seconds(30))) {
      return std::fprintf(stderr, "the stream did not start\n"), false;
    }
    TestDevice helloDevice(*DeviceIdentity::fresh());
    if (!PairedPeers(server.harness.defaults()).add(helloDevice.identity().publicKey(), "Flooding Phone")) return false;
    auto frame = helloDevice.helloFrame(TestDevice::Options{});
    if (!frame) return std::fprintf(stderr, "no hello\n"), false;
    hello = std::move(*frame);
    port = *server.server().controlPort();
    mainBase = server.harness.main().now();
    queueBase = server.harness.queue().now();
    origin = Clock::now();
    return true;
  }

  Figures run(bool loaded) {
    Figures figures;
    // Shared with the no-ops, which may outlive the run on a stalled queue.
    struct Delays {
      std::mutex lock;
      std::vector<double> values;
    };
    auto recorded = std::make_shared<Delays>();
    std::atomic<bool> posting{true};
    std::atomic<bool> flooding{loaded};
    std::atomic<std::uint64_t> hellos{0};
    std::atomic<bool> posterDone{false};
    std::atomic<bool> flooderDone{!flooding};
    const std::uint64_t picturesBefore = stream.delivered.load();
    std::thread flooder;
    std::atomic<std::uint64_t> helloDatagrams{0};
    std::atomic<std::uint64_t> rateSteps{0};
    if (flooding) {
      flooder = std::thread([&] {
        // The streaming device's own thread: its hellos and its statistics.
        std::thread datagrams([&] {
          for (int tick = 0; flooding; ++tick) {
            device.sendKind(DatagramType::hello);
            ++helloDatagrams;
            if (tick % statsEvery == 0 && device.send(M(M::Stats{rates.next()}))) ++rateSteps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
        floodHellos(port, hello, flooding, hellos);
        datagrams.join();
        flooderDone = true;
      });
    }
    std::thread poster([&] {
      auto due = Clock::now();
      while (posting) {
        due += postInterval;
        std::this_thread::sleep_until(due);
        const auto posted = Clock::now();
        server.harness.queue().post([recorded, posted] {
          const double delay = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
          std::lock_guard guard(recorded->lock);
          recorded->values.push_back(delay);
        });
      }
      posterDone = true;
    });
    pump(Clock::now() + runLength);
    posting = false;
    flooding = false;
    // The flooder may be waiting for an answer that only a pumped host gives.
    while (!posterDone || !flooderDone) pump(Clock::now() + std::chrono::milliseconds(1));
    poster.join();
    if (flooder.joinable()) flooder.join();
    pump(Clock::now() + std::chrono::milliseconds(50));

    std::vector<double> delays;
    {
      std::lock_guard guard(recorded->lock);
      delays = recorded->values;
    }
    std::sort(delays.begin(), delays.end());
    figures.p50 = percentile(delays, 0.50);
    figures.p99 = percentile(delays, 0.99);
    figures.max = delays.empty() ? 0 : delays.back();
    figures.count = delays.size();
    figures.hellos = hellos;
    figures.helloDatagrams = helloDatagrams;
    figures.rateSteps = rateSteps;
    figures.pictures = stream.delivered.load() - picturesBefore;
    return figures;
  }

  void tearDown() { server.endSessions({&device}); }

 private:
  // Runs the main thread's and the host queue's work as it comes due, their clocks following real time.
  void pump(Clock::time_point until) {
    while (Clock::now() < until) {
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count());
      const std::size_t ran = server.harness.main().advanceTo(mainBase + elapsed) +
                              server.harness.queue().advanceTo(queueBase + elapsed);
      if (ran == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  StillStream stream;
  RateWalk rates;
  RelayedServer server{[this](HostSession::Services& services) { stream.addTo(services); }};
  DeviceEnd device{"Streaming Phone"};
  Bytes hello;
  std::uint16_t port = 0;
  std::uint64_t mainBase = 0;
  std::uint64_t queueBase = 0;
  Clock::time_point origin;
};

void print(const char* name, const Figures& f) {
  std::printf("%-22s p50 %6.3f ms  p99 %6.3f ms  max %7.3f ms  %5zu no-ops  %6llu hellos answered  "
              "%5llu hello datagrams  %3llu rate steps  %4llu pictures\n",
              name, f.p50, f.p99, f.max, f.count, static_cast<unsigned long long>(f.hellos),
              static_cast<unsigned long long>(f.helloDatagrams), static_cast<unsigned long long>(f.rateSteps),
              static_cast<unsigned long long>(f.pictures));
}

}  // namespace
}  // namespace qs::test

int main() {
  using namespace qs::test;
  Bench bench;
  if (!bench.setUp()) return 1;
  std::vector<double> loadedP50, loadedP99, loadedMax, quietP50, quietP99, quietMax;
  for (int rep = 0; rep < repetitions; ++rep) {
    // Alternate which run goes first, so neither always meets a warmer machine.
    for (int k = 0; k < 2; ++k) {
      const bool loaded = (rep + k) % 2 == 0;
      const Figures f = bench.run(loaded);
      print(loaded ? "stream + hello flood" : "quiet host", f);
      (loaded ? loadedP50 : quietP50).push_back(f.p50);
      (loaded ? loadedP99 : quietP99).push_back(f.p99);
      (loaded ? loadedMax : quietMax).push_back(f.max);
    }
  }
  bench.tearDown();
  const double p50 = median(loadedP50), p99 = median(loadedP99), max = median(loadedMax);
  const double refP50 = median(quietP50), refP99 = median(quietP99), refMax = median(quietMax);
  std::printf("== medians of %d repetitions (1080p still screen + hello flood / quiet host)\n", repetitions);
  std::printf("p50 %.3f ms / %.3f ms = %.2fx\n", p50, refP50, refP50 > 0 ? p50 / refP50 : 0.0);
  std::printf("p99 %.3f ms / %.3f ms = %.2fx\n", p99, refP99, refP99 > 0 ? p99 / refP99 : 0.0);
  std::printf("max %.3f ms / %.3f ms = %.2fx\n", max, refMax, refMax > 0 ? max / refMax : 0.0);
  std::printf("goal: p99 under load <= %.1f ms: %s\n", goalP99Ms, p99 <= goalP99Ms ? "met" : "not met");
  return 0;
}
