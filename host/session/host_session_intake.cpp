// Datagram intake: the session's one datagram connection (a direct flow the server hands over, or a
// relayed connection of its own), its receive loop, the dispatch of each opened datagram, the
// answers to a hello and the relayed connection's acknowledgement beacon.
#include <asio/ip/udp.hpp>

#include <bitset>
#include <cerrno>

#include "host/host_log.h"
#include "host/session/host_session.h"
#include "host/session/relay_datagram_connection.h"
#include "kit/base/byte_reader.h"
#include "kit/wire/nack_datagram.h"
#include "kit/wire/pointer_datagram.h"
#include "kit/wire/scroll_datagram.h"
#include "kit/wire/wire.h"

namespace qs {


namespace {

// A chunk asked for twice in one request is sent once: a request costs at most one send per chunk.
std::vector<std::uint16_t> distinctIndices(std::vector<std::uint16_t> indices) {
  std::bitset<65536> seen;
  std::erase_if(indices, [&seen](std::uint16_t index) {
    if (seen.test(index)) return true;
    seen.set(index);
    return false;
  });
  return indices;
}

}  // namespace

namespace {

constexpr int beaconLimit = 40;
constexpr std::chrono::milliseconds beaconInterval{250};
constexpr std::chrono::seconds relayReconnectDelay{1};
constexpr std::string_view receiveFailedText = ": datagram receive failed: ";

// Errors after which the same socket receives again: reports of the network (ICMP) about an earlier
// send, and shortages that pass.
bool transientReceiveError(std::error_code error) {
  if (error.category() != std::system_category() && error.category() != asio::error::get_system_category()) {
    return false;
  }
  switch (error.value()) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<DatagramOpener> HostSession::flowOpener() const {
  if (!authenticated_ || ended_ || relay_) return nullptr;
  return datagramOpener_;
}

void HostSession::adoptFlow(std::shared_ptr<DirectFlow> flow, Bytes firstPlaintext) {
  if (!flow) return;
  if (!authenticated_ || ended_ || relay_) {
    flow->cancel();
    return;
  }
  setDatagramConnection(flow);
  sawClientDatagram_ = true;
  handleDatagram(firstPlaintext);
  receiveDatagrams(flow);
}

void HostSession::setDatagramConnection(std::shared_ptr<DirectFlow> connection) {
  std::shared_ptr<DirectFlow> previous;
  {
    std::lock_guard guard(udpLock_);
    previous = std::exchange(udp_, std::move(connection));
  }
  if (previous) previous->cancel();
  // What waited for room on the old connection goes on over the new one, or is dropped with none.
  if (previous) resumeSending();
}

void HostSession::receiveDatagrams(const std::shared_ptr<DirectFlow>& connection) {
  // The receiver must not hold its own connection, nor the session.
  connection->receive([weak = weak_from_this(), weakConnection = std::weak_ptr<DirectFlow>(connection)](Bytes datagram) {
    auto self = weak.lock();
    auto current = weakConnection.lock();
    if (self && current) self->datagramReceived(current, datagram);
  });
}

void HostSession::datagramReceived(const std::shared_ptr<DirectFlow>& connection, const Bytes& datagram) {
  {
    std::lock_guard guard(udpLock_);
    if (udp_ != connection) return;
  }
  if (ended_ || !datagramOpener_) return;
  std::optional<Bytes> unwrapped;
  ByteView payload = datagram;
  if (relay_) {
    unwrapped = Relay::unwrapDatagram(datagram, *relay_);
    if (!unwrapped) return;
    payload = *unwrapped;
  }
  auto opened = datagramOpener_->open(payload);
  if (!opened) return;  // damaged, forged, replayed or of an epoch no longer held
  sawClientDatagram_ = true;
  handleDatagram(*opened);
}

void HostSession::handleDatagram(ByteView plaintext) {
  if (ended_) return;
  ByteReader reader(plaintext);
  const auto raw = reader.u8();
  if (!raw) return;
  const auto kind = datagramTypeFromRaw(*raw);
  if (!kind) return;
  switch (*kind) {
    case DatagramType::hello: {
      const std::uint8_t ack = static_cast<std::uint8_t>(DatagramType::helloAck);
      sendDatagram(ByteView(&ack, 1));
      // A device that says hello has no picture yet (a new flow, or one that lost its way).
      std::lock_guard guard(encodeLock_);
      if (encoder_) encoder_->requestKeyframe();
      return;
    }
    case DatagramType::pointer: {
      const auto pointer = PointerDatagram::decode(reader);
      if (!pointer || !allowed(DeviceRight::control)) return;
      touchIdle();
      lastRemotePointer_ = queue_->now();
      if (injector_) injector_->move(pointer->sequence, pointer->x, pointer->y);
      return;
    }
    case DatagramType::scroll: {
      const auto scroll = ScrollDatagram::decode(reader);
      if (!scroll || !allowed(DeviceRight::control)) return;
      touchIdle();
      if (injector_) injector_->scroll(scroll->sequence, scroll->phase, scroll->dx, scroll->dy);
      return;
    }
    case DatagramType::nack: {
      auto nack = NackDatagram::decode(reader);
      if (nack) resend(nack->frameID, distinctIndices(std::move(nack->indices)));
      return;
    }
    case DatagramType::video:
    case DatagramType::videoParity:
    case DatagramType::audio:
    case DatagramType::helloAck:
      return;  // the host's own kinds
  }
}

// Sealed on the send queue rather than here: a datagram sealed on the host queue while a frame waits
// for the socket would leave with a later counter before the frame's, and the device's replay window
// would then refuse most of the frame. A loss is repaired by the device's next hello.
bool HostSession::sendDatagram(ByteView plaintext) {
  {
    std::lock_guard guard(udpLock_);
    if (!datagramSealer_ || !udp_) return false;
  }
  sendQueue_->post([weak = weak_from_this(), plaintext = Bytes(plaintext.begin(), plaintext.end())] {
    if (auto self = weak.lock()) self->media_->sendDatagram(plaintext, self->mediaLink());
  });
  return true;
}

// ---- the relayed datagram connection

void HostSession::relayUDPConnect() {
  if (!relay_ || !relayStream_ || ended_) return;
  const std::uint16_t port = relay_->udpPort;
  if (port == 0) return;
  std::string host = relay_->datagramHost();
  if (auto remote = relayStream_->remoteAddress()) host = *remote;

  auto open = [weak = weak_from_this()](const asio::ip::udp::endpoint& endpoint) {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    std::error_code error;
    auto connection = RelayDatagramConnection::open(self->relayStream_->executor(), endpoint, error);
    if (!connection) {
      hostLog("session " + self->shortID() + ": relayed datagram connection not opened: " + error.message());
      return;
    }
    std::weak_ptr<DirectFlow> weakConnection = connection;
    connection->setOnError([weak = self->weak_from_this(), weakConnection](std::error_code ec) {
      auto session = weak.lock();
      auto current = weakConnection.lock();
      if (session && current) session->relayReceiveFailed(current, ec);
    });
    self->setDatagramConnection(connection);
    // Every new connection announces itself, so the relay learns where the host's datagrams come from.
    self->sawClientDatagram_ = false;
    self->receiveDatagrams(connection);
    self->sendHelloAck(connection, 0);
  };

  std::error_code literal;
  const auto address = asio::ip::make_address(host, literal);
  if (!literal) {
    open(asio::ip::udp::endpoint(address, port));
    return;
  }
  auto resolver = std::make_shared<asio::ip::udp::resolver>(relayStream_->executor());
  resolver->async_resolve(host, std::to_string(port),
                          [resolver, open](std::error_code ec, const asio::ip::udp::resolver::results_type& results) {
                            if (ec || results.empty()) return;  // not reported: the control channel goes on
                            open(results.begin()->endpoint());
                          });
}

void HostSession::relayReceiveFailed(const std::shared_ptr<DirectFlow>& connection, std::error_code error) {
  {
    std::lock_guard guard(udpLock_);
    if (udp_ != connection) return;
  }
  if (ended_) return;
  std::string line = "session " + shortID();
  line += receiveFailedText;
  line += error.message();
  hostLog(line);
  if (transientReceiveError(error)) {
    std::static_pointer_cast<RelayDatagramConnection>(connection)->resume();
    return;
  }
  relayReconnectTimer_.cancel();
  relayReconnectTimer_ = afterWeakly(relayReconnectDelay, [connection](HostSession& self) {
    {
      std::lock_guard guard(self.udpLock_);
      if (self.udp_ != connection) return;
    }
    self.relayUDPConnect();
  });
}

void HostSession::sendHelloAck(const std::shared_ptr<DirectFlow>& connection, int count) {
  {
    std::lock_guard guard(udpLock_);
    if (udp_ != connection) return;
  }
  if (ended_ || count >= beaconLimit || sawClientDatagram_) return;
  const std::uint8_t ack = static_cast<std::uint8_t>(DatagramType::helloAck);
  if (!sendDatagram(ByteView(&ack, 1))) return;
  beaconTimer_ = afterWeakly(beaconInterval, [connection, count](HostSession& self) {
    self.sendHelloAck(connection, count + 1);
  });
}

}  // namespace qs
