// A file the device cancels with a hostile reason, through a real session: the reason reaches the
// panel and the diagnostic log without its line break or its direction override.

#include <gtest/gtest.h>

#include "kit/channel/device_identity.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/fake_screen_lock.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

// A real server listens on its control port while a test device, running its script beside the
// test, connects, offers a file and cancels it. The test pumps the harness until each step shows
// in the server's state, then checks the panel text and the log.
TEST(FilesEndToEnd, APeersCancelReasonArrivesCleaned) {
  ScopedDiagnosticRecorder log;
  ServerHarness harness;
  TempFolder downloads("qs-server-files");
  ExecutorPool pool(1);
  HostSession::Services base = harness.realSessionServices();
  base.downloadsFolder = downloads.path();
  // Captures the pool by reference, so the pool must exist whenever a queue is made.
  base.makeFileQueue = [&pool] { return std::shared_ptr<Executor>(pool.makeExecutor()); };
  // The services are replaced before make(), so the server is built with real sessions and no
  // advertiser.
  harness.services().makeSession = HostSessionEntry::factory(base);
  harness.services().advertiser = nullptr;
  auto& server = harness.make();
  server.start();
  harness.settle();

  TestDevice device(*DeviceIdentity::fresh());
  const std::string key = PairedPeers::keyText(device.identity().publicKey());
  ASSERT_TRUE(PairedPeers(harness.defaults()).add(device.identity().publicKey(), "Phone"));
  // Permissions are stored under the text form of the device's public key.
  ASSERT_TRUE(PeerPermissions(harness.defaults()).set(DevicePermissions{true, true, true, true, false}, key));
  TestDevice::Outcome outcome;
  std::atomic<bool> offered{false};
  // Set by the test and polled by the device's script, hence atomic.
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(device.connect(*server.controlPort()));
  device.run([&](TestDevice& d) {
    if (!d.handshake(TestDevice::Options{}, outcome)) return;
    d.sendMessage(ControlMessage(ControlMessage::FileOffer{7, "notes.txt", 100}));
    offered = true;
    while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Uses the offer's id, 7, to cancel that same file.
    d.sendMessage(ControlMessage(ControlMessage::FileCancel{7, "Stopped\nhere \u202Etxt.exe"}));
    d.readUntilClosed(outcome);
  });
  // Waits until the offer is listed, so the cancel meets a known transfer.
  ASSERT_TRUE(harness.pumpUntil([&] { return !server.transfers().empty(); }));
  EXPECT_EQ(server.transfers()[0].device, "Test Phone");
  EXPECT_EQ(server.transfers()[0].info.name, "notes.txt");
  cancel = true;
  ASSERT_TRUE(harness.pumpUntil([&] { return server.fileProblem().has_value(); }));
  EXPECT_TRUE(server.transfers().empty());
  const std::string problem = *server.fileProblem();
  EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
  EXPECT_EQ(problem.find("\u202E"), std::string::npos) << problem;
  EXPECT_EQ(problem.rfind("“notes.txt”: Stopped", 0), 0u) << problem;
  // Without this flag, a log lacking the line would pass unnoticed.
  bool logged = false;
  for (const auto& line : log.lines()) {
    if (line.rfind("file incoming failed: \"notes.txt\" (Stopped", 0) != 0) continue;
    logged = true;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find("\u202E"), std::string::npos);
  }
  EXPECT_TRUE(logged);

  // Shutdown comes first: the device reads until its connection closes, and only then can it be
  // joined.
  server.shutdown();
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  device.join();
}

}  // namespace
}  // namespace qs::test
