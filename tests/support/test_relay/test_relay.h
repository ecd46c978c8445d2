#pragma once
// A relay server for tests, written apart from the host's relay code (Asio and libcrypto only) so
// that both ends of the protocol are not the same code. It listens on one loopback address (TCP,
// plain or TLS, and UDP on the same address), follows a script per accepted connection, records
// every line a host sends (up to 8 KiB each, so over-long host lines show) and checks the
// registration's id and signature itself.
//
// Each accepted connection takes the next ConnectionScript (or the default one): it opens with its
// first write (a challenge or greeting, possibly followed by more bytes in the same write), with
// silence, or by closing at once. The first line the host sends decides the connection's kind: role
// "host" is a registration (checked, then answered with the script's answers), role "accept" a
// relayed session, after which every further byte is collected raw. The relay runs its own thread;
// every accessor is safe from the test's thread.
//
// Devices reach it on a second, plain listener (devicePort(); the test device speaks no TLS). A
// device's first line is a client registration ({"id","key","role":"client"}) naming a registered
// host by its id; the relay then announces a fresh token on that host's registration connection
// ({"incoming","udp"}), and when the host's session connection accepts that token the two
// connections are bridged: the device reads {"ok":true,"token","udp"} and from then on every byte
// goes across unchanged. A client line for no registered host, or with another key than the host
// registered with, is answered {"ok":false,"error":...} and closed. Datagrams on the UDP port whose
// first 16 bytes are a bridged token are passed to the other side: kind byte 0 comes from the host,
// any other from the device, and each side's address is the one its last datagram came from.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_relay/test_certificates.h"

namespace qs::test {

struct ConnectionScript {
  enum class Opening { write, silence, closeAtOnce };
  Opening opening = Opening::write;
  std::string firstWrite;            // sent whole on accept (one write)
  std::vector<std::string> answers;  // sent, in one write each, after the host's first line
  bool closeAfterAnswers = false;

  static ConnectionScript challenge(const std::string& nonce, std::vector<std::string> answers = {R"({"ok":true})" "\n"});
};

struct RelayConnectionRecord {
  std::vector<std::string> lines;  // each line the host sent, without its line feed
  std::string raw;                 // bytes after an accept line
  bool registration = false;
  bool idValid = false;
  bool signatureValid = false;
  std::string nonce;   // the nonce of the first write, when it was a challenge
  bool closed = false;  // the host closed (or the relay did)
};

struct RelayDatagram {
  std::vector<std::uint8_t> bytes;
  asio::ip::udp::endpoint from;
};

class TestRelay {
 public:
  static constexpr std::size_t maxHostLine = 8192;

  // address: "127.0.0.1" or "::1". With a certificate pair the TCP listener speaks TLS.
  explicit TestRelay(const std::string& address, std::optional<CertificatePair> tls = std::nullopt);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t udpPort() const { return udpPort_; }
  std::uint16_t devicePort() const { return devicePort_; }
  const std::string& address() const { return address_; }

  void setDefaultScript(ConnectionScript script);
  void pushScript(ConnectionScript script);

  // Sends a raw text on a connection (by accept order); closes one.
  void sendOn(std::size_t connection, const std::string& text);
  void closeConnection(std::size_t connection);
  void sendDatagram(const std::vector<std::uint8_t>& bytes, const asio::ip::udp::endpoint& to);

  std::size_t connectionCount() const;
  RelayConnectionRecord connection(std::size_t index) const;
  // The first datagrams the relay received (up to keptDatagrams: a flood through the relay must not
  // grow the test's own memory); forwardedDatagrams() counts them all.
  static constexpr std::size_t keptDatagrams = 1024;
  std::vector<RelayDatagram> datagrams() const;
  // Device connections bridged to a host's session connection so far.
  std::size_t bridgedCount() const;
  // Datagrams passed from one side of a bridge to the other.
  std::size_t forwardedDatagrams() const;

  // Waits (real time) until the predicate over the relay's state holds.
  bool waitFor(const std::function<bool(const TestRelay&)>& predicate,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::uint16_t udpPort_ = 0;
  std::uint16_t devicePort_ = 0;
};

// The registration's signature and id, checked with libcrypto as a relay would: sig is Ed25519 over
// label + id + "|" + nonce under pub, and id is the first 16 bytes of SHA-256(pub) in hex.
bool verifyRegistration(const std::string& line, const std::string& nonce, bool* idValid);

// A device's first line to the relay: {"id":...,"key":...,"role":"client"} and a line feed.
std::string clientRegistrationLine(const std::string& hostID, const std::string& key);

}  // namespace qs::test
