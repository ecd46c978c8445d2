// A paired device that turns hostile against the real server and sessions on loopback: it floods
// pings and window-list requests and never reads the answers. It is ended as not reading, with its
// record; the host's memory stays bounded; the next paired device is admitted and answered; a device
// that was streaming before the flood goes on streaming and being answered through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/accesslog/access_event.h"
#include "kit/channel/device_identity.h"
#include "kit/trust/paired_peers.h"
#include "kit/wire/framed_connection.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "tests/host/server/relayed_route.h"
#include "tests/host/server/relayed_stream.h"
#include "tests/host/server/server_harness.h"
#include "tests/host/session/stream_device.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/test_device/test_device.h"

// AddressSanitizer keeps 256 MB of freed memory by default, which would hide most of what the bound
// shows; an environment's own ASAN_OPTIONS still win.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

namespace qs::test {
namespace {

using M = ControlMessage;

std::uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The send queue's bound, the socket buffers on both sides of loopback, and the sanitizer's quarantine
// of freed memory (kept small below) all fit; a queue without bound grows past it within the flood.
constexpr std::uint64_t residentGrowthBound = 512ull * 1024 * 1024;
// Messages the flooder sends at most: far more answers than the queue and the buffers hold.
constexpr int floodLimit = 2'000'000;

// Eighty windows with long titles: each list answer is some kilobytes, as on a busy desktop.
std::shared_ptr<FakeWindowManager> busyDesktop() {
  auto windows = std::make_shared<FakeWindowManager>();
  std::vector<FakeWindowManager::Listed> entries;
  for (std::uint32_t i = 1; i <= 80; ++i) {
    entries.push_back({MacWindow{i, "Application " + std::to_string(i), std::string(100, 't'), "org.example.app"},
                       {static_cast<std::int32_t>(1000 + i), "Application"}});
  }
  windows->setWindows(std::move(entries));
  return windows;
}

// The flooder's script: asks and asks (a window list for every three pings), reads nothing.
void flood(TestDevice& d, std::atomic<int>& sent, std::atomic<bool>& ended) {
  TestDevice::Outcome outcome;
  if (d.handshake(TestDevice::Options{}, outcome)) {
    for (int i = 0; i < floodLimit; ++i) {
      const bool ok = i % 4 == 0 ? d.sendMessage(M(M::ListWindows{}))
                                 : d.sendMessage(M(M::Ping{static_cast<std::uint64_t>(i)}));
      if (!ok) break;
      ++sent;
    }
  }
  ended = true;
}

bool endedAs(ServerHarness& harness, std::string_view reason) {
  for (const auto& record : harness.records(AccessEvent::sessionEnd)) {
    if (record.fields.at("reason").text() == reason) return true;
  }
  return false;
}

class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    HostSession::Services base = harness.realSessionServices();
    base.windowManager = busyDesktop();
    harness.services().makeSession = HostSessionEntry::factory(base);
    harness.services().advertiser = nullptr;
    harness.make().start();
    harness.settle();
    port = *harness.server().controlPort();
  }

  std::unique_ptr<TestDevice> pairedDevice(const std::string& name) {
    auto device = std::make_unique<TestDevice>(*DeviceIdentity::fresh());
    EXPECT_TRUE(PairedPeers(harness.defaults()).add(device->identity().publicKey(), name));
    EXPECT_TRUE(device->connect(port));
    return device;
  }

  bool endedAs(std::string_view reason) { return test::endedAs(harness, reason); }

  ServerHarness harness;
  std::uint16_t port = 0;
};

TEST_F(Hostile, AFlooderThatDoesNotReadIsEndedAndTheNextDeviceIsServed) {
  const std::uint64_t residentBefore = residentBytes();

  // The flooder: asks and asks, reads nothing.
  auto flooder = pairedDevice("Hostile Phone");
  std::atomic<int> floodSent{0};
  std::atomic<bool> floodEnded{false};
  flooder->run([&](TestDevice& d) { flood(d, floodSent, floodEnded); });
  std::uint64_t residentPeak = residentBefore;
  std::uint64_t rounds = 0;
  ASSERT_TRUE(harness.pumpUntil(
      [&] {
        if (++rounds % 256 == 0) residentPeak = std::max(residentPeak, residentBytes());
        return floodEnded.load();
      },
      std::chrono::seconds(300)));
  residentPeak = std::max(residentPeak, residentBytes());
  ASSERT_TRUE(harness.pumpUntil([&] { return endedAs("not-reading"); }, std::chrono::seconds(30)))
      << floodSent << " messages sent without the host ending the session";
  flooder->join();
  const std::uint64_t growth = residentPeak > residentBefore ? residentPeak - residentBefore : 0;
  EXPECT_LT(growth, residentGrowthBound);

  // The next device is admitted and answered as usual.
  auto good = pairedDevice("Good Phone");
  std::atomic<int> answered{0};
  std::atomic<bool> goodFailed{false};
  good->run([&](TestDevice& d) {
    TestDevice::Outcome outcome;
    if (!d.handshake(TestDevice::Options{}, outcome)) return goodFailed.store(true);
    for (std::uint64_t n = 1; n <= 20; ++n) {
      if (!d.sendMessage(M(M::Ping{n}))) return goodFailed.store(true);
      for (;;) {
        auto plain = d.receivePlaintext();
        if (!plain) return goodFailed.store(true);
        const auto message = M::decode(ByteView(*plain));
        if (message && message->as<M::Pong>() && message->as<M::Pong>()->value == n) break;
      }
      ++answered;
    }
  });
  ASSERT_TRUE(harness.pumpUntil([&] { return good->finished(); }, std::chrono::seconds(60)));
  good->join();
  EXPECT_FALSE(goodFailed);
  EXPECT_EQ(answered, 20);
  std::printf("flood: %d messages before the end; resident growth %.1f MB (bound %.0f MB)\n", floodSent.load(),
              static_cast<double>(growth) / 1e6, static_cast<double>(residentGrowthBound) / 1e6);
}

// The host serves one device at a time: a device that authenticates takes over from the one before.
// So a device that streams beside a flood is the one that takes over from the flooding device while
// its flood is under way: it is admitted within four times as long as a device that took over from a
// quiet one (or 5 s), streams at no less than a quarter of that one's frame rate, and the median of
// its ping round trips stays under half a second (generous for a loaded two-core machine under the
// sanitizers).
TEST(HostileBeside, ADeviceTakingOverFromAFloodingOneStreamsAsAfterAQuietOne) {
  constexpr int pictures = 8;
  constexpr int pings = 7;
  constexpr double slowestShare = 0.25;
  constexpr std::chrono::milliseconds longestRoundTrip{500};
  constexpr std::chrono::milliseconds slowestAdmission{5000};

  RelayedStream stream;
  RelayedServer r([&](HostSession::Services& services) {
    stream.addStreamServices(services);
    services.windowManager = busyDesktop();
  });

  struct Figures {
    bool streamed = false;
    double framesPerSecond = 0;
    std::chrono::milliseconds admission{0};
    std::chrono::milliseconds medianRoundTrip{0};
  };
  std::uint64_t nextPing = 1;
  // Connects the device, starts its stream, and measures its pictures and pings.
  const auto streamAndMeasure = [&](DeviceEnd& device) {
    Figures figures;
    const auto connecting = std::chrono::steady_clock::now();
    if (!device.startRelayed(r.relay, r.hostID(), std::string(RelayedServer::accessKey)) || !r.waitHandshook(device)) {
      return figures;
    }
    figures.admission =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connecting);
    const std::size_t capturersBefore = stream.capturerCount();
    if (!r.helloAnswered(device) || !device.send(M(M::Start{StartRig::request()})) ||
        !r.waitFor<M::Started>(device)) {
      return figures;
    }
    if (!r.harness.pumpUntil([&] {
          auto capturer = stream.lastCapturer();
          return stream.capturerCount() > capturersBefore && capturer && capturer->running();
        })) {
      return figures;
    }
    StreamDevice::Link link;
    link.pump = [&](const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
      r.harness.pumpUntil(predicate, limit);
    };
    link.receive = [&](std::chrono::milliseconds limit) { return device.receiveDatagram(limit); };
    link.send = [&](ByteView plaintext) { device.sendDatagram(plaintext); };
    link.deliverPicture = [&] {
      r.harness.advance(std::chrono::microseconds(16'667));
      const std::uint64_t at = r.harness.main().now();
      stream.lastCapturer()->deliverPicture();
      return at;
    };
    StreamDevice receiver(std::move(link));
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < pictures; ++n) receiver.picture();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.framesPerSecond = static_cast<double>(receiver.frames.size()) / seconds;
    const auto median = r.medianPingRoundTrip(device, pings, nextPing);
    if (!median) return figures;
    figures.medianRoundTrip = *median;
    figures.streamed = true;
    return figures;
  };

  // Without a flood: the first device streams, the second takes over from it and streams.
  DeviceEnd first("First Phone");
  DeviceEnd afterQuiet("Quiet Phone");
  r.pair(first);
  r.pair(afterQuiet);
  ASSERT_TRUE(streamAndMeasure(first).streamed);
  const Figures quiet = streamAndMeasure(afterQuiet);
  ASSERT_TRUE(quiet.streamed);

  // The flooder takes over and floods; the next device takes over while the flood is under way.
  TestDevice flooder(*DeviceIdentity::fresh());
  ASSERT_TRUE(PairedPeers(r.harness.defaults()).add(flooder.identity().publicKey(), "Hostile Phone"));
  ASSERT_TRUE(flooder.connect(*r.server().controlPort()));
  // Whatever fails, the flooder's blocked writes end before its thread is joined.
  struct Unblock {
    TestDevice& device;
    ~Unblock() { device.shutdownConnection(); }
  } unblock{flooder};
  std::atomic<int> floodSent{0};
  std::atomic<bool> floodEnded{false};
  flooder.run([&](TestDevice& d) { flood(d, floodSent, floodEnded); });
  ASSERT_TRUE(r.harness.pumpUntil([&] { return floodSent.load() >= 5'000 || floodEnded.load(); }, std::chrono::seconds(60)));
  ASSERT_FALSE(floodEnded.load()) << "the flood ended before the next device came";
  DeviceEnd afterFlood("Streaming Phone");
  r.pair(afterFlood);
  const Figures flooded = streamAndMeasure(afterFlood);
  ASSERT_TRUE(flooded.streamed) << "the device that came during the flood was not served";
  // The flooder's connection closes a moment after its parting text, on the host's clock.
  for (int round = 0; round < 100 && !floodEnded.load(); ++round) {
    r.harness.pumpUntil([&] { return floodEnded.load(); }, std::chrono::milliseconds(50));
    r.harness.advance(std::chrono::milliseconds(100));
  }
  const bool closedByHost = floodEnded.load();
  flooder.shutdownConnection();
  flooder.join();
  EXPECT_TRUE(closedByHost);
  EXPECT_TRUE(endedAs(r.harness, "taken-over"));

  EXPECT_LT(flooded.admission, std::max(quiet.admission * 4, slowestAdmission));
  EXPECT_GE(flooded.framesPerSecond, quiet.framesPerSecond * slowestShare);
  EXPECT_LT(flooded.medianRoundTrip, longestRoundTrip);
  std::printf("taking over from the flood: admitted in %lld ms (%lld ms from a quiet device), %.1f frames/s (%.1f), "
              "ping median %lld ms (%lld ms); %d flood messages sent\n",
              static_cast<long long>(flooded.admission.count()), static_cast<long long>(quiet.admission.count()),
              flooded.framesPerSecond, quiet.framesPerSecond, static_cast<long long>(flooded.medianRoundTrip.count()),
              static_cast<long long>(quiet.medianRoundTrip.count()), floodSent.load());
  EXPECT_TRUE(r.endSessions({&first, &afterQuiet, &afterFlood}));
}

}  // namespace
}  // namespace qs::test
