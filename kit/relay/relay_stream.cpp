/*
 * Opens one client connection, plain TCP or TLS over it, and carries reads and queued writes on
 * it. The constructor settles the transport: exactly one of tls_ and plain_ is set, and socket()
 * hides which. start() resolves a name or takes a literal address, then connected() sets the
 * socket options and runs any handshake, and finish() reports the outcome. Writes from send() and
 * writeAll() share one deque whose front is the write in flight. Nothing is locked, so calls and
 * handlers must run on the one serial executor.
 */
#include "kit/relay/relay_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <functional>
#include <utility>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "kit/relay/relay_route.h"

namespace qs {

// OpenSSL keeps a raw pointer to pin, so this struct stays at one heap address behind tls_. The
// stream is declared last and therefore destroyed first, before the context and pin it works with.
struct RelayStream::TlsSetup {
  asio::ssl::context context{asio::ssl::context::tls_client};
  Relay::Pin pin{};
  std::unique_ptr<TlsStream> stream;
};

namespace {

// The pinned check replaces chain building altogether: only the leaf's bytes count.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const Relay::Pin*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  // With der null, i2d_X509 allocates the buffer itself, so it has to go back through OPENSSL_free
  // after the comparison.
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) return 0;
  const bool match = Relay::matchesPin(ByteView(der, static_cast<std::size_t>(length)), *pin);
  OPENSSL_free(der);
  // Returning 0 is what refuses the peer; the error code only records why.
  if (!match) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return match ? 1 : 0;
}

}  // namespace

// The constructor is private, which rules out make_shared. The stream must be owned by a
// shared_ptr because start() and the writes call shared_from_this().
std::shared_ptr<RelayStream> RelayStream::create(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                                 Relay::Transport transport) {
  return std::shared_ptr<RelayStream>(new RelayStream(std::move(executor), std::move(host), port, transport));
}

RelayStream::RelayStream(asio::any_io_executor executor, std::string host, std::uint16_t port,
                         Relay::Transport transport)
    : executor_(std::move(executor)), host_(std::move(host)), port_(port), transport_(transport) {
  if (transport_.usesTls()) {
    tls_ = std::make_unique<TlsSetup>();
    SSL_CTX* ctx = tls_->context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Verification must be on in both modes: without it OpenSSL would go on after a refusal.
    tls_->context.set_verify_mode(asio::ssl::verify_peer);
    if (transport_.kind == Relay::Transport::Kind::pinned) {
      tls_->pin = transport_.pin;
      SSL_CTX_set_cert_verify_callback(ctx, verifyPinned, &tls_->pin);
    } else {
      // A load error is dropped here: without trusted roots no chain verifies, and the handshake
      // then fails.
      std::error_code ignored;
      tls_->context.set_default_verify_paths(ignored);
    }
    // The stream comes after the context is set up, because a new SSL object copies its verify
    // mode and protocol limits from the context.
    tls_->stream = std::make_unique<TlsStream>(executor_, tls_->context);
    SSL* ssl = tls_->stream->native_handle();
    const bool literal = Relay::Endpoint::isAddressLiteral(host_);
    if (!literal) SSL_set_tlsext_host_name(ssl, host_.c_str());
    if (transport_.kind == Relay::Transport::Kind::system) {
      // Asio checks no name unless told: the peer's certificate must name what we dialled.
      if (literal) {
        // A certificate names the address, never the zone.
        const std::string address = host_.substr(0, host_.find('%'));
        // For "fe80::1%eth0" this passes "fe80::1"; without a '%' find() gives npos and the whole
        // text is passed.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str());
      } else {
        SSL_set1_host(ssl, host_.c_str());
      }
    }
  } else {
    plain_ = std::make_unique<Socket>(executor_);
  }
}

// Defined here because unique_ptr needs the complete TlsSetup to delete it, and the header only
// declares it.
RelayStream::~RelayStream() = default;

RelayStream::Socket& RelayStream::socket() { return tls_ ? tls_->stream->next_layer() : *plain_; }
const RelayStream::Socket& RelayStream::socket() const { return tls_ ? tls_->stream->next_layer() : *plain_; }

void RelayStream::start(StartCompletion done) {
  // A second start leaves the first one's completion alone. The refusal is posted, so the caller's
  // completion does not run inside start().
  if (started_ || closed_) {
    asio::post(executor_, [done = std::move(done)] {
      if (done) done(Failure::unreachable);
    });
    return;
  }
  started_ = true;
  startCompletion_ = std::move(done);
  std::error_code ec;
  const auto address = asio::ip::make_address(host_, ec);
  if (!ec && Relay::Endpoint::isAddressLiteral(host_)) {
    socket().async_connect(asio::ip::tcp::endpoint(address, port_),
                           [self = shared_from_this()](std::error_code error) { self->connected(error); });
    return;
  }
  resolver_ = std::make_shared<asio::ip::tcp::resolver>(executor_);
  resolver_->async_resolve(host_, std::to_string(port_),
                           [self = shared_from_this()](std::error_code error,
                                                       asio::ip::tcp::resolver::results_type results) {
                             self->resolver_.reset();
                             // close() may run after the lookup succeeded but while this handler
                             // is still queued. Going on would make async_connect open the socket
                             // again.
                             if (error || self->closed_) return self->finish(Failure::unreachable);
                             asio::async_connect(self->socket(), results,
                                                 [self](std::error_code connectError, const asio::ip::tcp::endpoint&) {
                                                   self->connected(connectError);
                                                 });
                           });
}

void RelayStream::connected(std::error_code ec) {
  // The connect may likewise have succeeded just before close(), so closed_ counts as much as the
  // error.
  if (ec || closed_) return finish(Failure::unreachable);
  (void)FramedConnection::applyTcpOptions(socket());
  const unsigned timeout = userTimeoutMillis;
  (void)::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  if (!tls_) return finish(std::nullopt);
  tls_->stream->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](std::error_code error) {
    if (!error && !self->closed_) return self->finish(std::nullopt);
    // Only errors from the TLS engine count as tls. A reset or a truncated stream has another
    // category, and a handshake that succeeded after close() has no error at all; both report
    // unreachable.
    const bool tlsFailure = error && error.category() == asio::error::get_ssl_category();
    self->finish(tlsFailure ? Failure::tls : Failure::unreachable);
  });
}

void RelayStream::finish(std::optional<Failure> failure) {
  // Moving the completion out first means a later finish() finds nothing to call, and what the
  // completion captured is released with this call instead of staying in the stream.
  StartCompletion done = std::move(startCompletion_);
  startCompletion_ = nullptr;
  if (done) done(failure);
}

void RelayStream::close() {
  if (closed_) return;
  // Set before anything is cancelled, so handlers already queued with a success still see the
  // stream as closed.
  closed_ = true;
  if (resolver_) resolver_->cancel();
  std::error_code ignored;
  socket().shutdown(Socket::shutdown_both, ignored);
  socket().close(ignored);
}

void RelayStream::send(Bytes bytes, FramedConnection::IoCompletion done) {
  // The buffers handed on only point at the bytes. The completion shares ownership of them, so
  // they live until it is destroyed.
  auto kept = std::make_shared<Bytes>(std::move(bytes));
  writeAll({asio::buffer(*kept), asio::const_buffer()},
           [kept, done = std::move(done)](std::error_code ec, std::size_t n) {
             if (done) done(ec, n);
           });
}

void RelayStream::readExactly(asio::mutable_buffer into, FramedConnection::IoCompletion done) {
  if (tls_) {
    asio::async_read(*tls_->stream, into, std::move(done));
  } else {
    asio::async_read(*plain_, into, std::move(done));
  }
}

void RelayStream::writeAll(std::array<asio::const_buffer, 2> data, FramedConnection::IoCompletion done) {
  writes_.push_back(PendingWrite{data, std::move(done)});
  // A size of 1 means nothing was in flight. A second write makes it 2 and just waits: the handler
  // of the first starts it. The caller's buffers must stay valid until done runs.
  if (writes_.size() == 1) writeFront();
}

namespace {

// The write in flight owns this. Queued completions may hold the stream's owner (a framed connection
// holds the stream), so an I/O context destroyed with the write in flight — its handler destroyed
// without running — would leave the stream and its owner holding each other: drop them then.
struct WriteInFlight {
  explicit WriteInFlight(std::function<void()> drop) : dropQueue(std::move(drop)) {}
  std::function<void()> dropQueue;
  bool ran = false;
  WriteInFlight(const WriteInFlight&) = delete;
  WriteInFlight& operator=(const WriteInFlight&) = delete;
  ~WriteInFlight() {
    if (!ran) dropQueue();
  }
};

}  // namespace

void RelayStream::writeFront() {
  // Holds the stream weakly, since the guard may be destroyed when the stream is already going
  // away.
  auto flight = std::make_shared<WriteInFlight>([self = weak_from_this()] {
    auto stream = self.lock();
    if (!stream) return;
    // The local queue is destroyed before the local stream pointer, so the completions are
    // released while the stream is still alive, and outside its own deque.
    auto dropped = std::move(stream->writes_);
    stream->writes_.clear();
  });
  // The handler may be copied or moved on its way through Asio; sharing the guard makes its
  // destructor run once, after the last copy.
  auto finished = [self = shared_from_this(), flight](std::error_code ec, std::size_t n) {
    flight->ran = true;
    FramedConnection::IoCompletion done = std::move(self->writes_.front().done);
    self->writes_.pop_front();
    // The next write starts before done runs. In the other order, a write queued by done on an
    // empty deque would start at once and then be started again here. An error does not clear the
    // queue: the next write is still tried and gets its own result.
    if (!self->writes_.empty()) self->writeFront();
    if (done) done(ec, n);
  };
  if (tls_) {
    asio::async_write(*tls_->stream, writes_.front().data, std::move(finished));
  } else {
    asio::async_write(*plain_, writes_.front().data, std::move(finished));
  }
}

std::optional<std::string> RelayStream::remoteAddress() const {
  std::error_code ec;
  const auto remote = socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return Relay::remoteAddress(remote);
}

}  // namespace qs
