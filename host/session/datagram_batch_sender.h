#pragma once
// The one way the host's datagrams leave a UDP socket: sendmmsg on its descriptor. A datagram socket
// is shared between serial queues (every direct session's send queue sends on the server's one
// listener socket, which receives on the host queue), and an Asio send from two strands at once on
// one socket is a data race in Asio's own state; a system call on the descriptor is not. Receives
// stay with Asio, on one strand.
//
// A run of consecutive datagrams of one size (a frame's full chunks and their parity) leaves as one
// message with UDP_SEGMENT, which the kernel cuts into the datagrams: up to 64 a message, within one
// IPv4 datagram's payload. A socket that refuses a segmented message (no checksum offload on the
// route, checksums turned off, an older kernel) is remembered and gets plain messages from then on;
// the refused datagrams go again at once, so nothing is lost to the refusal.
//
// Datagrams leave in order, at most 1,024 per system call, and a call never blocks: it stops at the
// first full buffer and says so, and the caller sends the rest once the socket has room
// (WritableWait); any other error ends the send and the rest is the caller's to drop. Any thread;
// one sender per socket, shared by everything that sends on it. It does not own the descriptor.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/base/bytes.h"

namespace qs {

class DatagramBatchSender {
 public:
  static constexpr std::size_t maxBatch = 1024;
  static constexpr std::size_t maxSegments = 64;
  static constexpr std::size_t maxSegmentedBytes = 65'507;

  // Asks the socket once whether it knows UDP_SEGMENT at all.
  explicit DatagramBatchSender(int descriptor);
  DatagramBatchSender(const DatagramBatchSender&) = delete;
  DatagramBatchSender& operator=(const DatagramBatchSender&) = delete;

  struct Outcome {
    std::size_t sent = 0;  // how many left, from the first on
    bool full = false;     // the send stopped at a full buffer: the rest may go once there is room
  };

  // Sends to `to` (null on a connected socket). Stops at the first system call that sends nothing.
  Outcome send(const sockaddr* to, socklen_t toLength, std::span<const ByteView> datagrams);

  // False from the socket's first refusal of a segmented message on.
  bool segmenting() const { return segmenting_.load(std::memory_order_relaxed); }
  // Messages that left carrying more than one datagram.
  std::uint64_t segmentedMessages() const { return segmentedMessages_.load(std::memory_order_relaxed); }

 private:
  const int descriptor_;
  std::atomic<bool> segmenting_;
  std::atomic<std::uint64_t> segmentedMessages_{0};
};

}  // namespace qs
