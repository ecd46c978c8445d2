/*
 * Opens the TCP socket that devices connect to and runs a chain of accepts on it, one at a time:
 * each completion hands its socket to the callback and starts the next. open() binds
 * synchronously, so the port is known before start() is called. The callbacks, closed_ and the
 * acceptor are then touched on the host queue, which is why start() and close() post their work. A
 * second factory makes the UDP socket with the same fallback from IPv6 to IPv4.
 */
#include "host/server/control_listener.h"

#include <cerrno>
#include <utility>

#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>

#include "kit/wire/framed_connection.h"

namespace qs {

namespace {

bool addressFamilyMissing(const std::error_code& error) {
  return error == asio::error::address_family_not_supported || error.value() == EAFNOSUPPORT;
}

}  // namespace

ControlListener::ControlListener(asio::any_io_executor executor, std::shared_ptr<Executor> queue)
    : acceptor_(executor), executor_(std::move(executor)), queue_(std::move(queue)) {}

std::shared_ptr<ControlListener> ControlListener::open(asio::any_io_executor executor, std::shared_ptr<Executor> queue,
                                                       std::uint16_t preferredPort, std::error_code& error) {
  auto listener = std::shared_ptr<ControlListener>(new ControlListener(std::move(executor), std::move(queue)));
  error = listener->bind(preferredPort);
  // With 47800 taken, the second attempt binds port 0 and the system picks a free one; error then
  // holds only that attempt's result.
  if (error && preferredPort != 0) error = listener->bind(0);
  if (error) return nullptr;
  return listener;
}

std::error_code ControlListener::bind(std::uint16_t port) {
  std::error_code error;
  if (acceptor_.is_open()) acceptor_.close(error);
  error.clear();
  acceptor_.open(asio::ip::tcp::v6(), error);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  if (!error) {
    acceptor_.set_option(asio::ip::v6_only(false), error);
  } else if (addressFamilyMissing(error)) {
    error.clear();
    acceptor_.open(asio::ip::tcp::v4(), error);
    endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port);
  }
  // Address reuse, like the dual-stack option above, has to be set before bind to take effect.
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  // After binding port 0, only the socket itself can tell which port was assigned.
  if (!error) port_ = acceptor_.local_endpoint(error).port();
  if (error) {
    std::error_code ignored;
    acceptor_.close(ignored);
  }
  return error;
}

void ControlListener::start(Accepted accepted, Failed failed) {
  queue_->post([self = shared_from_this(), accepted = std::move(accepted), failed = std::move(failed)]() mutable {
    self->accepted_ = std::move(accepted);
    self->failed_ = std::move(failed);
    self->acceptNext();
  });
}

void ControlListener::close() {
  queue_->post([self = shared_from_this()] {
    // Set before the close, so an accept that has already completed but not yet run is dropped
    // too.
    self->closed_ = true;
    std::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

void ControlListener::acceptNext() {
  if (closed_) return;
  auto socket = std::make_shared<Socket>(executor_);
  // The handler owns the socket, which must outlive the pending accept.
  acceptor_.async_accept(*socket, [weak = weak_from_this(), socket](std::error_code error) {
    auto self = weak.lock();
    if (!self || self->closed_ || error == asio::error::operation_aborted) return;
    if (!error) {
      (void)FramedConnection::applyTcpOptions(*socket);
      self->accepted_(socket);
      self->acceptNext();
      return;
    }
    // The waiting connection stays in the backlog, so accepting again at once would fail again and
    // spin; the pause limits this to about four tries a second.
    if (error.value() == EMFILE || error.value() == ENFILE || error == asio::error::no_buffer_space ||
        error == asio::error::no_memory) {
      self->queue_->postAfter(descriptorPause, [weak] {
        if (auto listener = weak.lock()) listener->acceptNext();
      });
      return;
    }
    if (error == asio::error::connection_aborted || error.value() == EPROTO) {
      self->acceptNext();
      return;
    }
    // No further accept is started after this, so the chain ends with a single report.
    self->closed_ = true;
    if (self->failed_) self->failed_(error);
  });
}

std::shared_ptr<asio::ip::udp::socket> ControlListener::openDatagramSocket(asio::any_io_executor executor,
                                                                           std::error_code& error) {
  auto socket = std::make_shared<asio::ip::udp::socket>(std::move(executor));
  error.clear();
  socket->open(asio::ip::udp::v6(), error);
  asio::ip::udp::endpoint endpoint(asio::ip::address_v6::any(), 0);
  if (!error) {
    socket->set_option(asio::ip::v6_only(false), error);
  } else if (addressFamilyMissing(error)) {
    error.clear();
    socket->open(asio::ip::udp::v4(), error);
    endpoint = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  }
  if (!error) error = FramedConnection::applyUdpOptions(*socket);
  if (!error) socket->bind(endpoint, error);
  if (error) {
    std::error_code ignored;
    socket->close(ignored);
    return nullptr;
  }
  return socket;
}

}  // namespace qs
