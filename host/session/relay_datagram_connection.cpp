/*
 * Carries a relayed session's datagrams over one UDP socket that open() prepares completely or not
 * at all. Receiving is a loop in which each completion hands its datagram to the receiver and
 * starts the next receive, until an error or cancel() stops it. Sending bypasses Asio and uses the
 * descriptor directly. The two sides share the atomic cancelled_, which each entry point that does
 * socket work checks first.
 */
#include "host/session/relay_datagram_connection.h"

#include <asio/post.hpp>

#include "kit/wire/framed_connection.h"

namespace qs {

std::shared_ptr<RelayDatagramConnection> RelayDatagramConnection::open(asio::any_io_executor io,
                                                                       const asio::ip::udp::endpoint& relay,
                                                                       std::error_code& error) {
  std::shared_ptr<RelayDatagramConnection> connection(new RelayDatagramConnection(std::move(io), relay));
  auto& socket = connection->socket_;
  socket.open(relay.protocol(), error);
  if (error) return nullptr;
  error = FramedConnection::applyUdpOptions(socket);
  if (error) return nullptr;
  socket.connect(relay, error);
  if (error) return nullptr;
  // Sends go straight to the descriptor, so it must itself be non-blocking for a full buffer to be
  // reported instead of stalling the send queue.
  socket.non_blocking(true, error);
  if (error) return nullptr;
  connection->sender_ = std::make_unique<DatagramBatchSender>(socket.native_handle());
  connection->writable_ = WritableWait::create(socket.get_executor(), socket.native_handle());
  return connection;
}

RelayDatagramConnection::RelayDatagramConnection(asio::any_io_executor io, asio::ip::udp::endpoint remote)
    : socket_(std::move(io)), remote_(std::move(remote)), buffer_(std::make_shared<Bytes>(maxDatagram)) {}

RelayDatagramConnection::~RelayDatagramConnection() = default;

void RelayDatagramConnection::receive(Receiver receiver) {
  receiver_ = std::move(receiver);
  receiveNext();
}

void RelayDatagramConnection::resume() { receiveNext(); }

void RelayDatagramConnection::receiveNext() {
  if (cancelled_ || !receiver_) return;
  // The buffer is held by the receive, which may complete after the last other holder let go.
  socket_.async_receive(asio::buffer(*buffer_),
                        [self = shared_from_this(), buffer = buffer_](std::error_code ec, std::size_t size) {
                          // A completion already queued when cancel() ran still arrives, and must
                          // reach neither callback.
                          if (self->cancelled_) return;
                          if (ec) {
                            if (self->onError_) self->onError_(ec);
                            return;
                          }
                          // The receiver gets its own copy, because the next receive writes into
                          // the same buffer.
                          self->receiver_(Bytes(buffer->begin(), buffer->begin() + static_cast<long>(size)));
                          self->receiveNext();
                        });
}

DatagramBatchSender::Outcome RelayDatagramConnection::send(std::span<const ByteView> datagrams) {
  if (cancelled_ || !sender_) return {};
  return sender_->send(nullptr, 0, datagrams);
}

void RelayDatagramConnection::whenWritable(std::function<void()> ready) {
  if (cancelled_ || !writable_) {
    // After cancel() there is nothing to wait for, so the callback runs at once, inside this call,
    // and the caller is not left waiting.
    ready();
    return;
  }
  writable_->notify(std::move(ready));
}

void RelayDatagramConnection::cancel() {
  if (cancelled_.exchange(true)) return;
  if (writable_) writable_->close();
  // The callbacks are used on the socket's executor, so they are cleared there too. Clearing them
  // also releases whatever they hold, which could otherwise keep this object alive.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    std::error_code ignored;
    self->socket_.cancel(ignored);
    self->receiver_ = nullptr;
    self->onError_ = nullptr;
  });
}

}  // namespace qs
