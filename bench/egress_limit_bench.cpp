// A 600 kB keyframe through a 100 Mbit/s egress limit: does every datagram leave the host's socket?
//
// The program moves into a network namespace of its own (unshare) and limits its loopback to
// 100 Mbit/s with a token bucket (tc tbf) whose queue holds more than any send buffer, so the only
// place a datagram can be lost is the sending socket itself: while the bucket holds them, the
// datagrams count against the socket's send buffer, as on a link slower than the burst. A receiver on
// loopback counts what arrives.
//
// Cases, in alternating order over several rounds (medians printed):
//   host: the send path as built (MediaSender on its own send queue, DatagramBatchSender, WritableWait)
//         on a socket with the host's datagram options, the send buffer raised as far as allowed;
//   host, 208 KiB allowed: the same, the buffer raised only as far as a stock Debian 12 allows
//         (net.core.wmem_max 212,992), to show the waiting alone carries the frame;
//   before, segmented / before, plain: one pass of the batch sender on the default send buffer
//         without waiting for room, as the host sent before (the rest of the frame dropped), with
//         segmented messages and with plain datagrams.
// Where the machine allows no network namespace or no tc, the program says it is skipped and why.

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/session/datagram_batch_sender.h"
#include "host/session/media_sender.h"
#include "host/session/writable_wait.h"
#include "kit/base/asio_executor.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/wire/framed_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using qs::Bytes;
using qs::ByteView;

constexpr std::size_t keyframeBytes = 600'000;
constexpr const char* egressRate = "100mbit";
constexpr int rounds = 5;
constexpr int stockDebianLargestBuffer = 212'992;

// Runs a command; its output (both streams) when it fails.
std::optional<std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "cannot run: " + command;
  std::array<char, 256> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
  if (::pclose(pipe) == 0) return std::nullopt;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return command + ": " + (output.empty() ? "failed" : output);
}

// The reason the limit cannot be set up here, or nothing.
std::optional<std::string> limitEgress() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
  if (auto failed = run("ip link set lo up")) return failed;
  return run(std::string("tc qdisc add dev lo root tbf rate ") + egressRate + " burst 32kb limit 64mb");
}

// Counts the datagrams that reach it on loopback.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 64 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    endpoint_ = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), ntohs(address.sin_port));
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buffer(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        if (::recv(fd_, buffer.data(), buffer.size(), 0) > 0) {
          ++count_;
          last_ = Clock::now().time_since_epoch().count();
        }
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const asio::ip::udp::endpoint& endpoint() const { return endpoint_; }
  void reset() { count_ = 0; }
  std::size_t count() const { return count_; }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }
  // Waits until nothing has arrived for `quiet`.
  void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) const {
    std::size_t seen = count_;
    for (;;) {
      std::this_thread::sleep_for(quiet);
      if (count_ == seen) return;
      seen = count_;
    }
  }

 private:
  int fd_ = -1;
  asio::ip::udp::endpoint endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::atomic<Clock::rep> last_{0};
  std::thread thread_;
};

// A datagram socket connected to the receiver, the host's flow over it.
class Flow final : public qs::DirectFlow {
 public:
  Flow(asio::io_context& io, const asio::ip::udp::endpoint& to, bool hostOptions, int bufferCap, bool refuseSegments)
      : socket_(io, to.protocol()) {
    if (hostOptions) {
      (void)qs::FramedConnection::applyUdpOptions(socket_);
      if (bufferCap > 0) {
        const int ask = std::min(qs::FramedConnection::datagramSendBuffer, bufferCap);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDBUF, &ask, sizeof ask);
      }
    }
    const int noCheck = refuseSegments ? 1 : 0;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_NO_CHECK, &noCheck, sizeof noCheck);
    socket_.connect(to);
    sender_ = std::make_unique<qs::DatagramBatchSender>(socket_.native_handle());
    writable_ = qs::WritableWait::create(socket_.get_executor(), socket_.native_handle());
  }
  void receive(Receiver) override {}
  qs::DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override {
    const auto outcome = sender_->send(nullptr, 0, datagrams);
    taken += outcome.sent;
    return outcome;
  }
  void whenWritable(std::function<void()> ready) override {
    ++waits;
    writable_->notify(std::move(ready));
  }
  void cancel() override { writable_->close(); }
  asio::ip::udp::endpoint remote() const override { return {}; }
  int sendBuffer() {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, &length);
    return size;
  }

  std::atomic<std::size_t> taken{0};
  std::atomic<int> waits{0};

 private:
  asio::ip::udp::socket socket_;
  std::unique_ptr<qs::DatagramBatchSender> sender_;
  std::shared_ptr<qs::WritableWait> writable_;
};

qs::EncodedFrame keyframe() {
  qs::EncodedFrame f;
  f.isKeyframe = true;
  f.parameterSets = {Bytes(24, 0x40), Bytes(8, 0x44)};
  f.nalData.resize(keyframeBytes);
  std::mt19937 rng(5);
  for (auto& b : f.nalData) b = static_cast<std::uint8_t>(rng());
  return f;
}

struct Case {
  const char* name;
  bool host;        // the send path as built, else one pass without waiting
  int bufferCap;    // host: the largest send buffer the system is taken to allow (0: as it is)
  bool plain;       // before: plain datagrams only
};

struct Result {
  std::size_t made = 0;
  std::size_t bytes = 0;  // sealed, of every datagram made
  std::size_t left = 0;
  std::size_t arrived = 0;
  int waits = 0;
  int sendBuffer = 0;
  double millis = 0;
};

Result sendOnce(const Case& c, qs::ExecutorPool& pool, Sink& receiver) {
  receiver.settle();
  receiver.reset();
  const qs::EncodedFrame frame = keyframe();
  auto flow = std::make_shared<Flow>(pool.context(), receiver.endpoint(), c.host, c.bufferCap, c.plain);
  auto sealer = std::make_shared<qs::DatagramSealer>(Bytes(32, 0x42));
  Result result;
  result.sendBuffer = flow->sendBuffer();
  qs::VideoPacketizer packetizer;
  const auto packets = packetizer.packetize(frame);
  result.made = packets.all.size();
  for (const ByteView d : packets.all) result.bytes += d.size() + qs::DatagramSealer::overhead;
  const auto started = Clock::now();
  if (c.host) {
    auto queue = pool.makeExecutor();
    auto sender = std::make_shared<qs::MediaSender>();
    const qs::MediaSender::Link link{flow, sealer, std::nullopt};
    sender->setWaitForRoom([queue, weak = std::weak_ptr<qs::MediaSender>(sender), link](
                               const std::shared_ptr<qs::DirectFlow>& connection) {
      connection->whenWritable([queue, weak, link] {
        queue->post([weak, link] {
          if (auto s = weak.lock()) s->resume(link);
        });
      });
    });
    queue->post([sender, link, &frame] { sender->sendFrame(frame, link); });
    while (flow->taken < result.made && Clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    queue->close();
  } else {
    std::vector<Bytes> sealed;
    for (const ByteView d : packets.all) sealed.push_back(*sealer->seal(d));
    const std::vector<ByteView> views(sealed.begin(), sealed.end());
    flow->send(views);
  }
  result.left = flow->taken;
  result.waits = flow->waits;
  receiver.settle();
  result.arrived = receiver.count();
  result.millis = std::chrono::duration<double, std::milli>(receiver.last() - started).count();
  flow->cancel();
  return result;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::printf("== a %zu kB keyframe through a %s egress limit\n", keyframeBytes / 1000, egressRate);
  // Before any thread starts: the namespace is the calling thread's, and threads made later share it.
  if (auto reason = limitEgress()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  const Case cases[] = {
      {"host", true, 0, false},
      {"host, 208 KiB allowed", true, stockDebianLargestBuffer, false},
      {"before, segmented", false, 0, false},
      {"before, plain", false, 0, true},
  };
  qs::ExecutorPool pool(2);
  Sink receiver;
  std::vector<std::vector<Result>> results(std::size(cases));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      // Alternate the order, so that no case always follows the same one.
      const std::size_t i = round % 2 == 0 ? k : std::size(cases) - 1 - k;
      results[i].push_back(sendOnce(cases[i], pool, receiver));
    }
  }
  std::printf("%-24s %9s %9s %9s %9s %7s %9s %10s\n", "case (medians)", "datagrams", "left", "arrived", "send buf",
              "waits", "ms", "Mbit/s");
  bool everyOne = true;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::size_t> left, arrived;
    std::vector<int> waits, buffers;
    std::vector<double> millis;
    for (const Result& r : results[i]) {
      left.push_back(r.left);
      arrived.push_back(r.arrived);
      waits.push_back(r.waits);
      buffers.push_back(r.sendBuffer);
      millis.push_back(r.millis);
      if (cases[i].host && r.arrived != r.made) everyOne = false;
    }
    const double ms = median(millis);
    const Result& any = results[i].front();
    const double megabits =
        static_cast<double>(any.bytes) * static_cast<double>(median(arrived)) / static_cast<double>(any.made) * 8 / 1e6;
    std::printf("%-24s %9zu %9zu %9zu %9d %7d %9.1f %10.1f\n", cases[i].name, results[i].front().made, median(left),
                median(arrived), median(buffers), median(waits), ms, ms > 0 ? megabits / (ms / 1000) : 0.0);
  }
  std::printf("goal: every datagram of the host's cases leaves and arrives, in every round: %s\n",
              everyOne ? "met" : "not met");
  return 0;
}
