// The test device against a host that misbehaves: a proof whose signature does not verify fails the
// handshake (the proof did not verify under the key the host's hello named) and the device says
// nothing more; a datagram replayed after a sound handshake is dropped by the device's datagram
// opener while fresh ones still open. The same host without a fault is accepted, under both suites,
// so the refusals are the faults'.

#include <gtest/gtest.h>
#include <poll.h>

#include "kit/channel/datagram_opener.h"
#include "kit/wire/wire.h"
#include "tests/support/bad_host/bad_host.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

using Fault = BadHost::Fault;

struct Meeting {
  bool handshook = false;
  TestDevice::Outcome outcome;
  std::shared_ptr<DatagramOpener> opener;  // the device's, once its handshake installed one
};

// The device meets the bad host once; it sends nothing after its handshake and closes.
Meeting meet(BadHost& host, bool hardened) {
  Meeting run;
  TestDevice device(*DeviceIdentity::fresh());
  EXPECT_TRUE(device.connect(host.port()));
  TestDevice::Options options;
  options.hardened = hardened;
  device.run([&](TestDevice& d) { run.handshook = d.handshake(options, run.outcome); });
  device.join();
  run.opener = device.datagramOpener();
  device.close();
  host.join();
  return run;
}

TEST(BadHost, TheDeviceRefusesAProofWithABadSignature) {
  struct Case {
    const char* name;
    Fault fault;
    bool hardened;
    CipherSuite suite;
    bool accepted;
  };
  const Case cases[] = {
      {"standard suite, sound proof", Fault::none, false, CipherSuite::classic, true},
      {"standard suite, bad signature", Fault::badSignature, false, CipherSuite::classic, false},
      {"hardened suite, sound proof", Fault::none, true, CipherSuite::pq1, true},
      {"hardened suite, bad signature", Fault::badSignature, true, CipherSuite::pq1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadHost host(c.fault);
    const Meeting run = meet(host, c.hardened);
    ASSERT_TRUE(host.report().proofSent) << host.report().failure;
    EXPECT_EQ(host.report().suite, c.suite);
    ASSERT_TRUE(run.outcome.hostHello) << "the host's hello was read";
    EXPECT_EQ(run.outcome.suite, c.suite);
    EXPECT_EQ(run.handshook, c.accepted);
    // The reason: the host's proof was read and did not verify under the key its hello named.
    EXPECT_EQ(run.outcome.proofVerified, c.accepted);
    EXPECT_EQ(run.outcome.hostHello->identityKey, host.identity().publicKey());
    // A refused host gets no word more from the device.
    EXPECT_EQ(host.report().framesAfterProof, 0u);
  }
}

// The device's datagram socket, read with a limit.
std::vector<Bytes> receiveAll(asio::ip::udp::socket& socket, std::size_t expected) {
  std::vector<Bytes> out;
  while (out.size() < expected) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    Bytes buffer(2048);
    const std::size_t n = socket.receive(asio::buffer(buffer));
    buffer.resize(n);
    out.push_back(std::move(buffer));
  }
  return out;
}

TEST(BadHost, TheDeviceDropsAReplayedDatagram) {
  for (const bool hardened : {false, true}) {
    SCOPED_TRACE(hardened ? "hardened suite" : "standard suite");
    asio::io_context context;
    asio::ip::udp::socket datagrams(context, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    BadHost host(Fault::replayedDatagram, datagrams.local_endpoint());
    const Meeting run = meet(host, hardened);
    ASSERT_TRUE(run.handshook);
    ASSERT_TRUE(run.opener);
    ASSERT_EQ(host.report().datagramsSent.size(), 3u);
    EXPECT_EQ(host.report().datagramsSent[0], host.report().datagramsSent[1]) << "the second is a replay";

    const auto received = receiveAll(datagrams, 3);
    ASSERT_EQ(received.size(), 3u);
    const Bytes helloAck{static_cast<std::uint8_t>(DatagramType::helloAck)};
    EXPECT_EQ(run.opener->open(received[0]), helloAck);
    EXPECT_EQ(run.opener->open(received[1]), std::nullopt) << "the replay opened";
    EXPECT_EQ(run.opener->open(received[2]), helloAck) << "a fresh datagram after the replay";
  }
}

}  // namespace
}  // namespace qs::test
