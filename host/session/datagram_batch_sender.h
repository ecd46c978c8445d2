#pragma once
// The one way the host's datagrams leave a UDP socket: sendmmsg on its descriptor. A datagram socket
// is shared between serial queues (a direct flow sends on the server's one listener socket while the
// host queue sends hello acknowledgements on it), and an Asio send from two strands at once on one
// socket is a data race in Asio's own state; a system call on the descriptor is not. Receives stay
// with Asio, on one strand.
//
// Datagrams leave in order, at most 1,024 per system call, without waiting for room in the socket's
// buffer: what does not fit is dropped, counted by the caller from the returned figure, and never
// retried (the device's resend and keyframe requests repair losses). Any thread.

#include <sys/socket.h>

#include <cstddef>
#include <span>

#include "kit/base/bytes.h"

namespace qs {

struct DatagramBatchSender {
  static constexpr std::size_t maxBatch = 1024;

  // How many of the datagrams left, to `to` (null on a connected socket). Stops at the first call
  // that sends fewer than it was given.
  static std::size_t send(int descriptor, const sockaddr* to, socklen_t toLength, std::span<const ByteView> datagrams);
};

}  // namespace qs
