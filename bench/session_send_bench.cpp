// A streaming session's send path for a 1080p mix (one keyframe near 600 kB and 29 frames near 60 kB,
// a second at 30 frames per second): packetizing with parity, sealing each datagram into the batch
// buffer and sending it (segmented messages where the socket takes them) to a loopback receiver,
// under both suites. The reference is raw sendmmsg of the very same datagram bytes, sealed
// beforehand, one message a datagram, to the same receiver in the same run. The cases run in random
// order, repeated (9 times unless --benchmark_repetitions says otherwise), and the ratios are of the
// medians of CPU time. Prints frames/s and datagrams/s, then the send path's rate as a ratio to the
// reference's.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/rate_reporter.h"
#include "host/session/datagram_batch_sender.h"
#include "host/session/media_sender.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/channel/rekey_policy.h"

namespace {

using qs::Bytes;
using qs::ByteView;

constexpr std::size_t keyframeBytes = 600'000;
constexpr std::size_t deltaBytes = 60'000;
constexpr int framesPerMix = 30;

qs::EncodedFrame makeFrame(std::size_t size, bool keyframe, unsigned seed) {
  qs::EncodedFrame f;
  f.isKeyframe = keyframe;
  if (keyframe) f.parameterSets = {Bytes(24, 0x40), Bytes(8, 0x44)};
  f.nalData.resize(size);
  std::mt19937 rng(seed);
  for (auto& b : f.nalData) b = static_cast<std::uint8_t>(rng());
  return f;
}

const std::vector<qs::EncodedFrame>& mix() {
  static const std::vector<qs::EncodedFrame> frames = [] {
    std::vector<qs::EncodedFrame> out;
    for (int i = 0; i < framesPerMix; ++i) {
      out.push_back(makeFrame(i == 0 ? keyframeBytes : deltaBytes + static_cast<std::size_t>(i) * 37, i == 0,
                              static_cast<unsigned>(i)));
    }
    return out;
  }();
  return frames;
}

// A loopback receiver that drains everything sent to it on a thread of its own.
class LoopbackSink {
 public:
  LoopbackSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    socklen_t length = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    const timeval wake{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buffer(2048);
      while (!stop_) (void)::recv(fd_, buffer.data(), buffer.size(), 0);
    });
  }
  ~LoopbackSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // A sending socket connected to this receiver.
  int connectedSender() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    return fd;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

LoopbackSink& sink() {
  static LoopbackSink r;
  return r;
}

class SocketFlow final : public qs::DirectFlow {
 public:
  explicit SocketFlow(int fd) : fd_(fd), sender_(fd) {}
  ~SocketFlow() override { ::close(fd_); }
  void receive(Receiver) override {}
  qs::DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override {
    return sender_.send(nullptr, 0, datagrams);
  }
  void whenWritable(std::function<void()> ready) override { ready(); }
  void cancel() override {}
  asio::ip::udp::endpoint remote() const override { return {}; }

 private:
  int fd_;
  qs::DatagramBatchSender sender_;
};

std::shared_ptr<qs::DatagramSealer> makeSealer(bool hardened) {
  const Bytes key(32, 0x42);
  if (!hardened) return std::make_shared<qs::DatagramSealer>(key);
  return std::make_shared<qs::DatagramSealer>(key, Bytes(32, 0x07), qs::RekeyPolicy::current());
}

void setRates(benchmark::State& state, std::size_t datagrams) {
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * framesPerMix, benchmark::Counter::kIsRate);
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

void sendPath(benchmark::State& state, bool hardened) {
  auto flow = std::make_shared<SocketFlow>(sink().connectedSender());
  const qs::MediaSender::Link link{flow, makeSealer(hardened), std::nullopt};
  qs::MediaSender sender;
  for (auto _ : state) {
    for (const qs::EncodedFrame& frame : mix()) sender.sendFrame(frame, link);
  }
  // Every datagram the mix makes, whether or not the socket took it.
  qs::VideoPacketizer counter;
  std::size_t perMix = 0;
  for (const qs::EncodedFrame& frame : mix()) perMix += counter.packetize(frame).all.size();
  setRates(state, perMix * static_cast<std::size_t>(state.iterations()));
}

void rawSendmmsg(benchmark::State& state, bool hardened) {
  // The same datagrams, sealed once beforehand.
  auto sealer = makeSealer(hardened);
  qs::VideoPacketizer packetizer;
  std::vector<std::vector<Bytes>> frames;
  for (const qs::EncodedFrame& frame : mix()) {
    std::vector<Bytes> sealed;
    for (ByteView d : packetizer.packetize(frame).all) sealed.push_back(*sealer->seal(d));
    frames.push_back(std::move(sealed));
  }
  const int fd = sink().connectedSender();
  std::vector<mmsghdr> headers;
  std::vector<iovec> pieces;
  std::size_t datagrams = 0;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      for (std::size_t first = 0; first < frame.size(); first += qs::DatagramBatchSender::maxBatch) {
        const std::size_t count = std::min(qs::DatagramBatchSender::maxBatch, frame.size() - first);
        headers.assign(count, mmsghdr{});
        pieces.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
          pieces[i].iov_base = const_cast<std::uint8_t*>(frame[first + i].data());
          pieces[i].iov_len = frame[first + i].size();
          headers[i].msg_hdr.msg_iov = &pieces[i];
          headers[i].msg_hdr.msg_iovlen = 1;
        }
        benchmark::DoNotOptimize(::sendmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT));
      }
      datagrams += frame.size();
    }
  }
  ::close(fd);
  setRates(state, datagrams);
}

}  // namespace

int main(int argc, char** argv) {
  for (const bool hardened : {false, true}) {
    const std::string suite = hardened ? "hardened" : "standard";
    benchmark::RegisterBenchmark(("Send1080pMix/" + suite + "/ours").c_str(), sendPath, hardened)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Send1080pMix/" + suite + "/raw").c_str(), rawSendmmsg, hardened)
        ->Unit(benchmark::kMillisecond);
  }
  // Defaults first, so that flags given on the command line win.
  std::vector<char*> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(interleaving.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  qs::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printOursOverRaw("send path / raw sendmmsg of the same sealed datagrams (frames per second):");
  benchmark::Shutdown();
  return 0;
}
