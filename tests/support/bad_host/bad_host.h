#pragma once
// A host that misbehaves on purpose, so that tests can show the test device refusing it. It is built
// from the kit's host side of the handshake and serves one device, on a loopback port of its own,
// with one deliberate fault:
//   badSignature      the host proof's signature has one bit flipped;
//   replayedDatagram  after a sound handshake and the "accepted" verdict, it sends the device's
//                     datagram port a sealed helloAck, the very same bytes again, then a fresh one.
// Without a fault it is a plain well-behaved host, which shows that the device refuses the fault
// and not the host. It runs on a thread of its own; read the report after join().

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/channel/device_identity.h"

namespace qs::test {

class BadHost {
 public:
  enum class Fault { none, badSignature, replayedDatagram };

  struct Report {
    std::optional<CipherSuite> suite;  // the suite its hello chose
    bool proofSent = false;
    std::size_t framesAfterProof = 0;  // what the device sent after the proof, until it closed
    std::vector<Bytes> datagramsSent;  // in the order sent
    std::string failure;               // why it stopped before the proof, when it did
  };

  // `deviceDatagrams`: where the replayedDatagram fault sends its datagrams.
  explicit BadHost(Fault fault, std::optional<asio::ip::udp::endpoint> deviceDatagrams = std::nullopt);
  ~BadHost();
  BadHost(const BadHost&) = delete;
  BadHost& operator=(const BadHost&) = delete;

  std::uint16_t port() const { return port_; }
  const DeviceIdentity& identity() const { return identity_; }
  void join();
  const Report& report() const { return report_; }

 private:
  void serve();
  bool sendFrame(asio::ip::tcp::socket& socket, ByteView payload);
  std::optional<Bytes> receiveFrame(asio::ip::tcp::socket& socket);
  void sendDatagrams(DatagramSealer& sealer);

  Fault fault_;
  std::optional<asio::ip::udp::endpoint> deviceDatagrams_;
  DeviceIdentity identity_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Report report_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

}  // namespace qs::test
