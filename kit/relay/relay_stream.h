#pragma once
// One connection to a relay server: plain TCP, or TLS over it, on the caller's serial executor.
//
// TLS is 1.2 or newer. With system trust the certificate chain must verify against the default
// trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and name the host: the DNS name for a
// name (also sent as SNI), the address for an IP literal. With a pin, exactly the leaf certificate
// whose DER SHA-256 equals the pin is accepted and chain errors are ignored; a relay that presents
// no certificate is refused.
//
// Every relay connection gets the control stream's TCP options and a 60 s TCP_USER_TIMEOUT: sent
// data (the registration keep-alive) that stays unacknowledged that long ends the connection, so a
// path that dies silently is noticed within a minute rather than after TCP's own retries.
//
// Queue: start(), close(), the Stream operations and every completion belong to executor(); the
// executor must be serial. A stream is made unconnected (the hand-over of a relayed session gives
// one to the session, which starts it) and is started at most once.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include "kit/base/bytes.h"
#include "kit/relay/relay.h"
#include "kit/wire/framed_connection.h"

namespace qs {

class RelayStream final : public FramedConnection::Stream, public std::enable_shared_from_this<RelayStream> {
 public:
  using Socket = asio::ip::tcp::socket;
  using TlsStream = asio::ssl::stream<Socket>;

  enum class Failure {
    unreachable,  // no address, refused, reset, timed out, closed during the TLS handshake
    tls,          // the TLS handshake failed (certificate not accepted, protocol refused)
  };
  using StartCompletion = std::function<void(std::optional<Failure>)>;

  static constexpr unsigned userTimeoutMillis = 60'000;

  static std::shared_ptr<RelayStream> create(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                             Relay::Transport transport);
  ~RelayStream() override;
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const Relay::Transport& transport() const { return transport_; }

  // Resolves, connects, sets the socket options and, for TLS, completes the handshake. The
  // completion runs once, on executor(): nothing on success. After close() it reports unreachable.
  void start(StartCompletion done);
  // Closes the socket; outstanding operations complete with an error. Idempotent.
  void close();
  bool isOpen() const { return socket().is_open(); }

  // Writes the bytes whole, after every write asked for before; the stream keeps them until the
  // write completes.
  void send(Bytes bytes, FramedConnection::IoCompletion done);

  // The address the connection reaches, numeric and without a zone; absent before it connects.
  std::optional<std::string> remoteAddress() const;

  Socket& socket();
  const Socket& socket() const;

  asio::any_io_executor executor() override { return executor_; }
  void readExactly(asio::mutable_buffer into, FramedConnection::IoCompletion done) override;
  void writeAll(std::array<asio::const_buffer, 2> data, FramedConnection::IoCompletion done) override;

 private:
  struct TlsSetup;

  RelayStream(asio::any_io_executor executor, std::string host, std::uint16_t port, Relay::Transport transport);
  void connected(std::error_code ec);
  void finish(std::optional<Failure> failure);
  void writeFront();

  struct PendingWrite {
    std::array<asio::const_buffer, 2> data;
    FramedConnection::IoCompletion done;
  };

  asio::any_io_executor executor_;
  std::string host_;
  std::uint16_t port_;
  Relay::Transport transport_;
  std::unique_ptr<TlsSetup> tls_;     // with TLS: the context, the pin and the stream
  std::unique_ptr<Socket> plain_;     // without TLS
  std::shared_ptr<asio::ip::tcp::resolver> resolver_;
  StartCompletion startCompletion_;
  // One write at a time reaches the TLS engine; the lines and the framed stream share the stream.
  std::deque<PendingWrite> writes_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace qs
