// A paired device that repeats one request as fast as it can, against the real server and sessions
// through the relay, for each request whose work lands on another queue than the host queue: an
// assistant window read (the assistant queue), a resend request (the session's send queue), a window
// focus and clipboard text (the main thread). While it floods, the host's memory stays bounded and a
// no-op posted to the host queue runs without a stall; a device that takes over meanwhile is
// admitted and answered as one that takes over from a quiet device, and what it asks of the same
// shared queue (a read, a focus, a clipboard write) is done at once, not behind the flood's work.
//
// The sessions' main thread is a thread of its own here, as in the application, so what the flood
// leaves on it piles up there and not on the test's thread, which runs the host queue.
//
// The flood lasts a few seconds per kind, where a device could go on for hours: enough for work
// without a bound to pile up far past the bounds below (each kind's work costs its queue more than
// the host queue takes to hand it on, so an unbounded backlog grows by thousands of requests a
// second), and short enough for CI. The bounds are about that fault, not about this machine's speed:
// a loaded two-core machine under the sanitizers stays far inside them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/asio_executor.h"
#include "kit/wire/nack_datagram.h"
#include "kit/wire/wire.h"
#include "host/session/resend_budget.h"
#include "tests/host/server/relayed_route.h"
#include "tests/host/server/relayed_stream.h"
#include "tests/support/fake_video_encoder.h"

// AddressSanitizer keeps 256 MB of freed memory by default, which would hide what the bound shows;
// an environment's own ASAN_OPTIONS still win.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

namespace qs::test {
namespace {

using Clock = std::chrono::steady_clock;
using M = ControlMessage;
using namespace std::chrono_literals;

constexpr auto floodWarmUp = 500ms;
constexpr auto floodWindow = 3s;
constexpr std::uint64_t residentGrowthBound = 32ull * 1024 * 1024;
// Work piled up on the host queue stalls a no-op for seconds; without that it waits a few
// milliseconds, or as long as the host queue takes to take in one message (a 256 KB clipboard text:
// about 100 ms under the sanitizers, a few hundred on a machine busy with other builds).
constexpr double noOpP99BoundMs = 1000.0;
constexpr double noOpP99GoalMs = 5.0;
constexpr int pings = 7;
constexpr auto longestRoundTrip = 500ms;
constexpr auto slowestAdmission = 5000ms;
// What the next device asks of the queue the flood used is done within this (the flood's backlog
// would hold it for minutes).
constexpr auto slowestWork = 5s;
constexpr std::uint32_t nextDevicesWindow = 77;
const std::string nextDevicesText = "from the next phone";
// Frames of many chunks, so one resend request can name hundreds of them.
constexpr std::size_t frameBytes = 250'000;
constexpr std::size_t clipboardTextBytes = 262'144;
// What the resend budget lets a session send again in a second, with room for the frames of the
// stream itself (none are captured during the flood); resends without a bound send many times this.
constexpr double resendMegabitsBound =
    2.0 * ResendBudget::chunksPerSecond * (Wire::chunkPayload + 64) * 8 / 1e6;

std::uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Real time spent as a blocking call into another program or the X server spends it.
void spend(std::chrono::microseconds time) { std::this_thread::sleep_for(time); }

// The desktop as a flood meets it. Keeps of the real parts: focusing a window costs the main thread
// X round trips and the window manager's move, writing a long text to the clipboard taking the
// selection and a clipboard manager fetching it at once; reading an
// assistant window costs its own serial queue a round trip to another program. Each counts its work
// and keeps nothing it was given.
class CostlyDesktop final : public WindowManager {
 public:
  std::vector<MacWindow> windows() override { return {}; }
  std::optional<FrontApplication> frontApplication() override { return std::nullopt; }
  std::optional<CachedWindow> cachedWindow(std::uint32_t) const override { return std::nullopt; }
  bool focus(std::uint32_t window, std::uint32_t) override {
    spend(5ms);
    ++focused;
    if (window == nextDevicesWindow) nextDeviceServed = true;
    return true;
  }
  std::vector<SavedFrame> savedFrames() override { return {}; }
  int restore(const std::vector<SavedFrame>&) override { return 0; }
  std::atomic<int> focused{0};
  std::atomic<bool> nextDeviceServed{false};
};

class CostlyPasteboard final : public Pasteboard {
 public:
  std::uint64_t changeCount() const override { return count_; }
  std::vector<std::string> types() const override { return {}; }
  std::optional<std::string> text() const override { return std::nullopt; }
  std::optional<Bytes> imageData() const override { return std::nullopt; }
  std::uint64_t setText(const std::string& text) override {
    spend(20ms);
    if (text == nextDevicesText) nextDeviceServed = true;
    return ++count_;
  }
  std::uint64_t setPng(const Bytes&) override { return ++count_; }
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> nextDeviceServed{false};
};

class CostlyAssistant final : public AssistantBridge {
 public:
  Executor& queue() override { return *queue_; }
  std::optional<Target> target(std::uint32_t) override {
    Target t;
    t.title = "Chat";
    return t;
  }
  std::string read(const Target&, long, double) override {
    spend(20ms);
    ++reads;
    return std::string(2'000, 'x');
  }
  std::optional<std::string> send(const std::string&, std::uint32_t) override { return std::nullopt; }
  std::atomic<int> reads{0};

 private:
  ExecutorPool thread_{1};
  std::shared_ptr<AsioExecutor> queue_ = thread_.makeExecutor();
};

class RequestFlood;

struct FloodKind {
  const char* name;
  bool streams;  // the flooder streams first, so its requests name frames the host still holds
  // One request of the flood, sent by the flooder's thread; false once the connection is gone.
  std::function<bool(DeviceEnd& flooder, std::uint64_t n)> send;
  // The same kind of request from the next device, and whether its work was done; absent: the
  // work is the flooder's own (its send queue), the next device does not share it.
  std::function<bool(DeviceEnd& next)> ask;
  std::function<bool(RequestFlood& test, DeviceEnd& next)> served;
};

const std::string clipboardText(clipboardTextBytes, 'c');

bool readAnswered(RequestFlood&, DeviceEnd& next) { return !next.messagesOf<M::AssistantText>().empty(); }
bool focused(RequestFlood& test, DeviceEnd&);
bool written(RequestFlood& test, DeviceEnd&);

const FloodKind kinds[] = {
    {"assistantRead", false, [](DeviceEnd& d, std::uint64_t) { return d.send(M(M::AssistantRead{5})); },
     [](DeviceEnd& d) { return d.send(M(M::AssistantRead{5})); }, readAnswered},
    {"nack", true,
     [](DeviceEnd& d, std::uint64_t n) {
       NackDatagram nack{static_cast<std::uint32_t>(n % 3), {}};
       for (std::uint16_t i = 0; i < NackDatagram::maxIndices; ++i) nack.indices.push_back(i);
       d.sendDatagram(nack.encoded());
       return true;
     },
     nullptr, nullptr},
    {"focusWindow", false,
     [](DeviceEnd& d, std::uint64_t n) { return d.send(M(M::FocusWindow{static_cast<std::uint32_t>(n % 50)})); },
     [](DeviceEnd& d) { return d.send(M(M::FocusWindow{nextDevicesWindow})); }, focused},
    {"clipboardText", false, [](DeviceEnd& d, std::uint64_t) { return d.send(M(M::Clipboard{clipboardText})); },
     [](DeviceEnd& d) { return d.send(M(M::Clipboard{nextDevicesText})); }, written},
};

void PrintTo(const FloodKind& kind, std::ostream* out) { *out << kind.name; }

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Served {
  bool ok = false;
  std::chrono::milliseconds admission{0};
  std::chrono::milliseconds medianRoundTrip{0};
};

class RequestFlood : public ::testing::TestWithParam<FloodKind> {
 public:
  CostlyDesktop& desktop() { return *desktop_; }
  CostlyPasteboard& pasteboard() { return *pasteboard_; }

 protected:
  RequestFlood()
      : r_([this](HostSession::Services& services) {
          services.main = sessionsMain_;
          stream_.addStreamServices(services);
          services.makeStreamEncoder = [this](VideoCodec, VideoEncoder::OnFrame onFrame) -> std::shared_ptr<VideoEncoder> {
            auto encoder = std::make_shared<FakeVideoEncoder>([this, onFrame = std::move(onFrame)](EncodedFrame frame) {
              onFrame(std::move(frame));
              ++framesEncoded_;
            });
            encoder->frameBytes = frameBytes;
            return encoder;
          };
          services.windowManager = desktop_;
          services.assistant = assistant_;
          services.stores.pasteboard = pasteboard_;
        }) {}

  // Connects the device (taking over from whichever device came before) and measures its admission
  // and the round trips of its pings.
  Served connectAndMeasure(DeviceEnd& device) {
    Served served;
    const auto connecting = Clock::now();
    if (!device.startRelayed(r_.relay, r_.hostID(), std::string(RelayedServer::accessKey)) || !r_.waitHandshook(device)) {
      return served;
    }
    served.admission = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connecting);
    const auto median = r_.medianPingRoundTrip(device, pings, nextPing_);
    if (!median) return served;
    served.medianRoundTrip = *median;
    served.ok = true;
    return served;
  }

  // The flooder's stream: started, and a few large frames sent and kept for resends.
  bool startStream(DeviceEnd& device) {
    if (!r_.helloAnswered(device) || !device.send(M(M::Start{StartRig::request()})) || !r_.waitFor<M::Started>(device)) {
      return false;
    }
    if (!r_.harness.pumpUntil([&] {
          auto capturer = stream_.lastCapturer();
          return capturer && capturer->running();
        })) {
      return false;
    }
    for (int picture = 0; picture < 3; ++picture) {
      r_.harness.advance(16'667us);
      stream_.lastCapturer()->deliverPicture();
    }
    const bool encoded = r_.harness.pumpUntil([&] { return framesEncoded_ >= 3; });
    // The frames leave on the send queue, where the resend store keeps them.
    r_.harness.pumpUntil([] { return false; }, 200ms);
    return encoded;
  }

  // Posts a no-op to the host queue every 2 ms for `length` while pumping, and returns how long each
  // waited to run.
  std::vector<double> noOpDelays(Clock::duration length, std::uint64_t& residentPeak) {
    struct Delays {
      std::mutex lock;
      std::vector<double> values;
    };
    auto delays = std::make_shared<Delays>();
    std::atomic<bool> posting{true};
    std::thread poster([&] {
      auto due = Clock::now();
      while (posting) {
        due += 2ms;
        std::this_thread::sleep_until(due);
        const auto posted = Clock::now();
        r_.harness.queue().post([delays, posted] {
          const double delay = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
          std::lock_guard guard(delays->lock);
          delays->values.push_back(delay);
        });
      }
    });
    pumpFor(length, residentPeak);
    posting = false;
    poster.join();
    // Those still queued are run and counted.
    r_.harness.queue().runReady();
    std::lock_guard guard(delays->lock);
    return delays->values;
  }

  // Runs the main thread's and the host queue's work as it comes due, their clocks following real
  // time, for `length`; samples the resident size and the stream's statistics meanwhile.
  void pumpFor(Clock::duration length, std::uint64_t& residentPeak) {
    const auto start = Clock::now();
    const std::uint64_t base = r_.harness.main().now();
    auto nextSample = start;
    while (Clock::now() - start < length) {
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      const std::size_t ran = r_.harness.main().advanceTo(base + elapsed) + r_.harness.queue().advanceTo(base + elapsed);
      if (Clock::now() >= nextSample) {
        residentPeak = std::max(residentPeak, residentBytes());
        if (const auto& line = r_.server().stats()) {
          // "… fps · 12.3 Mbit/s · …"
          const auto at = line->find(" Mbit/s");
          const auto from = line->rfind(' ', at - 1);
          if (at != std::string::npos && from != std::string::npos) {
            megabitsPeak_ = std::max(megabitsPeak_, std::atof(line->substr(from + 1, at - from - 1).c_str()));
          }
        }
        nextSample += 50ms;
      }
      if (ran == 0) std::this_thread::sleep_for(50us);
    }
  }

  std::shared_ptr<CostlyDesktop> desktop_ = std::make_shared<CostlyDesktop>();
  std::shared_ptr<CostlyAssistant> assistant_ = std::make_shared<CostlyAssistant>();
  std::shared_ptr<CostlyPasteboard> pasteboard_ = std::make_shared<CostlyPasteboard>();
  std::atomic<int> framesEncoded_{0};
  ExecutorPool mainThread_{1};
  std::shared_ptr<Executor> sessionsMain_ = mainThread_.makeExecutor();
  RelayedStream stream_;
  RelayedServer r_;
  std::uint64_t nextPing_ = 1;
  double megabitsPeak_ = 0;  // the highest rate a statistics line showed
};

TEST_P(RequestFlood, StaysBoundedAndTheNextDeviceIsServedAsAfterAQuietOne) {
  const FloodKind& kind = GetParam();

  // Without a flood: a device takes over from a quiet one.
  DeviceEnd first("First Phone");
  DeviceEnd afterQuiet("Quiet Phone");
  r_.pair(first);
  r_.pair(afterQuiet);
  ASSERT_TRUE(connectAndMeasure(first).ok);
  const Served quiet = connectAndMeasure(afterQuiet);
  ASSERT_TRUE(quiet.ok);

  // The flooder takes over and floods; the no-ops and the resident size are measured meanwhile.
  DeviceEnd flooder("Flooding Phone");
  r_.pair(flooder);
  ASSERT_TRUE(connectAndMeasure(flooder).ok);
  if (kind.streams) {
    ASSERT_TRUE(startStream(flooder)) << "the flooder's stream did not start";
  }
  r_.harness.settle();

  // The no-ops' delays on the quiet host first, for comparison.
  std::uint64_t residentPeak = residentBytes();
  const double quietP99 = percentile(noOpDelays(1s, residentPeak), 0.99);

  megabitsPeak_ = 0;
  std::atomic<bool> flooding{true};
  std::atomic<std::uint64_t> sent{0};
  std::thread floodThread([&] {
    for (std::uint64_t n = 0; flooding && kind.send(flooder, n); ++n) ++sent;
  });
  // The growth counts from a moment into the flood: what a flood's first requests take once (the
  // sockets' buffers, the threads' allocator caches) is no growth; a backlog goes on growing.
  pumpFor(floodWarmUp, residentPeak);
  const std::uint64_t residentBefore = residentBytes();
  residentPeak = residentBefore;
  // The no-ops stop before the next device comes, so what they measure is the flood alone.
  const std::vector<double> values = noOpDelays(floodWindow, residentPeak);

  // A device takes over while the flood goes on.
  DeviceEnd taker("Next Phone");
  r_.pair(taker);
  const Served flooded = connectAndMeasure(taker);
  std::optional<std::chrono::milliseconds> takersWork;
  if (flooded.ok && kind.ask) {
    const auto asked = Clock::now();
    if (kind.ask(taker) && r_.harness.pumpUntil([&] { return kind.served(*this, taker); }, slowestWork)) {
      takersWork = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    }
  }
  flooding = false;
  // The flooder's writes end once the host has closed its connection (a while after the takeover,
  // on the host's clock), or at once for datagrams.
  for (int round = 0; round < 100 && !flooder.finished(); ++round) {
    r_.harness.pumpUntil([&] { return flooder.finished(); }, 50ms);
    r_.harness.advance(100ms);
  }
  floodThread.join();
  residentPeak = std::max(residentPeak, residentBytes());

  const double p99 = percentile(values, 0.99);
  const std::uint64_t growth = residentPeak > residentBefore ? residentPeak - residentBefore : 0;
  std::printf("%s: %llu requests in %.1f s; resident growth %.1f MB (bound %.0f MB); host queue no-op p99 %.2f ms "
              "(goal %.0f ms; %.2f ms on the quiet host), max %.2f ms over %zu no-ops; the next device admitted in %lld ms (%lld ms after a "
              "quiet device), ping median %lld ms (%lld ms); work done: %d reads, %d focuses, %llu clipboard writes\n",
              kind.name, static_cast<unsigned long long>(sent.load()),
              std::chrono::duration<double>(floodWarmUp + floodWindow).count(), static_cast<double>(growth) / 1e6,
              static_cast<double>(residentGrowthBound) / 1e6, p99, noOpP99GoalMs, quietP99, percentile(values, 1.0),
              values.size(), static_cast<long long>(flooded.admission.count()),
              static_cast<long long>(quiet.admission.count()), static_cast<long long>(flooded.medianRoundTrip.count()),
              static_cast<long long>(quiet.medianRoundTrip.count()), assistant_->reads.load(), desktop_->focused.load(),
              static_cast<unsigned long long>(pasteboard_->count_.load()));

  EXPECT_GT(sent.load(), 10u) << "the flood did not get going";
  EXPECT_LT(growth, residentGrowthBound);
  EXPECT_LT(p99, noOpP99BoundMs);
  ASSERT_TRUE(flooded.ok) << "the device that came during the flood was not served";
  EXPECT_LT(flooded.admission, std::max(quiet.admission * 4, std::chrono::milliseconds(slowestAdmission)));
  EXPECT_LT(flooded.medianRoundTrip, longestRoundTrip);
  if (kind.streams) {
    EXPECT_LT(megabitsPeak_, resendMegabitsBound) << "resent more than the budget allows";
    std::printf("%s: the flooder's stream sent at most %.1f Mbit/s (bound %.1f)\n", kind.name, megabitsPeak_,
                resendMegabitsBound);
  }
  if (kind.ask) {
    EXPECT_TRUE(takersWork.has_value()) << "the next device's request waited behind the flood";
    if (takersWork) std::printf("%s: the next device's own request was done in %lld ms\n", kind.name,
                                static_cast<long long>(takersWork->count()));
  }
  EXPECT_TRUE(r_.endSessions({&first, &afterQuiet, &flooder, &taker}));
}

bool focused(RequestFlood& test, DeviceEnd&) { return test.desktop().nextDeviceServed.load(); }
bool written(RequestFlood& test, DeviceEnd&) { return test.pasteboard().nextDeviceServed.load(); }

INSTANTIATE_TEST_SUITE_P(Kinds, RequestFlood, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<FloodKind>& kind) { return std::string(kind.param.name); });

}  // namespace
}  // namespace qs::test
