// A streaming session's send path for a 1080p mix (one keyframe near 600 kB and 29 frames near 60 kB,
// a second at 30 frames per second) against a reference that does the same work by hand, under both
// suites, to a loopback receiver in the same run.
//
// Ours: MediaSender packetizes each frame with parity, seals each datagram into the batch buffer and
// sends through DatagramBatchSender (runs of equal size as UDP_SEGMENT messages). The reference: the
// same packetizer, each datagram sealed with libcrypto keyed once (bench/raw_aead.h) into one buffer,
// then sendmmsg of the same messages, cut into the same segmented runs and system calls. Both write
// the very same sealed bytes (checked once before timing, byte for byte, with the count of segmented
// messages) and both wait for room at a full buffer (poll) rather than drop. What still differs: ours
// also keeps the resend store and its queue of waiting datagrams.
//
// The cases run in random order, repeated (9 times unless --benchmark_repetitions says otherwise),
// and the ratios are of the medians of CPU time. Prints frames/s and datagrams/s, then ours as a ratio
// to the reference.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_aead.h"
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
const Bytes sessionKey(32, 0x42);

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

// Blocks until the socket can take more; the count of such waits is printed.
std::atomic<std::uint64_t> fullBuffers{0};
void waitForRoom(int fd) {
  ++fullBuffers;
  pollfd p{fd, POLLOUT, 0};
  (void)::poll(&p, 1, 1'000);
}

// Our flow over a connected socket. A full buffer is waited out by the benchmark's loop (poll), as
// the session waits on its send queue.
class SocketFlow final : public qs::DirectFlow {
 public:
  explicit SocketFlow(int fd) : fd_(fd), sender_(fd) {}
  ~SocketFlow() override { ::close(fd_); }
  void receive(Receiver) override {}
  qs::DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override {
    return sender_.send(nullptr, 0, datagrams);
  }
  void whenWritable(std::function<void()> ready) override {
    waitForRoom(fd_);
    ready();
  }
  void cancel() override {}
  asio::ip::udp::endpoint remote() const override { return {}; }
  const qs::DatagramBatchSender& sender() const { return sender_; }

 private:
  int fd_;
  qs::DatagramBatchSender sender_;
};

// A flow that keeps the bytes it is given, for the check that both sides write the same.
class KeepingFlow final : public qs::DirectFlow {
 public:
  void receive(Receiver) override {}
  qs::DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override {
    for (const ByteView d : datagrams) kept.emplace_back(d.begin(), d.end());
    return {datagrams.size(), false};
  }
  void whenWritable(std::function<void()> ready) override { ready(); }
  void cancel() override {}
  asio::ip::udp::endpoint remote() const override { return {}; }
  std::vector<Bytes> kept;
};

std::shared_ptr<qs::DatagramSealer> makeSealer(bool hardened) {
  if (!hardened) return std::make_shared<qs::DatagramSealer>(sessionKey);
  return std::make_shared<qs::DatagramSealer>(sessionKey, Bytes(32, 0x07), qs::RekeyPolicy::current());
}

// Ours: one send queue's worth, the waits for room run in line.
class Ours {
 public:
  Ours(std::shared_ptr<qs::DirectFlow> flow, bool hardened) : link_{std::move(flow), makeSealer(hardened), std::nullopt} {
    sender_.setWaitForRoom([this](const std::shared_ptr<qs::DirectFlow>& connection) {
      connection->whenWritable([this] { woken_ = true; });
    });
  }
  void send(const qs::EncodedFrame& frame) {
    sender_.sendFrame(frame, link_);
    while (woken_) {
      woken_ = false;
      sender_.resume(link_);
    }
  }

 private:
  qs::MediaSender::Link link_;
  qs::MediaSender sender_;
  bool woken_ = false;
};

// The reference, by hand: packetize, seal into one buffer, sendmmsg in the same segmented runs.
class Reference {
 public:
  static constexpr std::size_t maxBatch = qs::DatagramBatchSender::maxBatch;

  Reference(int fd, bool hardened)
      : fd_(fd), aead_(hardened ? qs::Aead::Algorithm::aes256Gcm : qs::Aead::Algorithm::chaCha20Poly1305, sessionKey, true) {}

  // Each datagram sealed (sequence, ciphertext, tag) and sent; with `keep`, kept instead of sent.
  void send(const qs::EncodedFrame& frame, std::vector<Bytes>* keep = nullptr) {
    const qs::VideoPacketizer::Packets packets = packetizer_.packetize(frame);
    const std::vector<ByteView>& all = packets.all;
    for (std::size_t first = 0; first < all.size(); first += maxBatch) {
      const std::size_t count = std::min(maxBatch, all.size() - first);
      seal(std::span<const ByteView>(all).subspan(first, count));
      if (keep) {
        for (std::size_t i = 0; i < count; ++i) keep->emplace_back(sealed_[i].begin(), sealed_[i].end());
      } else {
        transmit(count);
      }
    }
  }
  std::uint64_t segmentedMessages() const { return segmentedMessages_; }

 private:
  void seal(std::span<const ByteView> plaintexts) {
    std::size_t total = 0;
    for (const ByteView p : plaintexts) total += p.size() + 24;
    if (buffer_.size() < total) buffer_.resize(total);
    std::size_t at = 0;
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
      const ByteView p = plaintexts[i];
      std::uint8_t* out = buffer_.data() + at;
      const std::uint64_t sequence = counter_++;
      for (int b = 0; b < 8; ++b) out[b] = static_cast<std::uint8_t>(sequence >> (56 - 8 * b));
      std::uint8_t nonce[12] = {};
      std::memcpy(nonce + 4, out, 8);
      aead_.seal(nonce, p.data(), p.size(), out + 8);
      sealed_[i] = ByteView(out, p.size() + 24);
      at += p.size() + 24;
    }
  }

  // The same messages as DatagramBatchSender: runs of equal size, up to 64 datagrams and one IPv4
  // datagram's payload, as UDP_SEGMENT messages; a full buffer is waited out.
  void transmit(std::size_t count) {
    std::size_t sent = 0;
    while (sent < count) {
      std::size_t messages = 0;
      for (std::size_t used = sent; used < count && messages < maxBatch;) {
        const std::size_t size = sealed_[used].size();
        const std::size_t limit = std::min({qs::DatagramBatchSender::maxSegments,
                                            qs::DatagramBatchSender::maxSegmentedBytes / size, count - used});
        std::size_t run = 1;
        while (run < limit && sealed_[used + run].size() == size) ++run;
        for (std::size_t i = 0; i < run; ++i) {
          pieces_[used + i].iov_base = const_cast<std::uint8_t*>(sealed_[used + i].data());
          pieces_[used + i].iov_len = size;
        }
        mmsghdr& header = headers_[messages];
        header = mmsghdr{};
        header.msg_hdr.msg_iov = &pieces_[used];
        header.msg_hdr.msg_iovlen = run;
        if (run > 1) {
          header.msg_hdr.msg_control = controls_[messages].data();
          header.msg_hdr.msg_controllen = controls_[messages].size();
          cmsghdr* c = CMSG_FIRSTHDR(&header.msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          const auto segment = static_cast<std::uint16_t>(size);
          std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        counts_[messages++] = run;
        used += run;
      }
      const int result = ::sendmmsg(fd_, headers_.data(), static_cast<unsigned>(messages), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (result <= 0) {
        if (result < 0 && errno == EAGAIN) {
          waitForRoom(fd_);
          continue;
        }
        return;  // an error loses the rest, as ours does
      }
      for (int i = 0; i < result; ++i) {
        sent += counts_[static_cast<std::size_t>(i)];
        if (counts_[static_cast<std::size_t>(i)] > 1) ++segmentedMessages_;
      }
    }
  }

  int fd_;
  qs::RawAead aead_;
  qs::VideoPacketizer packetizer_;
  std::uint64_t counter_ = 0;
  Bytes buffer_;
  std::array<ByteView, maxBatch> sealed_;
  std::array<iovec, maxBatch> pieces_{};
  std::array<mmsghdr, maxBatch> headers_{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, maxBatch> controls_{};
  std::array<std::size_t, maxBatch> counts_{};
  std::uint64_t segmentedMessages_ = 0;
};

// Before any timing: one mix from each side, the bytes compared; and the segmented messages of one
// mix sent by each.
bool sameWork(bool hardened) {
  auto kept = std::make_shared<KeepingFlow>();
  Ours ours(kept, hardened);
  Reference reference(-1, hardened);
  std::vector<Bytes> theirs;
  for (const qs::EncodedFrame& frame : mix()) {
    ours.send(frame);
    reference.send(frame, &theirs);
  }
  const bool same = kept->kept == theirs;

  auto flow = std::make_shared<SocketFlow>(sink().connectedSender());
  Ours oursSent(flow, hardened);
  const int fd = sink().connectedSender();
  Reference referenceSent(fd, hardened);
  for (const qs::EncodedFrame& frame : mix()) {
    oursSent.send(frame);
    referenceSent.send(frame);
  }
  ::close(fd);
  std::printf("%s: %zu datagrams a mix, the same sealed bytes: %s; segmented messages a mix: ours %llu, reference %llu\n",
              hardened ? "hardened" : "standard", theirs.size(), same ? "yes" : "NO",
              static_cast<unsigned long long>(flow->sender().segmentedMessages()),
              static_cast<unsigned long long>(referenceSent.segmentedMessages()));
  return same && flow->sender().segmentedMessages() == referenceSent.segmentedMessages();
}

std::size_t datagramsPerMix() {
  qs::VideoPacketizer counter;
  std::size_t perMix = 0;
  for (const qs::EncodedFrame& frame : mix()) perMix += counter.packetize(frame).all.size();
  return perMix;
}

void setRates(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * framesPerMix, benchmark::Counter::kIsRate);
  state.counters["datagrams/s"] = benchmark::Counter(
      static_cast<double>(datagramsPerMix() * static_cast<std::size_t>(state.iterations())), benchmark::Counter::kIsRate);
}

void sendPath(benchmark::State& state, bool hardened) {
  Ours ours(std::make_shared<SocketFlow>(sink().connectedSender()), hardened);
  for (auto _ : state) {
    for (const qs::EncodedFrame& frame : mix()) ours.send(frame);
  }
  setRates(state);
}

void byHand(benchmark::State& state, bool hardened) {
  const int fd = sink().connectedSender();
  {
    Reference reference(fd, hardened);
    for (auto _ : state) {
      for (const qs::EncodedFrame& frame : mix()) reference.send(frame);
    }
  }
  ::close(fd);
  setRates(state);
}

}  // namespace

int main(int argc, char** argv) {
  bool same = true;
  for (const bool hardened : {false, true}) same = sameWork(hardened) && same;
  if (!same) {
    std::fprintf(stderr, "the two sides do not do the same work\n");
    return 1;
  }
  for (const bool hardened : {false, true}) {
    const std::string suite = hardened ? "hardened" : "standard";
    benchmark::RegisterBenchmark(("Send1080pMix/" + suite + "/ours").c_str(), sendPath, hardened)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Send1080pMix/" + suite + "/raw").c_str(), byHand, hardened)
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
  reporter.printOursOverRaw("send path / the same work by hand (frames per second; goal: >= 0.9 standard, >= 1.0 hardened):");
  std::printf("full buffers waited out: %llu\n", static_cast<unsigned long long>(fullBuffers.load()));
  benchmark::Shutdown();
  return 0;
}
