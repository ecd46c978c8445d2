// Intake and flow routing on real executors, for ThreadSanitizer: connections, junk datagrams and
// two devices' datagrams arrive from several threads while the server routes on its main executor
// and the host queue.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "kit/base/asio_executor.h"
#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"

namespace qs::test {
namespace {

// Loads a real HostServer from several threads at once and checks that two devices' datagrams
// still reach their sessions and that the limits hold. The server runs on two executors of a
// four-thread pool, while plain threads open connections, send junk and play the devices.
// onExecutor posts a read to an executor and blocks until the result is back, so server state is
// read where the server changes it; it is for threads outside that executor. The load threads are
// joined first, then the watcher, and the server is released on its main executor before the
// executors close.
template <typename T>
T onExecutor(Executor& executor, std::function<T()> read) {
  std::promise<T> done;
  executor.post([&] { done.set_value(read()); });
  return done.get_future().get();
}

TEST(HostServerStress, IntakeAndFlowsFromManyThreads) {
  ServerHarness harness;
  ExecutorPool pool(4);
  auto main = pool.makeExecutor();
  auto queue = pool.makeExecutor();
  auto& services = harness.services();
  services.main = main;
  services.queue = queue;
  services.socketExecutor = queue->strand();
  services.advertiser = nullptr;
  std::shared_ptr<HostServer> server = HostServer::create(services);
  main->post([server] { server->start(); });
  std::uint16_t udpPort = 0;
  std::uint16_t tcpPort = 0;
  // Waits up to 5 s (500 times 10 ms); port 0 stands for a listener that is not open yet.
  for (int i = 0; i < 500 && tcpPort == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tcpPort = onExecutor<std::uint16_t>(*main, [&] { return server->controlPort().value_or(0); });
  }
  ASSERT_NE(tcpPort, 0);
  udpPort = onExecutor<std::uint16_t>(*main, [&] { return server->udpPortForSessions(); });

  asio::io_context io;
  // Held until the test ends, so the two sessions that will receive datagrams keep their
  // connections.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> first;
  for (int i = 0; i < 2; ++i) {
    first.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    first.back()->connect({asio::ip::address_v4::loopback(), tcpPort});
  }
  for (int i = 0; i < 500 && harness.made().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(harness.made().size(), 2u);
  // Both devices send from loopback on ports the system picks, so only the key tells their
  // datagrams apart.
  const Bytes keyA(32, 0xA1), keyB(32, 0xB2);
  harness.made(0)->makeEligible(std::make_shared<DatagramOpener>(keyA));
  harness.made(1)->makeEligible(std::make_shared<DatagramOpener>(keyB));
  harness.made(0)->raise(HostSession::Authenticated{"A", "QQ==", CipherSuite::classic});
  harness.made(1)->raise(HostSession::Authenticated{"B", "Qg==", CipherSuite::classic});

  std::atomic<bool> stop{false};
  // Not atomic: only the watcher writes it, and the test reads it after joining that thread.
  std::size_t mostPending = 0;
  std::thread watcher([&] {
    while (!stop) mostPending = std::max(mostPending, server->datagramListener()->pendingFlows());
  });
  std::thread connector([&] {
    asio::io_context local;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    for (int i = 0; i < 100; ++i) {
      sockets.push_back(std::make_unique<asio::ip::tcp::socket>(local));
      std::error_code ignored;
      // Errors are ignored because the host may turn connections away under load; the attempts are
      // what matters.
      sockets.back()->connect({asio::ip::address_v4::loopback(), tcpPort}, ignored);
    }
  });
  std::thread junk([&] {
    asio::io_context local;
    const Bytes bytes(80, 0x33);
    for (int i = 0; i < 300; ++i) {
      // A new socket for each datagram gives a changing source port, so the junk looks like many
      // separate flows instead of one.
      asio::ip::udp::socket s(local, {asio::ip::address_v4::loopback(), 0});
      s.send_to(asio::buffer(bytes), {asio::ip::address_v4::loopback(), udpPort});
    }
  });
  // While junk fills the pending flows a device's datagrams are dropped, by design; like a real
  // device, which keeps sending keepalives, it goes on until its session has heard from it.
  auto device = [&](const Bytes& key, std::size_t index) {
    asio::io_context local;
    DatagramSealer sealer(key);
    asio::ip::udp::socket s(local, {asio::ip::address_v4::loopback(), 0});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // At least 200 datagrams go out. After that the device continues only while its session has
    // received nothing, for at most 10 s from its start.
    for (int i = 0; i < 200 || (harness.made(index)->received().empty() && std::chrono::steady_clock::now() < deadline);
         ++i) {
      s.send_to(asio::buffer(*sealer.seal(Bytes{0x02, static_cast<std::uint8_t>(i)})), asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), udpPort});
      // Pauses after every 50th datagram at first, then after each one, which leaves the server
      // time to drain the junk.
      if (i % 50 == 49 || i >= 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  std::thread deviceA(device, keyA, 0);
  std::thread deviceB(device, keyB, 1);
  for (auto* t : {&connector, &junk, &deviceA, &deviceB}) t->join();

  // The last datagrams may still be on their way through the executors when the senders have
  // finished.
  for (int i = 0; i < 500 && (harness.made(0)->received().empty() || harness.made(1)->received().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  watcher.join();
  EXPECT_FALSE(harness.made(0)->received().empty());
  EXPECT_FALSE(harness.made(1)->received().empty());
  EXPECT_LE(mostPending, UdpFlowDemux::maxPendingFlows);
  EXPECT_LE(onExecutor<std::size_t>(*main, [&] { return server->sessionCount(); }), HostServer::maxRegistered + 1);
  // The first byte of the plaintext the devices sealed, so this shows that sessions receive opened
  // payloads.
  for (const auto& b : harness.made(0)->received()) EXPECT_EQ(b[0], 0x02);

  main->post([&server] { server.reset(); });
  // Waits until the reset has run: it captures the local pointer by reference and needs main still
  // open.
  onExecutor<int>(*main, [] { return 0; });
  queue->close();
  main->close();
}

}  // namespace
}  // namespace qs::test
