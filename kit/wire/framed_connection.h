#pragma once
// Frames on the control stream: a 4-byte big-endian payload length, then exactly that many payload
// bytes. A frame is valid when 1 <= length <= the receive's limit, min(caller's maximum, maxFrame).
//
// Ownership: the framed connection neither connects nor closes its stream; the owner (the session)
// does both. It shares the stream so that pending operations stay valid until they complete; the
// owner ends them by closing the stream, and they then complete with the stream's error.
//
// The stream is a plain TCP socket, or any Stream (a relay connection, which may be TLS, and whose
// next bytes after the relay's line may already sit in the TLS layer: framing reads through the
// same stream object, never around it).
//
// Queue: every completion runs on the stream's executor, and send() and receive() hop onto it, so
// the stream's executor must be serial (a strand, or an io_context run by one thread). Several sends
// may be outstanding at once: they go out whole, in call order, and complete in that order. One
// receive at a time: the caller asks for the next frame from the previous one's completion.
// Neither call ever runs its completion before returning.
//
// Failures: a stream that ends early reports ECONNRESET (another socket error is passed on as it
// is); a length of 0 or above the limit reports EMSGSIZE before any payload byte is read. After a
// failed receive the stream is unusable: the framing cannot resynchronise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "kit/base/bytes.h"

namespace qs {

class FramedConnection final : public std::enable_shared_from_this<FramedConnection> {
 public:
  using Socket = asio::ip::tcp::socket;
  using IoCompletion = std::function<void(std::error_code, std::size_t)>;

  // An ordered byte stream with a serial executor. Both operations are started on executor() and
  // complete there, never inside the call; at most one read and one write are outstanding at once.
  class Stream {
   public:
    virtual ~Stream() = default;
    virtual asio::any_io_executor executor() = 0;
    // Fills the whole buffer, or fails (asio::error::eof when the stream ends first).
    virtual void readExactly(asio::mutable_buffer into, IoCompletion done) = 0;
    // Writes every byte of both buffers, in order, as one operation.
    virtual void writeAll(std::array<asio::const_buffer, 2> data, IoCompletion done) = 0;
  };
  using SendCompletion = std::function<void(std::error_code)>;
  // On success the payload has exactly the announced length; on failure it is empty.
  using ReceiveCompletion = std::function<void(std::error_code, Bytes)>;

  static constexpr std::size_t headerSize = 4;
  static constexpr std::uint32_t maxFrame = 4'194'304;
  // Bytes of frames (headers and payloads) sent and not yet written to the stream. Twice the largest
  // frame: one frame of the largest size still fits while the file windows (three transfers of four
  // 32 KiB blocks) and the picture window (four 32 KiB blocks), under 1 MiB together, are in flight,
  // with about 3 MiB left for ordinary messages. A peer that reads keeps this queue near empty; only
  // one that stops reading while asking for answers reaches it.
  static constexpr std::size_t maxQueuedBytes = 2 * std::size_t{maxFrame};

  // alreadyRead holds bytes the owner read from the socket before framing began (a relayed
  // session reads the relay's line with a buffered reader that may read past it); they are
  // consumed before anything more is read from the socket.
  static std::shared_ptr<FramedConnection> create(std::shared_ptr<Socket> socket, Bytes alreadyRead = {});
  static std::shared_ptr<FramedConnection> create(std::shared_ptr<Stream> stream, Bytes alreadyRead = {});
  // A Stream over a plain TCP socket, sharing the socket.
  static std::shared_ptr<Stream> socketStream(std::shared_ptr<Socket> socket);

  FramedConnection(const FramedConnection&) = delete;
  FramedConnection& operator=(const FramedConnection&) = delete;

  // Sends one frame carrying payload. An empty payload or one above maxFrame is refused with
  // EMSGSIZE, exactly as the receiver would refuse it, and nothing is written. A frame that would take
  // the queued bytes past maxQueuedBytes is refused with ENOBUFS and its payload dropped; from then on
  // the connection is full for good (the frames already queued and every later send fail with
  // ENOBUFS), since the stream can no longer carry everything it was given. Once a write has failed,
  // every later send fails with that error: a partly written frame cannot be followed.
  void send(Bytes payload, SendCompletion completion);

  // Called once, on the stream's executor and never inside send(), when a send first finds the
  // connection full. The refused send's own completion waits behind the frames queued before it,
  // which a peer that does not read never lets finish; this tells the owner at once. Set it before
  // the first send.
  void setOnFull(std::function<void()> onFull);

  // Reads the next frame of at most min(maxLength, maxFrame) payload bytes. A receive issued while
  // another is pending fails with operation_in_progress and leaves the pending one alone.
  void receive(std::size_t maxLength, ReceiveCompletion completion);

  const std::shared_ptr<Stream>& stream() const { return stream_; }

  // The length a header announces, when it is acceptable under the given maximum; absent for 0 or
  // anything above min(maxLength, maxFrame).
  static std::optional<std::uint32_t> frameLength(std::span<const std::uint8_t, headerSize> header,
                                                  std::size_t maxLength);
  // EMSGSIZE for a payload size no receiver accepts (0, above maxFrame, or beyond the 32-bit header).
  static std::error_code payloadSizeError(std::uint64_t size);

  // Control-stream socket options, for every accepted control connection and every connection to a
  // relay server: no Nagle delay; keep-alive after 5 s idle, probing every 2 s, giving up after 3.
  // Returns the first option that failed. The "responsive data" service class is not mapped: its
  // usual DSCP (AF21) lands in the background access category on many Wi-Fi networks, which would
  // slow the control stream rather than speed it up. Peer-to-peer interfaces need no setting here.
  static std::error_code applyTcpOptions(Socket& socket);

  // Datagram socket options, for the datagram listener and a relayed session's datagram socket;
  // call them on an open socket before bind. Local endpoint reuse becomes SO_REUSEADDR. The
  // "interactive video" class becomes DSCP AF41 (IP_TOS, or IPV6_TCLASS on IPv6), which Wi-Fi maps
  // to its video access category; that mark is advisory, so failing to set it is not an error. The
  // send buffer is raised toward datagramSendBuffer, as far as the system lets an ordinary user
  // (net.core.wmem_max; the kernel doubles what it grants), so that a keyframe's burst seldom fills
  // it; the senders wait out a full buffer (never drop at it), so this only saves them wake-ups.
  static constexpr int datagramSendBuffer = 4 << 20;
  static std::error_code applyUdpOptions(asio::ip::udp::socket& socket);

 private:
  struct PendingSend {
    std::array<std::uint8_t, headerSize> header;
    Bytes payload;
    SendCompletion completion;
  };
  using ReadCompletion = std::function<void(std::error_code)>;

  FramedConnection(std::shared_ptr<Stream> stream, Bytes alreadyRead);

  void enqueue(Bytes payload, SendCompletion completion);
  void writeFront();
  void writeFinished(std::error_code ec);

  void startReceive(std::size_t maxLength, ReceiveCompletion completion);
  void headerArrived(std::size_t maxLength, std::error_code ec);
  void payloadArrived(std::error_code ec);
  void finishReceive(std::error_code ec, Bytes payload);
  void readExactly(std::span<std::uint8_t> into, ReadCompletion done);
  void post(std::function<void()> work);

  std::shared_ptr<Stream> stream_;

  std::deque<PendingSend> sends_;
  std::size_t queuedBytes_ = 0;
  std::function<void()> onFull_;
  bool writing_ = false;
  std::error_code writeError_;

  Bytes alreadyRead_;
  std::size_t alreadyReadOffset_ = 0;
  bool receiving_ = false;
  ReceiveCompletion receiveCompletion_;
  std::array<std::uint8_t, headerSize> header_{};
  Bytes payload_;
};

}  // namespace qs
