#pragma once
// One device's datagram flow on the host's shared datagram socket: the datagrams that came from one
// remote address and port, and a way to send back to it. A session that adopts a flow reads its
// datagrams through receive() and sends through send(); it never touches the socket itself.

#include <cstddef>
#include <functional>
#include <span>

#include <asio/ip/udp.hpp>

#include "host/session/datagram_batch_sender.h"
#include "kit/base/bytes.h"

namespace qs {

class DirectFlow {
 public:
  using Receiver = std::function<void(Bytes datagram)>;

  virtual ~DirectFlow() = default;

  // Host queue, once. Datagrams that waited for the adopter are handed over first, in arrival order,
  // then every later one as it comes, each on the host queue. Nothing after cancel().
  virtual void receive(Receiver receiver) = 0;
  // Any thread. Sends the datagrams to the flow's remote end, in order, in as few system calls as
  // possible, without blocking: how many left, and whether the socket's buffer was full. Nothing is
  // sent after cancel().
  virtual DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) = 0;
  // Any thread: `ready` runs once, on some thread and possibly before this returns, when the socket
  // may take more datagrams, or once the flow is cancelled. It should only post work.
  virtual void whenWritable(std::function<void()> ready) = 0;
  // Any thread, any number of times: stops delivery and forgets the flow, so a later datagram from
  // the same remote end starts a new flow.
  virtual void cancel() = 0;
  virtual asio::ip::udp::endpoint remote() const = 0;
};

}  // namespace qs
