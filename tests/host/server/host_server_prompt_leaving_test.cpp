// A device that leaves while its pairing prompt or its connection confirmation shows, against the
// real server and sessions on loopback: the prompt closes as when the device gives up, with its
// record, and the next device is served.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "kit/accesslog/access_event.h"
#include "kit/channel/device_identity.h"
#include "kit/store/security_settings.h"
#include "kit/trust/paired_peers.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;

enum class Prompt { pairing, confirmation };

enum class Leaving {
  close,            // closes its connection
  reset,            // its connection breaks (a reset)
  afterEarlyBytes,  // sends frames nobody reads yet, then ends its sending
};

struct Case {
  const char* name;
  Prompt prompt;
  Leaving leaving;
};

void PrintTo(const Case& value, std::ostream* out) { *out << value.name; }

class PromptLeaving : public ::testing::TestWithParam<Case> {
 protected:
  PromptLeaving() {
    HostSession::Services base = harness.realSessionServices();
    harness.services().makeSession = HostSessionEntry::factory(base);
    harness.services().advertiser = nullptr;
    server = &harness.make();
    EXPECT_TRUE(SecuritySettings(harness.defaults()).setConfirmConnections(true));
    server->start();
    harness.settle();
  }

  ~PromptLeaving() override {
    if (!server->shuttingDown()) server->shutdown();
    harness.pumpUntil([&] { return first.finished() && (!secondRuns || second.finished()); });
    first.join();
    second.join();
  }

  bool promptShown(Prompt prompt) {
    return prompt == Prompt::pairing ? harness.presenter().pairingShown() : harness.presenter().confirmationShown();
  }

  // "pairing.denied/left" and the like: the prompt records in order.
  std::vector<std::string> promptRecords() {
    std::vector<std::string> out;
    for (const auto& record : harness.records()) {
      if (record.event.rfind("pairing.", 0) != 0 && record.event.rfind("confirm.", 0) != 0) continue;
      const auto reason = record.fields.find("reason");
      out.push_back(record.event + (reason == record.fields.end() ? "" : "/" + reason->second.text()));
    }
    return out;
  }

  void pair(const TestDevice& device) {
    EXPECT_TRUE(PairedPeers(harness.defaults()).add(device.identity().publicKey(), "Phone"));
  }

  ServerHarness harness;
  HostServer* server = nullptr;
  // What the devices' threads use outlives them.
  TestDevice::Options options;
  std::atomic<bool> handshook{false};
  std::atomic<bool> ponged{false};
  TestDevice::Outcome outcome;
  bool secondRuns = false;
  TestDevice first{*DeviceIdentity::fresh()};
  TestDevice second{*DeviceIdentity::fresh()};
};

TEST_P(PromptLeaving, ThePromptClosesAndTheNextDeviceIsServed) {
  const Case& c = GetParam();
  options.needsPairing = c.prompt == Prompt::pairing;
  if (c.prompt == Prompt::confirmation) {
    pair(first);
    pair(second);
  }

  ASSERT_TRUE(first.connect(*server->controlPort()));
  first.run([this, c](TestDevice& d) {
    TestDevice::Outcome firstOutcome;
    if (!d.handshake(options, firstOutcome)) return;
    handshook = true;
    if (c.leaving == Leaving::afterEarlyBytes) {
      for (int i = 0; i < 3; ++i) d.sendMessage(M(M::ClientCaps{{"files"}}));
    }
  });
  ASSERT_TRUE(harness.pumpUntil([&] { return promptShown(c.prompt) && first.finished(); }));
  ASSERT_TRUE(handshook);

  switch (c.leaving) {
    case Leaving::close:
      first.close();
      break;
    case Leaving::reset:
      first.reset();
      break;
    case Leaving::afterEarlyBytes: {
      // The host has found the early bytes unread and waits for its next look.
      const auto nextLook = [&] {
        return harness.queue().now() + static_cast<std::uint64_t>(
                                           std::chrono::microseconds(HostSession::promptWatchPause).count());
      };
      ASSERT_TRUE(harness.pumpUntil([&] { return harness.queue().nextDue() == nextLook(); }));
      first.finishSending();
      ASSERT_TRUE(harness.pumpUntil([&] { return first.endAcknowledged(); }));
      EXPECT_TRUE(promptShown(c.prompt));
      // That look, within a second of virtual time, finds the device gone.
      harness.advance(HostSession::promptWatchPause);
      break;
    }
  }
  ASSERT_TRUE(harness.pumpUntil([&] { return !promptShown(c.prompt) && server->sessionCount() == 0; }));
  const std::string left = c.prompt == Prompt::pairing ? "pairing.denied/left" : "confirm.denied/left";
  const std::string requested = c.prompt == Prompt::pairing ? "pairing.requested" : "confirm.requested";
  EXPECT_EQ(promptRecords(), (std::vector<std::string>{requested, left}));

  // A device that left at the pairing prompt counts a strike, whose cool-down (4 s) turns the next
  // request away as busy; a confirmation counts none.
  if (c.prompt == Prompt::pairing) harness.advance(5s);

  ASSERT_TRUE(second.connect(*server->controlPort()));
  secondRuns = true;
  second.run([this](TestDevice& d) {
    if (!d.handshake(options, outcome)) return;
    // Sent while the prompt shows: the watch of the connection must leave it for the control channel.
    d.sendMessage(M(M::Ping{7}));
    while (auto plain = d.receivePlaintext()) {
      if (!outcome.verdict) {
        outcome.verdict = std::string(plain->begin(), plain->end());
      } else if (ControlMessage::decode(ByteView(*plain)) == M(M::Pong{7})) {
        ponged = true;
        break;
      }
    }
    d.readUntilClosed(outcome);
  });
  ASSERT_TRUE(harness.pumpUntil([&] { return promptShown(c.prompt); }));
  if (c.prompt == Prompt::pairing) {
    harness.presenter().answerPairing(true);
  } else {
    harness.presenter().answerConfirmation(true);
  }
  ASSERT_TRUE(harness.pumpUntil([&] { return !harness.records(AccessEvent::sessionStart).empty(); }));
  EXPECT_EQ(server->connectedKey(), PairedPeers::keyText(second.identity().publicKey()));
  EXPECT_TRUE(harness.pumpUntil([&] { return ponged.load(); })) << "the ping sent at the prompt went unanswered";
  server->shutdown();
  ASSERT_TRUE(harness.pumpUntil([&] { return second.finished(); }));
  EXPECT_EQ(outcome.verdict.value_or(""), "accepted");
}

const Case cases[] = {
    {"ClosedAtThePairingPrompt", Prompt::pairing, Leaving::close},
    {"ResetAtThePairingPrompt", Prompt::pairing, Leaving::reset},
    {"LeftAfterEarlyBytesAtThePairingPrompt", Prompt::pairing, Leaving::afterEarlyBytes},
    {"ClosedAtTheConfirmation", Prompt::confirmation, Leaving::close},
    {"ResetAtTheConfirmation", Prompt::confirmation, Leaving::reset},
    {"LeftAfterEarlyBytesAtTheConfirmation", Prompt::confirmation, Leaving::afterEarlyBytes},
};

INSTANTIATE_TEST_SUITE_P(Table, PromptLeaving, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qs::test
