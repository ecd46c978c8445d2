/*
 * Plays the host's side of the handshake for a single connection on a loopback TCP port,
 * misbehaving as fault_ selects. The constructor binds the port and starts a thread in serve,
 * which exchanges the hello, reveal and proof frames, then sends a sealed verdict and, for the
 * replay fault, datagrams. Each early return leaves its reason in report_.failure. serve fills
 * report_ without a lock, so its contents are settled only after join.
 */
#include "tests/support/bad_host/bad_host.h"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "kit/channel/datagram_sealer.h"
#include "kit/channel/handshake.h"
#include "kit/channel/session_ciphers.h"
#include "kit/wire/wire.h"

namespace qs::test {

namespace {

constexpr std::string_view hostName = "Bad Host";
constexpr std::string_view acceptedVerdict = "accepted";
// 4 MiB, or 4,194,304 bytes; receiveFrame checks it before allocating, so a wrong length cannot
// ask for a larger buffer.
constexpr std::uint32_t maxFrame = 4u << 20;

}  // namespace

BadHost::BadHost(Fault fault, std::optional<asio::ip::udp::endpoint> deviceDatagrams)
    : fault_(fault),
      deviceDatagrams_(std::move(deviceDatagrams)),
      identity_(*DeviceIdentity::fresh()),
      acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  // Port 0 let the system choose a free port; the real number is read back before the thread
  // starts.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

BadHost::~BadHost() {
  // A blocked accept does not notice its listener closing: a connection of our own wakes it.
  if (!accepted_) {
    // The wake socket closes at the end of this block, before join, so a serve that accepted it
    // fails to read a hello and returns.
    std::error_code ignored;
    asio::ip::tcp::socket wake(context_);
    wake.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
  }
  join();
}

void BadHost::join() {
  // Waits until serve returns, which after a full handshake means until the device closes its
  // connection or sends an unusable frame.
  if (thread_.joinable()) thread_.join();
}

bool BadHost::sendFrame(asio::ip::tcp::socket& socket, ByteView payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length goes first, high byte first: a payload of 300 bytes has the header 00 00 01 2C.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  std::error_code ec;
  asio::write(socket, std::array{asio::buffer(header), asio::buffer(payload.data(), payload.size())}, ec);
  return !ec;
}

std::optional<Bytes> BadHost::receiveFrame(asio::ip::tcp::socket& socket) {
  std::uint8_t header[4];
  std::error_code ec;
  asio::read(socket, asio::buffer(header), ec);
  if (ec) return std::nullopt;
  const std::uint32_t n = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                          (std::uint32_t(header[2]) << 8) | header[3];
  if (n == 0 || n > maxFrame) return std::nullopt;
  Bytes payload(n);
  asio::read(socket, asio::buffer(payload), ec);
  if (ec) return std::nullopt;
  return payload;
}

void BadHost::serve() {
  asio::ip::tcp::socket socket(context_);
  std::error_code ec;
  acceptor_.accept(socket, ec);
  // Set even when accept failed, since either way the thread no longer needs a connection to wake
  // it.
  accepted_ = true;
  if (ec) {
    report_.failure = "no device connected";
    return;
  }
  const auto helloFrame = receiveFrame(socket);
  const auto client = helloFrame ? Handshake::decode<ClientHello>(*helloFrame) : std::nullopt;
  if (!client) {
    report_.failure = "no client hello";
    return;
  }
  auto state = Handshake::hostState(*client, identity_, hostName, Wire::defaultPort, true, false);
  const auto hello = state ? state.value().hello.encode() : std::nullopt;
  if (!hello || !sendFrame(socket, *hello)) {
    report_.failure = "no host hello";
    return;
  }
  report_.suite = state.value().suite;
  const auto revealFrame = receiveFrame(socket);
  const auto reveal = revealFrame ? Handshake::decode<ClientReveal>(*revealFrame) : std::nullopt;
  if (!reveal) {
    report_.failure = "no client reveal";
    return;
  }
  auto finished = Handshake::hostFinish(*client, state.value(), *reveal, identity_);
  if (!finished) {
    report_.failure = "the reveal did not check out";
    return;
  }
  HostProof proof;
  proof.signature = finished.value().signature;
  // Flipping one bit in the middle keeps the signature's length, so only its value is wrong.
  if (fault_ == Fault::badSignature) proof.signature[proof.signature.size() / 2] ^= 0x01;
  const auto proofFrame = proof.encode();
  if (!proofFrame || !sendFrame(socket, *proofFrame)) {
    report_.failure = "no proof";
    return;
  }
  report_.proofSent = true;

  // After a bad signature no verdict follows; the loop at the end still counts what the device
  // sends.
  if (fault_ != Fault::badSignature) {
    auto ciphers = qs::ciphers(finished.value().keys, SessionKeys::Side::host);
    if (ciphers) {
      const ByteView verdict(reinterpret_cast<const std::uint8_t*>(acceptedVerdict.data()), acceptedVerdict.size());
      if (auto sealed = ciphers->sealer.seal(verdict)) sendFrame(socket, sealed.value());
      if (fault_ == Fault::replayedDatagram && ciphers->datagramSealer) sendDatagrams(*ciphers->datagramSealer);
    }
  }
  // Whatever the device still sends, until it closes.
  while (receiveFrame(socket)) ++report_.framesAfterProof;
}

void BadHost::sendDatagrams(DatagramSealer& sealer) {
  if (!deviceDatagrams_) return;
  asio::ip::udp::socket udp(context_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint8_t ack = static_cast<std::uint8_t>(DatagramType::helloAck);
  const auto first = sealer.seal(ByteView(&ack, 1));
  // Sealed separately from the same one-byte payload, to stand as a new datagram beside the
  // repeated one.
  const auto fresh = sealer.seal(ByteView(&ack, 1));
  if (!first || !fresh) return;
  // The same sealed bytes go out twice, then the fresh ones, so a receiver meets the repeat before
  // a new datagram. Each is recorded even if its send failed, which leaves three entries, the
  // first two equal.
  for (const Bytes* datagram : {&*first, &*first, &*fresh}) {
    std::error_code ignored;
    udp.send_to(asio::buffer(*datagram), *deviceDatagrams_, 0, ignored);
    report_.datagramsSent.push_back(*datagram);
  }
}

}  // namespace qs::test
