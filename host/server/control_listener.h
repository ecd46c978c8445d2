#pragma once
// The control listener: a TCP acceptor on the host queue that hands every accepted socket on.
//
// Binding: the preferred port (47800) with SO_REUSEADDR, so a restart while old connections sit in
// TIME_WAIT keeps the port; else any free port. Both on one dual-stack IPv6 socket, or on IPv4 where
// the system has no IPv6.
//
// Accept errors: running out of descriptors (EMFILE, ENFILE) pauses and accepts again, since
// sessions end and give descriptors back; a connection that was reset while it waited is skipped;
// anything else stops the listener and is reported.
//
// The accept under way holds the listener weakly: it stops when its owner lets go of it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "kit/base/executor.h"

namespace qs {

class ControlListener final : public std::enable_shared_from_this<ControlListener> {
 public:
  using Socket = asio::ip::tcp::socket;
  // Host queue.
  using Accepted = std::function<void(std::shared_ptr<Socket> socket)>;
  using Failed = std::function<void(const std::error_code& error)>;

  static constexpr std::chrono::milliseconds descriptorPause{250};

  // Opens and binds the listener; null with `error` set when neither port can be bound. `executor`
  // completes on `queue`.
  static std::shared_ptr<ControlListener> open(asio::any_io_executor executor, std::shared_ptr<Executor> queue,
                                               std::uint16_t preferredPort, std::error_code& error);
  // Any thread: starts accepting.
  void start(Accepted accepted, Failed failed);
  // Any thread: stops accepting.
  void close();

  std::uint16_t port() const { return port_; }

  // A dual-stack datagram socket on any port ([::]:0, or 0.0.0.0:0 without IPv6), options set for
  // the datagram listener. Null with `error` set when it cannot be opened.
  static std::shared_ptr<asio::ip::udp::socket> openDatagramSocket(asio::any_io_executor executor,
                                                                   std::error_code& error);

 private:
  ControlListener(asio::any_io_executor executor, std::shared_ptr<Executor> queue);
  std::error_code bind(std::uint16_t port);
  void acceptNext();

  asio::ip::tcp::acceptor acceptor_;
  asio::any_io_executor executor_;
  std::shared_ptr<Executor> queue_;
  std::uint16_t port_ = 0;
  Accepted accepted_;  // host queue
  Failed failed_;
  bool closed_ = false;
};

}  // namespace qs
