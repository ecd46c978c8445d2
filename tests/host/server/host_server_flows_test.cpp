// Datagram flows: the demultiplexer's bounds and routing of new flows to the session that opens them.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"

namespace qs::test {
namespace {

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

// A device's datagram side: its sealer, and one UDP socket per source port it uses.
class Device {
 public:
  Device(std::uint8_t keyFill, std::uint16_t hostPort) : sealer_(key(keyFill)), host_(asio::ip::address_v4::loopback(), hostPort) {
    newPort();
  }
  void newPort() {
    socket_ = std::make_unique<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  // Seals and sends; returns the sealed bytes for a replay.
  Bytes send(Bytes plaintext) {
    Bytes sealed = *sealer_.seal(plaintext);
    sendRaw(sealed);
    return sealed;
  }
  void sendRaw(const Bytes& datagram) { socket_->send_to(asio::buffer(datagram), host_); }

 private:
  asio::io_context io_;
  DatagramSealer sealer_;
  asio::ip::udp::endpoint host_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
};

class Flows : public ::testing::Test {
 protected:
  Flows() {
    harness.services().advertiser = nullptr;
    harness.make().start();
    harness.settle();
    port = harness.server().udpPortForSessions();
    for (int i = 0; i < 2; ++i) harness.server().accept(harness.idleConnection(), port);
    harness.settle();
    a = harness.made(0);
    b = harness.made(1);
    a->makeEligible(std::make_shared<DatagramOpener>(key(0xA1)));
    b->makeEligible(std::make_shared<DatagramOpener>(key(0xB2)));
  }
  UdpFlowDemux& demux() { return *harness.server().datagramListener(); }

  ServerHarness harness;
  std::uint16_t port = 0;
  std::shared_ptr<RecordingSession> a;
  std::shared_ptr<RecordingSession> b;
};

TEST_F(Flows, JunkFromManyPortsIsBoundedAndTheRightSessionsAdopt) {
  ASSERT_NE(port, 0);
  // 200 strangers send before the main executor gets to route anything.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> strangers;
  const Bytes junk(60, 0x5A);
  for (int i = 0; i < 200; ++i) {
    strangers.push_back(std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    strangers.back()->send_to(asio::buffer(junk), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  ASSERT_TRUE(harness.queue().pumpUntil([&] { return demux().flowCount() + demux().droppedDatagrams() >= 200; }));
  EXPECT_EQ(demux().pendingFlows(), UdpFlowDemux::maxPendingFlows);
  EXPECT_EQ(demux().droppedDatagrams(), 200 - UdpFlowDemux::maxPendingFlows);

  // Every trial fails: the flows are cancelled and forgotten.
  harness.settle();
  EXPECT_EQ(demux().pendingFlows(), 0u);
  EXPECT_EQ(demux().flowCount(), 0u);

  Device deviceA(0xA1, port);
  Device deviceB(0xB2, port);
  deviceB.send({0x01, 'b', '1'});
  ASSERT_TRUE(harness.pumpUntil([&] { return b->received().size() == 1; }));
  EXPECT_EQ(b->received()[0], (Bytes{0x01, 'b', '1'}));
  EXPECT_EQ(a->adoptions(), 0);

  const Bytes a1 = deviceA.send({0x01, 'a', '1'});
  ASSERT_TRUE(harness.pumpUntil([&] { return a->received().size() == 1; }));
  // B's trial of A's datagram left B's opener as it was, and A's flow refuses a replay.
  deviceA.sendRaw(a1);
  deviceA.send({0x02, 'a', '2'});
  deviceB.send({0x02, 'b', '2'});
  ASSERT_TRUE(harness.pumpUntil([&] { return a->received().size() == 2 && b->received().size() == 2; }));
  EXPECT_EQ(a->refused(), 1);
  EXPECT_EQ(a->received()[1], (Bytes{0x02, 'a', '2'}));
  EXPECT_EQ(b->received()[1], (Bytes{0x02, 'b', '2'}));
  EXPECT_EQ(demux().flowCount(), 2u);

  // A new port: B takes the new flow, and the old one is forgotten.
  deviceB.newPort();
  deviceB.send({0x02, 'b', '3'});
  ASSERT_TRUE(harness.pumpUntil([&] { return b->received().size() == 3; }));
  harness.settle();
  EXPECT_EQ(b->adoptions(), 2);
  EXPECT_EQ(a->adoptions(), 1);
  EXPECT_EQ(demux().flowCount(), 2u);
}

TEST_F(Flows, OnlyEligibleSessionsAreTriedAndAFlowNobodyOpensIsCancelled) {
  b = nullptr;
  auto c = harness.made(1);
  harness.server().accept(harness.idleConnection(), port);  // a third one, never eligible
  harness.settle();
  Device deviceC(0xC3, port);
  // Sealed for a session that may not take a flow (not authenticated, or relayed).
  deviceC.send({0x01});
  ASSERT_TRUE(harness.pumpUntil([&] { return demux().flowCount() == 1; }));
  harness.settle();
  EXPECT_EQ(demux().flowCount(), 0u);
  EXPECT_EQ(a->adoptions() + c->adoptions() + harness.made(2)->adoptions(), 0);
}

TEST_F(Flows, DatagramsThatArriveBeforeTheAdoptionFollowTheFirstInOrder) {
  Device deviceA(0xA1, port);
  const std::size_t sent = UdpFlowDemux::maxWaitingDatagrams + 20;
  for (std::size_t i = 0; i < sent; ++i) deviceA.send({0x02, static_cast<std::uint8_t>(i)});
  // Only the host queue runs: the flow waits for its route while the rest queue up.
  ASSERT_TRUE(harness.queue().pumpUntil([&] { return demux().droppedDatagrams() == 19; }));
  harness.settle();
  const auto received = a->received();
  ASSERT_EQ(received.size(), 1 + UdpFlowDemux::maxWaitingDatagrams);
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i][1], i);
}

TEST_F(Flows, AFlowWhoseSessionIsGoneStartsAfresh) {
  Device deviceA(0xA1, port);
  deviceA.send({0x01});
  ASSERT_TRUE(harness.pumpUntil([&] { return a->received().size() == 1; }));
  a->raise(HostSession::Ended{std::nullopt, SessionEndCause::device});
  harness.settle();
  std::weak_ptr<RecordingSession> weak = a;
  a.reset();
  harness.release(0);
  ASSERT_TRUE(weak.expired()) << "the registry or a flow still holds the session";
  b->makeEligible(std::make_shared<DatagramOpener>(key(0xA1)));  // the same keys, now B's
  deviceA.send({0x01, 2});
  ASSERT_TRUE(harness.pumpUntil([&] { return b->received().size() == 1; }));
  EXPECT_EQ(demux().flowCount(), 1u);
}

}  // namespace
}  // namespace qs::test
