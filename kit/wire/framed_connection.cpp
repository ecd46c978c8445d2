/*
 * Carries length-prefixed frames over a byte stream, with one chain of callbacks for each
 * direction. Sends are queued, and writeFront() and writeFinished() pass the queue along one frame
 * at a time until it is empty. A receive runs from startReceive() through headerArrived() and
 * payloadArrived() to finishReceive(), using up leftover bytes before reading the stream. The
 * queue and the receive state need no lock, because once built they are touched only on the
 * stream's executor. Callbacks that return to the connection hold a shared pointer, so it outlives
 * the operation.
 */
#include "kit/wire/framed_connection.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace qs {

namespace {

// A peer that goes silent on an idle connection is given up after about 5 + 3 * 2 = 11 seconds.
constexpr int keepAliveIdleSeconds = 5;
constexpr int keepAliveIntervalSeconds = 2;
constexpr int keepAliveProbeCount = 3;
// DSCP AF41 (34) in the upper six bits of the traffic-class byte.
constexpr int interactiveVideoTrafficClass = 34 << 2;

std::error_code setIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return {errno, std::system_category()};
  return {};
}

std::error_code messageSize() { return std::make_error_code(std::errc::message_size); }

}  // namespace

namespace {

// Forwards to Asio's composed operations, which repeat partial reads and writes until the buffers
// are done or an error occurs. The shared pointer keeps the socket object in existence as long as
// the stream.
class SocketStream final : public FramedConnection::Stream {
 public:
  explicit SocketStream(std::shared_ptr<FramedConnection::Socket> socket) : socket_(std::move(socket)) {}
  asio::any_io_executor executor() override { return socket_->get_executor(); }
  void readExactly(asio::mutable_buffer into, FramedConnection::IoCompletion done) override {
    asio::async_read(*socket_, into, std::move(done));
  }
  void writeAll(std::array<asio::const_buffer, 2> data, FramedConnection::IoCompletion done) override {
    asio::async_write(*socket_, data, std::move(done));
  }

 private:
  std::shared_ptr<FramedConnection::Socket> socket_;
};

}  // namespace

std::shared_ptr<FramedConnection::Stream> FramedConnection::socketStream(std::shared_ptr<Socket> socket) {
  return std::make_shared<SocketStream>(std::move(socket));
}

std::shared_ptr<FramedConnection> FramedConnection::create(std::shared_ptr<Socket> socket, Bytes alreadyRead) {
  return create(socketStream(std::move(socket)), std::move(alreadyRead));
}

std::shared_ptr<FramedConnection> FramedConnection::create(std::shared_ptr<Stream> stream, Bytes alreadyRead) {
  return std::shared_ptr<FramedConnection>(new FramedConnection(std::move(stream), std::move(alreadyRead)));
}

FramedConnection::FramedConnection(std::shared_ptr<Stream> stream, Bytes alreadyRead)
    : stream_(std::move(stream)), alreadyRead_(std::move(alreadyRead)) {}

std::optional<std::uint32_t> FramedConnection::frameLength(std::span<const std::uint8_t, headerSize> header,
                                                           std::size_t maxLength) {
  // Each byte is widened before the shift; a plain byte would promote to a signed int, which a
  // shift by 24 can overflow. Header bytes 0, 1, 0, 0 give 65536.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  const std::size_t limit = std::min<std::size_t>(maxLength, maxFrame);
  if (length == 0 || length > limit) return std::nullopt;
  return length;
}

std::error_code FramedConnection::payloadSizeError(std::uint64_t size) {
  if (size == 0 || size > maxFrame) return messageSize();
  return {};
}

// ---- sending

void FramedConnection::send(Bytes payload, SendCompletion completion) {
  // Runs enqueue() at once when already on the executor; the completion still comes later, through
  // post() or the stream.
  asio::dispatch(stream_->executor(),
                 [self = shared_from_this(), payload = std::move(payload), completion = std::move(completion)]() mutable {
                   self->enqueue(std::move(payload), std::move(completion));
                 });
}

void FramedConnection::setOnFull(std::function<void()> onFull) { onFull_ = std::move(onFull); }

void FramedConnection::enqueue(Bytes payload, SendCompletion completion) {
  // Two frames of the largest size do not fit together: each counts 4,194,304 + 4 bytes, so both
  // come to 8,388,616, above the 8,388,608 allowed.
  if (!writeError_ && queuedBytes_ + headerSize + payload.size() > maxQueuedBytes) {
    writeError_ = std::make_error_code(std::errc::no_buffer_space);
    if (auto onFull = std::move(onFull_)) post(std::move(onFull));
  }
  // A connection that cannot write keeps no payloads: the send only waits for its turn to fail.
  if (writeError_) payload = Bytes();
  // Counts the payload after it may have been dropped, so that writeFinished() subtracts the same
  // amount; a send refused here costs only its 4 header bytes.
  queuedBytes_ += headerSize + payload.size();
  // Only meaningful for accepted sizes; a refused payload never reaches the wire.
  const auto length = static_cast<std::uint32_t>(payload.size());
  sends_.push_back(PendingSend{{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)},
                               std::move(payload),
                               std::move(completion)});
  if (!writing_) writeFront();
}

void FramedConnection::writeFront() {
  writing_ = true;
  // The write below keeps pointing into this entry. Appending to a deque leaves references to its
  // elements valid, so later sends may queue meanwhile; the entry leaves the queue only in
  // writeFinished().
  PendingSend& front = sends_.front();
  const std::error_code refused = writeError_ ? writeError_ : payloadSizeError(front.payload.size());
  if (refused) {
    // Posted so that the completion cannot run inside send(). A refusal for size leaves
    // writeError_ unset, so the sends behind it still go out.
    post([self = shared_from_this(), refused] { self->writeFinished(refused); });
    return;
  }
  // Header and payload leave as one write, so no other frame can come between them.
  const std::array<asio::const_buffer, 2> frame{asio::buffer(front.header), asio::buffer(front.payload)};
  stream_->writeAll(frame, [self = shared_from_this()](std::error_code ec, std::size_t) {
    // The first failure stays: a full connection remains full whatever its stalled write reports.
    if (ec && !self->writeError_) self->writeError_ = ec;
    self->writeFinished(ec);
  });
}

void FramedConnection::writeFinished(std::error_code ec) {
  PendingSend done = std::move(sends_.front());
  sends_.pop_front();
  queuedBytes_ -= headerSize + done.payload.size();
  if (sends_.empty()) {
    writing_ = false;
  } else {
    // The next write starts before the completion below runs, so a send() made from that
    // completion finds writing_ settled and joins the queue in order. Completions keep their order
    // too, because writeFront() does not finish a frame inside the call.
    writeFront();
  }
  if (done.completion) done.completion(ec);
}

// ---- receiving

void FramedConnection::receive(std::size_t maxLength, ReceiveCompletion completion) {
  asio::dispatch(stream_->executor(),
                 [self = shared_from_this(), maxLength, completion = std::move(completion)]() mutable {
                   self->startReceive(maxLength, std::move(completion));
                 });
}

void FramedConnection::startReceive(std::size_t maxLength, ReceiveCompletion completion) {
  if (receiving_) {
    post([completion = std::move(completion)] {
      if (completion) completion(std::make_error_code(std::errc::operation_in_progress), {});
    });
    return;
  }
  receiving_ = true;
  receiveCompletion_ = std::move(completion);
  readExactly(header_, [self = shared_from_this(), maxLength](std::error_code ec) {
    self->headerArrived(maxLength, ec);
  });
}

void FramedConnection::headerArrived(std::size_t maxLength, std::error_code ec) {
  if (ec) return finishReceive(ec, {});
  const auto length = frameLength(header_, maxLength);
  if (!length) return finishReceive(messageSize(), {});
  // Allocated only after the length check, so a header cannot ask for more than the limit.
  payload_.assign(*length, 0);
  readExactly(payload_, [self = shared_from_this()](std::error_code readError) { self->payloadArrived(readError); });
}

void FramedConnection::payloadArrived(std::error_code ec) {
  if (ec) return finishReceive(ec, {});
  finishReceive({}, std::move(payload_));
}

// Returns the state to idle before calling the completion, since the completion may ask for the
// next frame and that receive can start inside it. The explicit null is needed because a
// moved-from std::function has an unspecified value.
void FramedConnection::finishReceive(std::error_code ec, Bytes payload) {
  payload_ = Bytes();
  receiving_ = false;
  ReceiveCompletion completion = std::move(receiveCompletion_);
  receiveCompletion_ = nullptr;
  if (completion) completion(ec, std::move(payload));
}

void FramedConnection::readExactly(std::span<std::uint8_t> into, ReadCompletion done) {
  // With 6 leftover bytes and a 10-byte payload, the header takes 4 and the payload takes 2,
  // leaving 8 to come from the stream.
  const std::size_t fromBuffer = std::min(into.size(), alreadyRead_.size() - alreadyReadOffset_);
  if (fromBuffer > 0) {
    std::memcpy(into.data(), alreadyRead_.data() + alreadyReadOffset_, fromBuffer);
    alreadyReadOffset_ += fromBuffer;
    if (alreadyReadOffset_ == alreadyRead_.size()) {
      alreadyRead_ = Bytes();
      alreadyReadOffset_ = 0;
    }
  }
  if (fromBuffer == into.size()) {
    // Posted even though the bytes are already here, so the completion does not run inside
    // receive() and a run of buffered frames does not deepen the stack.
    post([done = std::move(done)] { done({}); });
    return;
  }
  const auto rest = into.subspan(fromBuffer);
  stream_->readExactly(asio::buffer(rest.data(), rest.size()), [done = std::move(done)](std::error_code ec, std::size_t) {
    // The end of the stream is not an error of its own: the peer went away.
    if (ec == asio::error::eof) ec = std::make_error_code(std::errc::connection_reset);
    done(ec);
  });
}

void FramedConnection::post(std::function<void()> work) { asio::post(stream_->executor(), std::move(work)); }

// ---- socket options

std::error_code FramedConnection::applyTcpOptions(Socket& socket) {
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) return ec;
  // Keep-alive must be on for the three timings below to have any effect.
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return ec;
  const int fd = socket.native_handle();
  if ((ec = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveIdleSeconds))) return ec;
  if ((ec = setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveIntervalSeconds))) return ec;
  return setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbeCount);
}

std::error_code FramedConnection::applyUdpOptions(asio::ip::udp::socket& socket) {
  std::error_code ec;
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  const int fd = socket.native_handle();
  int domain = 0;
  socklen_t size = sizeof domain;
  // The mark is a different option for each address family, so the socket is asked for its own; if
  // that fails, the mark is skipped and the call still succeeds.
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0) {
    if (domain == AF_INET6) {
      (void)setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, interactiveVideoTrafficClass);
    } else if (domain == AF_INET) {
      (void)setIntOption(fd, IPPROTO_IP, IP_TOS, interactiveVideoTrafficClass);
    }
  }
  // Advisory as well: the system grants what it allows (net.core.wmem_max caps the ask).
  (void)setIntOption(fd, SOL_SOCKET, SO_SNDBUF, datagramSendBuffer);
  return {};
}

}  // namespace qs
