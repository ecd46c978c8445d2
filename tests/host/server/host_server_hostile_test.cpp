// A paired device that turns hostile against the real server and sessions on loopback: it floods
// pings and window-list requests and never reads the answers. It is ended as not reading, with its
// record; the host's memory stays bounded; the next paired device is admitted and answered.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "tests/host/server/server_harness.h"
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

class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    HostSession::Services base = harness.realSessionServices();
    // Eighty windows with long titles: each list answer is some kilobytes, as on a busy desktop.
    auto windows = std::make_shared<FakeWindowManager>();
    std::vector<FakeWindowManager::Listed> entries;
    for (std::uint32_t i = 1; i <= 80; ++i) {
      entries.push_back({MacWindow{i, "Application " + std::to_string(i), std::string(100, 't'), "org.example.app"},
                         {static_cast<std::int32_t>(1000 + i), "Application"}});
    }
    windows->setWindows(std::move(entries));
    base.windowManager = windows;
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

  bool endedAs(std::string_view reason) {
    for (const auto& record : harness.records(AccessEvent::sessionEnd)) {
      if (record.fields.at("reason").text() == reason) return true;
    }
    return false;
  }

  ServerHarness harness;
  std::uint16_t port = 0;
};

TEST_F(Hostile, AFlooderThatDoesNotReadIsEndedAndTheNextDeviceIsServed) {
  const std::uint64_t residentBefore = residentBytes();

  // The flooder: asks and asks, reads nothing.
  auto flooder = pairedDevice("Hostile Phone");
  std::atomic<int> floodSent{0};
  std::atomic<bool> floodEnded{false};
  flooder->run([&](TestDevice& d) {
    TestDevice::Outcome outcome;
    if (d.handshake(TestDevice::Options{}, outcome)) {
      for (int i = 0; i < floodLimit; ++i) {
        const bool ok = i % 4 == 0 ? d.sendMessage(M(M::ListWindows{}))
                                   : d.sendMessage(M(M::Ping{static_cast<std::uint64_t>(i)}));
        if (!ok) break;
        ++floodSent;
      }
    }
    floodEnded = true;
  });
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

}  // namespace
}  // namespace qs::test
