#pragma once
// What the streaming tests add to the dispatch session: the session's private streaming steps, a
// direct flow over a loopback UDP socket of the test's own (as the server's demultiplexer would hand
// it over), and the device's datagram end: a UDP socket that seals and opens with the device's
// datagram ciphers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "kit/base/base64.h"
#include "kit/base/diagnostic_log.h"
#include "kit/store/security_settings.h"
#include "kit/trust/peer_permissions.h"
#include "host/session/datagram_batch_sender.h"
#include "host/session/direct_flow.h"
#include "host/session/host_session.h"
#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/wire/wire.h"
#include "tests/host/session/session_harness.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/recording_injector.h"
#include "tests/support/test_device/test_device.h"

namespace qs {

struct HostSessionStreamTesting {
  static void relayUDPConnect(HostSession& s, std::uint16_t relayUdpPort) {
    s.relay_->udpPort = relayUdpPort;
    s.relayUDPConnect();
  }
  static void sendVideoFrame(HostSession& s, EncodedFrame frame) { s.sendVideoFrame(std::move(frame)); }
  static void sendAudio(HostSession& s, Bytes samples) { s.sendAudio(std::move(samples)); }
  static void reportStats(HostSession& s, double encodeMillis) { s.reportStats(encodeMillis); }
  static std::optional<std::uint64_t> lastRemotePointer(HostSession& s) { return s.lastRemotePointer_; }
  static bool hasDatagramConnection(HostSession& s) {
    std::lock_guard guard(s.udpLock_);
    return s.udp_ != nullptr;
  }
  static void startStream(HostSession& s, const StreamRequest& request) {
    s.startStream(ControlMessage::Start{request});
  }
  static void setEncoder(HostSession& s, std::shared_ptr<VideoEncoder> encoder) {
    std::lock_guard guard(s.encodeLock_);
    s.encoder_ = std::move(encoder);
  }
};

namespace test {

// A UDP socket on loopback with blocking reads that give up after a while.
class UdpEnd {
 public:
  explicit UdpEnd(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpEnd() { ::close(fd_); }
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  asio::ip::udp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

  void sendTo(const asio::ip::udp::endpoint& to, ByteView datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // The next datagram and where it came from; absent after `limit` of silence.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(2000),
                               asio::ip::udp::endpoint* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    asio::ip::udp::endpoint sender;
    socklen_t length = static_cast<socklen_t>(sender.capacity());
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, sender.data(), &length);
    if (n < 0) return std::nullopt;
    if (from) {
      sender.resize(length);
      *from = sender;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A direct flow as the server's demultiplexer hands it over: its own loopback socket, datagrams from
// the device delivered on the host queue, sends through the one datagram sender, and a sender waiting
// for room told by the reading thread once the socket is writable (within its 20 ms poll). With
// `refuseSegmenting` the socket sends without UDP checksums, so the kernel itself refuses every
// segmented message (EINVAL) while plain datagrams still leave.
class LoopbackFlow final : public DirectFlow, public std::enable_shared_from_this<LoopbackFlow> {
 public:
  // The queue must outlive the flow.
  static std::shared_ptr<LoopbackFlow> create(Executor& queue, asio::ip::udp::endpoint device,
                                              bool refuseSegmenting = false) {
    std::shared_ptr<LoopbackFlow> flow(new LoopbackFlow(queue, std::move(device), refuseSegmenting));
    flow->startReading();
    return flow;
  }
  ~LoopbackFlow() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  std::uint16_t port() const { return socket_.port(); }
  asio::ip::udp::endpoint endpoint() const { return socket_.endpoint(); }
  bool cancelled() const { return cancelled_; }
  const DatagramBatchSender& sender() const { return sender_; }

  void receive(Receiver receiver) override {
    receiver_ = std::move(receiver);
    for (Bytes& d : waiting_) receiver_(std::move(d));
    waiting_.clear();
  }
  DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override {
    if (cancelled_) return {};
    return sender_.send(device_.data(), static_cast<socklen_t>(device_.size()), datagrams);
  }
  void whenWritable(std::function<void()> ready) override {
    std::lock_guard guard(writableLock_);
    writable_.push_back(std::move(ready));
  }
  void cancel() override { cancelled_ = true; }
  asio::ip::udp::endpoint remote() const override { return device_; }

 private:
  LoopbackFlow(Executor& queue, asio::ip::udp::endpoint device, bool refuseSegmenting)
      : queue_(queue), device_(std::move(device)), sender_(refusingSegments(socket_.fd(), refuseSegmenting)) {}
  static int refusingSegments(int fd, bool refuse) {
    const int on = refuse ? 1 : 0;
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    return fd;
  }
  void startReading() {
    reader_ = std::thread([this] {
      while (!stop_) {
        tellWritable();
        auto datagram = socket_.receive(std::chrono::milliseconds(20));
        if (!datagram) continue;
        queue_.post([weak = weak_from_this(), datagram = std::move(*datagram)]() mutable {
          auto self = weak.lock();
          if (!self || self->cancelled_) return;
          if (self->receiver_) {
            self->receiver_(std::move(datagram));
          } else {
            self->waiting_.push_back(std::move(datagram));
          }
        });
      }
    });
  }

  // Reading thread: runs the waiting `ready`s once the socket is writable, or the flow cancelled.
  void tellWritable() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard guard(writableLock_);
      if (writable_.empty()) return;
      pollfd p{socket_.fd(), POLLOUT, 0};
      if (!cancelled_ && ::poll(&p, 1, 0) != 1) return;
      ready.swap(writable_);
    }
    for (auto& r : ready) r();
  }

  Executor& queue_;
  asio::ip::udp::endpoint device_;
  UdpEnd socket_;
  DatagramBatchSender sender_;
  std::mutex writableLock_;
  std::vector<std::function<void()>> writable_;  // under writableLock_
  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelled_{false};
  std::thread reader_;
  // Host queue.
  Receiver receiver_;
  std::vector<Bytes> waiting_;
};

// A flow that keeps what its socket took, under the rules of the real one: a send never blocks and
// says how many datagrams left and whether the buffer was full; a sender waiting for room is told
// once there is some (makeRoom) or the flow is cancelled. `space` is how many datagrams the socket
// takes before it is full; `perCall` makes each call fail (an error, not a full buffer) after that
// many. With holdNextBatch(), the next send of more than one datagram stops inside the call until
// release(), as a sending thread the system set aside mid-frame would.
class RecordingFlow final : public DirectFlow {
 public:
  static constexpr std::size_t unlimited = SIZE_MAX;

  void receive(Receiver receiver) override {
    std::lock_guard guard(lock_);
    receiver_ = std::move(receiver);
  }
  // On the host queue, as the real flow delivers.
  void deliver(Bytes datagram) {
    Receiver receiver;
    {
      std::lock_guard guard(lock_);
      receiver = receiver_;
    }
    if (receiver) receiver(std::move(datagram));
  }
  DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override {
    std::unique_lock guard(lock_);
    if (hold_ && datagrams.size() > 1) {
      hold_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return !held_; });
    }
    ++calls_;
    if (cancelled_) return {};
    const std::size_t taken = std::min({datagrams.size(), perCall_, space_});
    for (std::size_t i = 0; i < taken; ++i) sent_.emplace_back(datagrams[i].begin(), datagrams[i].end());
    if (space_ != unlimited) space_ -= taken;
    changed_.notify_all();
    return {taken, taken < datagrams.size() && space_ == 0};
  }
  void whenWritable(std::function<void()> ready) override {
    {
      std::lock_guard guard(lock_);
      ++waits_;
      if (!cancelled_ && space_ == 0) {
        waiting_.push_back(std::move(ready));
        return;
      }
    }
    ready();
  }
  void cancel() override {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard guard(lock_);
      cancelled_ = true;
      waiting.swap(waiting_);
    }
    for (auto& ready : waiting) ready();
  }
  asio::ip::udp::endpoint remote() const override { return {}; }

  // The socket takes `datagrams` more (unlimited: all); waiting senders are told.
  void makeRoom(std::size_t datagrams) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard guard(lock_);
      space_ = datagrams == unlimited ? unlimited : space_ + datagrams;
      waiting.swap(waiting_);
    }
    for (auto& ready : waiting) ready();
  }
  void setSpace(std::size_t datagrams) {
    std::lock_guard guard(lock_);
    space_ = datagrams;
  }
  void setPerCall(std::size_t datagrams) {
    std::lock_guard guard(lock_);
    perCall_ = datagrams;
  }
  void holdNextBatch() {
    std::lock_guard guard(lock_);
    hold_ = true;
  }
  // Waits (up to the limit) until a send is held; true when one is.
  bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return held_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (up to the limit) until the socket has taken `count` datagrams in all.
  bool waitForSent(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return sent_.size() >= count; });
  }
  // What the socket took, oldest first; taking it empties the record.
  std::vector<Bytes> takeSent() {
    std::lock_guard guard(lock_);
    return std::exchange(sent_, {});
  }
  std::size_t sentCount() const {
    std::lock_guard guard(lock_);
    return sent_.size();
  }
  int calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  // How often a sender asked to be told of room.
  int waits() const {
    std::lock_guard guard(lock_);
    return waits_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  Receiver receiver_;
  std::vector<Bytes> sent_;
  std::vector<std::function<void()>> waiting_;
  std::size_t space_ = unlimited;
  std::size_t perCall_ = unlimited;
  int calls_ = 0;
  int waits_ = 0;
  bool cancelled_ = false;
  bool hold_ = false;
  bool held_ = false;
};

// The device's datagram end.
class DeviceDatagrams {
 public:
  DeviceDatagrams(std::shared_ptr<DatagramSealer> sealer, std::shared_ptr<DatagramOpener> opener)
      : sealer_(std::move(sealer)), opener_(std::move(opener)) {}

  UdpEnd& socket() { return socket_; }
  Bytes seal(ByteView plaintext) { return *sealer_->seal(plaintext); }
  void send(const asio::ip::udp::endpoint& to, ByteView plaintext) { socket_.sendTo(to, seal(plaintext)); }
  void sendKind(const asio::ip::udp::endpoint& to, DatagramType kind) {
    const std::uint8_t byte = static_cast<std::uint8_t>(kind);
    send(to, ByteView(&byte, 1));
  }
  // The next datagram from the host, opened; absent after the limit, or when it does not open.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    auto datagram = socket_.receive(limit);
    if (!datagram) return std::nullopt;
    return opener_->open(*datagram);
  }

 private:
  std::shared_ptr<DatagramSealer> sealer_;
  std::shared_ptr<DatagramOpener> opener_;
  UdpEnd socket_;
};

inline Bytes kindOnly(DatagramType kind) { return Bytes{static_cast<std::uint8_t>(kind)}; }

// An authenticated session, direct or relayed, whose device reads every control message into an
// inbox; the injector's calls are recorded.
class StreamSession {
 public:
  struct Options {
    DevicePermissions rights = DevicePermissions::standard();
    bool relayed = false;
    std::function<void(HostSession::Services&)> adjustServices;
  };

  StreamSession() : StreamSession(Options{}) {}
  explicit StreamSession(Options options) : harness_(harnessOptions(options)) {
    const std::string key = base64Encode(device_.identity().publicKey());
    EXPECT_TRUE(harness_.peers().add(device_.identity().publicKey(), "Phone"));
    EXPECT_TRUE(PeerPermissions(harness_.stores().defaults).set(options.rights, key));
    EXPECT_TRUE(SecuritySettings(harness_.stores().defaults).setConfirmConnections(false));
    if (options.relayed) {
      const std::uint16_t relayPort = device_.listenAsRelay();
      EXPECT_NE(relayPort, 0);
      harness_.acceptRelayed(relayPort);
    } else {
      EXPECT_TRUE(device_.connect(harness_.port()));
      EXPECT_TRUE(harness_.acceptDirect());
    }
    device_.run([this, relayed = options.relayed](TestDevice& d) {
      if (relayed) {
        if (!d.acceptRelayed() || !d.sendRaw(std::string_view("{\"incoming\":\"session\"}\n"))) return;
        if (!d.receiveLine()) return;
      }
      if (!d.handshake(TestDevice::Options{}, outcome_)) return;
      while (auto plain = d.receivePlaintext()) {
        auto message = ControlMessage::decode(ByteView(*plain));
        if (!message) continue;
        std::lock_guard guard(lock_);
        inbox_.push_back(std::move(*message));
      }
    });
    EXPECT_TRUE(harness_.pumpUntil([this] { return harness_.session() && harness_.session()->authenticated(); }));
    // The stream's tests read the session also after its end.
    held_ = harness_.session();
    EXPECT_TRUE(harness_.pumpUntil([this] { return device_.datagramSealer() != nullptr; }));
    datagrams_ = std::make_unique<DeviceDatagrams>(device_.datagramSealer(), device_.datagramOpener());
  }

  ~StreamSession() {
    if (held_) held_->end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
    harness_.pumpUntil([this] { return device_.finished(); });
    device_.join();
  }

  SessionHarness& harness() { return harness_; }
  HostSession& session() { return *held_; }
  RecordingInjector& injector() { return *injector_; }
  DeviceDatagrams& datagrams() { return *datagrams_; }
  std::shared_ptr<DatagramOpener> deviceDatagramOpener() const { return device_.datagramOpener(); }

  // Every control message the device has read so far.
  std::vector<ControlMessage> messages() const {
    std::lock_guard guard(lock_);
    return inbox_;
  }
  // Pumps the host's queues until a message of this kind has arrived; the first such message.
  template <typename Kind>
  std::optional<Kind> waitFor(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<Kind> found;
    harness_.pumpUntil([&] {
      for (const auto& m : messages()) {
        if (const auto* k = m.as<Kind>()) {
          found = *k;
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }
  template <typename Kind>
  std::vector<Kind> messagesOf() const {
    std::vector<Kind> out;
    for (const auto& m : messages()) {
      if (const auto* k = m.as<Kind>()) out.push_back(*k);
    }
    return out;
  }

  // Hands the session a direct flow to the device's datagram socket, as the server does with the
  // opened first datagram.
  std::shared_ptr<LoopbackFlow> adoptFlow(ByteView firstPlaintext, bool refuseSegmenting = false) {
    auto flow = LoopbackFlow::create(harness_.queue(), datagrams_->socket().endpoint(), refuseSegmenting);
    session().adoptFlow(flow, Bytes(firstPlaintext.begin(), firstPlaintext.end()));
    return flow;
  }

 private:
  SessionHarness::Options harnessOptions(const Options& options) {
    SessionHarness::Options out;
    out.adjustServices = [this, adjust = options.adjustServices](HostSession::Services& services) {
      services.makeInjector = [this]() -> std::unique_ptr<InputInjector> { return std::make_unique<ForwardingInjector>(injector_); };
      if (adjust) adjust(services);
    };
    return out;
  }

  std::shared_ptr<RecordingInjector> injector_ = std::make_shared<RecordingInjector>();
  SessionHarness harness_;
  std::shared_ptr<HostSession> held_;
  TestDevice device_{*DeviceIdentity::fresh()};
  TestDevice::Outcome outcome_;
  std::unique_ptr<DeviceDatagrams> datagrams_;
  mutable std::mutex lock_;
  std::vector<ControlMessage> inbox_;
};

}  // namespace test
}  // namespace qs
