#pragma once
// A relayed session's datagram connection: a UDP socket connected to the relay, with the options of
// interactive video (FramedConnection::applyUdpOptions). It is a DirectFlow as far as the session is
// concerned: datagrams in through receive(), out through send() on the descriptor
// (DatagramBatchSender), so the sending queue and the receiving strand never share Asio state; a full
// buffer is waited out on a duplicate of the descriptor (WritableWait).
//
// The object is shared by the session and every send under way: cancel() stops the receive loop
// (Asio's cancel, on the socket's executor) and later sends, and the descriptor is closed only when
// the last holder lets go, so a send never lands on a descriptor number the system gave out again.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>

#include "host/session/datagram_batch_sender.h"
#include "host/session/direct_flow.h"
#include "host/session/writable_wait.h"

namespace qs {

class RelayDatagramConnection final : public DirectFlow,
                                      public std::enable_shared_from_this<RelayDatagramConnection> {
 public:
  static constexpr std::size_t maxDatagram = 65536;
  // A receive that failed (not one ended by cancel()); the loop has stopped: resume() goes on.
  using OnError = std::function<void(std::error_code error)>;

  // Opens and connects the socket on `io` (whose completions run on the host queue); null with the
  // error when the system refuses.
  static std::shared_ptr<RelayDatagramConnection> open(asio::any_io_executor io, const asio::ip::udp::endpoint& relay,
                                                       std::error_code& error);
  ~RelayDatagramConnection() override;

  // Host queue. Set before receive().
  void setOnError(OnError onError) { onError_ = std::move(onError); }
  void receive(Receiver receiver) override;
  // Host queue: receives again after an error.
  void resume();
  DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override;
  void whenWritable(std::function<void()> ready) override;
  void cancel() override;
  asio::ip::udp::endpoint remote() const override { return remote_; }
  bool cancelled() const { return cancelled_.load(); }

 private:
  RelayDatagramConnection(asio::any_io_executor io, asio::ip::udp::endpoint remote);
  void receiveNext();

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint remote_;
  std::unique_ptr<DatagramBatchSender> sender_;  // set once the socket is open
  std::shared_ptr<WritableWait> writable_;       // set with sender_
  std::atomic<bool> cancelled_{false};
  // Host queue (the socket's executor).
  Receiver receiver_;
  OnError onError_;
  std::shared_ptr<Bytes> buffer_;
};

}  // namespace qs
