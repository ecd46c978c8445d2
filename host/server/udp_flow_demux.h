#pragma once
// The host's one datagram socket, split into flows by remote address and port. Every device sends to
// this socket; a flow's first datagram goes to a router (the server), which finds the session whose
// opener opens it and lets that session adopt the flow, or cancels it. Later datagrams of an adopted
// flow go straight to its session.
//
// Bounds, so that junk from many sources cannot flood the host: at most maxPendingFlows flows wait
// for the router at once (a datagram that would start one more is dropped), and a flow keeps at most
// maxWaitingDatagrams datagrams until its adopter reads them (later ones are dropped).
//
// Threads: one receive is outstanding at a time and completes on the host queue, where the map of
// flows lives; flows are adopted and read there. send() and cancel() may be called from any thread.
// A receive error re-arms the receive; close() ends it, and so does the end of the demultiplexer's
// owner (the receive holds it weakly). The socket is shared with the flows, so its descriptor closes
// when the last of them lets go, never under a send.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "kit/base/bytes.h"
#include "kit/base/executor.h"
#include "host/session/datagram_batch_sender.h"
#include "host/session/direct_flow.h"
#include "host/session/writable_wait.h"

namespace qs {

class UdpFlowDemux final : public std::enable_shared_from_this<UdpFlowDemux> {
 public:
  static constexpr std::size_t maxPendingFlows = 64;
  static constexpr std::size_t maxWaitingDatagrams = 64;
  static constexpr std::size_t maxDatagram = 65'535;

  class Flow;
  // Host queue: a new flow with its first datagram. The router adopts the flow (adopted(), then the
  // adopter's receive()) or cancels it, at once or later.
  using Router = std::function<void(std::shared_ptr<Flow> flow, Bytes first)>;

  // `socket` is open and bound, and its completions run on `queue`.
  static std::shared_ptr<UdpFlowDemux> create(std::shared_ptr<asio::ip::udp::socket> socket,
                                              std::shared_ptr<Executor> queue, Router router);
  ~UdpFlowDemux();
  UdpFlowDemux(const UdpFlowDemux&) = delete;
  UdpFlowDemux& operator=(const UdpFlowDemux&) = delete;

  // Any thread: arms the first receive.
  void start();
  // Host queue: stops receiving and cancels every flow.
  void close();

  // Any thread.
  std::size_t pendingFlows() const { return pending_.load(); }
  std::size_t flowCount() const { return flowCount_.load(); }
  std::uint64_t droppedDatagrams() const { return dropped_.load(); }

 private:
  UdpFlowDemux(std::shared_ptr<asio::ip::udp::socket> socket, std::shared_ptr<Executor> queue, Router router);

  void receiveNext();
  void received(const asio::ip::udp::endpoint& from, Bytes datagram);
  // Host queue: erases the flow's entry if it is still the one for its remote end.
  void forget(const Flow& flow);
  void updateCounts();

  std::shared_ptr<asio::ip::udp::socket> socket_;
  // Shared by every flow: what the socket refused is remembered for all of them, and one wait for
  // room serves them all.
  std::shared_ptr<DatagramBatchSender> sender_;
  std::shared_ptr<WritableWait> writable_;
  std::shared_ptr<Executor> queue_;
  Router router_;
  // Shared with the receive under way, which may complete after the demultiplexer is gone.
  std::shared_ptr<std::vector<std::uint8_t>> buffer_;
  std::shared_ptr<asio::ip::udp::endpoint> from_;
  bool closed_ = false;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Flow>> flows_;  // host queue
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> flowCount_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

class UdpFlowDemux::Flow final : public DirectFlow, public std::enable_shared_from_this<Flow> {
 public:
  Flow(std::weak_ptr<UdpFlowDemux> demux, std::shared_ptr<asio::ip::udp::socket> socket,
       std::shared_ptr<DatagramBatchSender> sender, std::shared_ptr<WritableWait> writable,
       std::shared_ptr<Executor> queue, asio::ip::udp::endpoint remote);

  void receive(Receiver receiver) override;
  DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override;
  void whenWritable(std::function<void()> ready) override;
  void cancel() override;
  asio::ip::udp::endpoint remote() const override { return remote_; }

  // Host queue: the flow now belongs to `owner`; once the owner is gone, the flow is forgotten at
  // its next datagram, which then starts a new flow.
  void adopted(std::weak_ptr<const void> owner);
  bool isPending() const { return !adopted_; }

 private:
  friend class UdpFlowDemux;
  // Host queue.
  void deliver(Bytes datagram);
  bool ownerGone() const { return adopted_ && owner_.expired(); }

  std::weak_ptr<UdpFlowDemux> demux_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::shared_ptr<DatagramBatchSender> sender_;
  std::shared_ptr<WritableWait> writable_;
  std::shared_ptr<Executor> queue_;
  asio::ip::udp::endpoint remote_;
  std::atomic<bool> cancelled_{false};
  // Host queue.
  bool adopted_ = false;
  std::weak_ptr<const void> owner_;
  Receiver receiver_;
  std::deque<Bytes> waiting_;
};

}  // namespace qs
