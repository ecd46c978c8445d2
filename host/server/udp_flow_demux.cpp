/*
 * Reads datagrams one at a time from the shared socket and sorts them by remote endpoint. A
 * datagram from a known endpoint goes to its flow, which hands it to its receiver or keeps it
 * until there is one; one from a new endpoint creates a pending flow and goes to the router.
 * Adoption frees the pending slot, and receive() then drains what was kept. The map changes only
 * on the host queue, so cancel() sets an atomic flag at once and posts the rest of its work there.
 */
#include "host/server/udp_flow_demux.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>


namespace qs {

std::shared_ptr<UdpFlowDemux> UdpFlowDemux::create(std::shared_ptr<asio::ip::udp::socket> socket,
                                                   std::shared_ptr<Executor> queue, Router router) {
  return std::shared_ptr<UdpFlowDemux>(new UdpFlowDemux(std::move(socket), std::move(queue), std::move(router)));
}

// The sender and the wait read the descriptor through socket_, as the parameter has been moved
// from by then; socket_ must therefore stay declared before them.
UdpFlowDemux::UdpFlowDemux(std::shared_ptr<asio::ip::udp::socket> socket, std::shared_ptr<Executor> queue,
                           Router router)
    : socket_(std::move(socket)), sender_(std::make_shared<DatagramBatchSender>(socket_->native_handle())),
      writable_(WritableWait::create(socket_->get_executor(), socket_->native_handle())), queue_(std::move(queue)), router_(std::move(router)),
      buffer_(std::make_shared<std::vector<std::uint8_t>>(maxDatagram)),
      from_(std::make_shared<asio::ip::udp::endpoint>()) {}

UdpFlowDemux::~UdpFlowDemux() {
  // Ends the receive under way; the flows keep the socket for their sends.
  std::error_code ignored;
  socket_->cancel(ignored);
}

void UdpFlowDemux::start() {
  queue_->post([self = shared_from_this()] { self->receiveNext(); });
}

void UdpFlowDemux::close() {
  if (closed_) return;
  // Set before the cancel, so that a receive completing afterwards finds it and doesn't arm
  // another.
  closed_ = true;
  std::error_code ignored;
  socket_->cancel(ignored);
  auto flows = std::move(flows_);
  flows_.clear();
  // The flag is set directly because cancel() would post a forget() for each flow, and the map is
  // already empty.
  for (auto& [remote, flow] : flows) flow->cancelled_ = true;
  updateCounts();
  // Senders still waiting for room learn that their flows are gone.
  writable_->close();
}

void UdpFlowDemux::receiveNext() {
  if (closed_) return;
  socket_->async_receive_from(
      asio::buffer(*buffer_), *from_,
      [weak = weak_from_this(), buffer = buffer_, from = from_](std::error_code ec, std::size_t length) {
        auto self = weak.lock();
        if (!self || self->closed_ || ec == asio::error::operation_aborted) return;
        // Errors of one datagram (an ICMP report of an earlier send, a truncated datagram) say
        // nothing about the next one: receive again.
        if (!ec && length > 0) {
          // The bytes are copied out before the next receive is armed, since that one writes into
          // the same buffer.
          self->received(*from, Bytes(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(length)));
        }
        self->receiveNext();
      });
}

void UdpFlowDemux::received(const asio::ip::udp::endpoint& from, Bytes datagram) {
  if (auto it = flows_.find(from); it != flows_.end()) {
    if (!it->second->cancelled_ && !it->second->ownerGone()) {
      it->second->deliver(std::move(datagram));
      return;
    }
    // The entry is stale: it goes, and the datagram in hand carries on below as the first of a new
    // flow.
    it->second->cancelled_ = true;
    flows_.erase(it);
    updateCounts();
  }
  // Only unadopted flows count here. With 64 of them pending, a new endpoint's datagram is dropped
  // without an entry, while known flows still get theirs.
  if (pending_.load() >= maxPendingFlows) {
    ++dropped_;
    return;
  }
  auto flow = std::make_shared<Flow>(weak_from_this(), socket_, sender_, writable_, queue_, from);
  // Entered before the router runs, so that a router adopting at once has the flow counted as
  // adopted.
  flows_.emplace(from, flow);
  updateCounts();
  router_(flow, std::move(datagram));
}

void UdpFlowDemux::forget(const Flow& flow) {
  auto it = flows_.find(flow.remote_);
  // A cancelled flow may have been replaced before its posted forget() runs: if flow B now holds
  // A's endpoint, forgetting A must leave B in place.
  if (it == flows_.end() || it->second.get() != &flow) return;
  flows_.erase(it);
  updateCounts();
}

void UdpFlowDemux::updateCounts() {
  const auto pending = static_cast<std::size_t>(
      std::count_if(flows_.begin(), flows_.end(), [](const auto& entry) { return entry.second->isPending(); }));
  pending_ = pending;
  flowCount_ = flows_.size();
}

UdpFlowDemux::Flow::Flow(std::weak_ptr<UdpFlowDemux> demux, std::shared_ptr<asio::ip::udp::socket> socket,
                         std::shared_ptr<DatagramBatchSender> sender, std::shared_ptr<WritableWait> writable,
                         std::shared_ptr<Executor> queue, asio::ip::udp::endpoint remote)
    : demux_(std::move(demux)), socket_(std::move(socket)), sender_(std::move(sender)),
      writable_(std::move(writable)), queue_(std::move(queue)), remote_(std::move(remote)) {}

void UdpFlowDemux::Flow::adopted(std::weak_ptr<const void> owner) {
  // The first adoption stands; a later one doesn't change the owner.
  if (cancelled_ || adopted_) return;
  adopted_ = true;
  owner_ = std::move(owner);
  if (auto demux = demux_.lock()) demux->updateCounts();
}

void UdpFlowDemux::Flow::receive(Receiver receiver) {
  if (cancelled_) return;
  receiver_ = std::move(receiver);
  // Kept datagrams go out in order of arrival. The conditions are checked again each round because
  // the receiver may cancel the flow during its call, and the rest must then stay undelivered.
  while (!waiting_.empty() && receiver_ && !cancelled_) {
    Bytes next = std::move(waiting_.front());
    waiting_.pop_front();
    receiver_(std::move(next));
  }
}

void UdpFlowDemux::Flow::deliver(Bytes datagram) {
  if (cancelled_) return;
  if (receiver_) {
    receiver_(std::move(datagram));
    return;
  }
  if (waiting_.size() >= maxWaitingDatagrams) {
    if (auto demux = demux_.lock()) ++demux->dropped_;
    return;
  }
  waiting_.push_back(std::move(datagram));
}

DatagramBatchSender::Outcome UdpFlowDemux::Flow::send(std::span<const ByteView> datagrams) {
  // The empty outcome says nothing was sent and the buffer isn't full, so the caller has no reason
  // to wait for room.
  if (cancelled_) return {};
  return sender_->send(remote_.data(), static_cast<socklen_t>(remote_.size()), datagrams);
}

// A flow cancelled while its sender waits is answered when the shared socket has room, which a
// datagram socket always regains; the sender then finds the flow cancelled.
void UdpFlowDemux::Flow::whenWritable(std::function<void()> ready) {
  if (cancelled_) {
    ready();
    return;
  }
  writable_->notify(std::move(ready));
}

void UdpFlowDemux::Flow::cancel() {
  // Only the first call posts the cleanup. Sends stop at once, while the receiver and the kept
  // datagrams are let go on the host queue, where they are used.
  if (cancelled_.exchange(true)) return;
  queue_->post([self = shared_from_this()] {
    self->receiver_ = nullptr;
    self->waiting_.clear();
    if (auto demux = self->demux_.lock()) demux->forget(*self);
  });
}

}  // namespace qs
