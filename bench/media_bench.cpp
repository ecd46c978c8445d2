// Video packetizing with parity and reassembly: a 1 MB keyframe and a 20 kB delta frame, over a
// clean channel and one that loses 5 % of the datagrams (repaired by parity and resend requests).
// Prints GB/s of serialised frame and frames per second, and the ratio of each to a plain copy of
// the same frame measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kit/wire/video_packetizer.h"
#include "kit/wire/video_reassembler.h"

namespace {

using qs::Bytes;
using qs::EncodedFrame;
using qs::VideoPacketizer;
using qs::VideoReassembler;

constexpr std::size_t kKeyframeBytes = 1'000'000;
constexpr std::size_t kDeltaBytes = 20'000;
constexpr std::uint64_t kFrameInterval = 16'667;

EncodedFrame makeFrame(std::size_t nalBytes, bool keyframe) {
  EncodedFrame f;
  f.isKeyframe = keyframe;
  if (keyframe) f.parameterSets = {Bytes(24, 0x40), Bytes(40, 0x42), Bytes(8, 0x44)};
  f.nalData.resize(nalBytes);
  std::mt19937 rng(static_cast<unsigned>(nalBytes));
  for (auto& b : f.nalData) b = static_cast<std::uint8_t>(rng());
  return f;
}

// Which datagrams the lossy channel drops: a fixed pseudo-random pattern, read from a moving start
// so that successive frames lose different datagrams.
class LossPattern {
 public:
  explicit LossPattern(double rate) : drop_(1 << 16) {
    std::mt19937 rng(5);
    std::bernoulli_distribution lose(rate);
    for (std::size_t i = 0; i < drop_.size(); ++i) drop_[i] = lose(rng);
  }
  bool drop() { return drop_[next_++ % drop_.size()]; }

 private:
  std::vector<bool> drop_;
  std::size_t next_ = 0;
};

// Carries one frame's datagrams to the reassembler, then answers its resend requests until the
// frame is out. Returns the number of frames delivered.
std::size_t deliver(VideoReassembler& r, const std::vector<qs::ByteView>& all,
                    const std::vector<qs::ByteView>& data, LossPattern* loss, std::uint64_t& now) {
  std::size_t delivered = 0;
  for (qs::ByteView d : all) {
    if (loss && loss->drop()) continue;
    delivered += r.ingest(d, now).size();
  }
  while (delivered == 0) {
    now += 3'000;
    const auto nacks = r.nacks(now);
    if (nacks.empty()) break;
    for (const auto& nack : nacks) {
      for (std::uint16_t i : nack.indices) delivered += r.ingest(data[i], now).size();
    }
  }
  now += kFrameInterval;
  return delivered;
}

std::size_t deliver(VideoReassembler& r, const VideoPacketizer::Packets& packets, LossPattern* loss,
                    std::uint64_t& now) {
  return deliver(r, packets.all, packets.data, loss, now);
}

void setRates(benchmark::State& state, std::size_t frameBytes, std::size_t frames) {
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(frameBytes * frames), benchmark::Counter::kIsRate);
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// The reference: copying the serialised frame once.
void BM_Copy(benchmark::State& state) {
  const Bytes source = *makeFrame(static_cast<std::size_t>(state.range(0)), false).serialized();
  Bytes target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  setRates(state, source.size(), state.iterations());
}

// The same copy into a buffer allocated for it, as every packetizer must at least do: this also
// pays for the allocator and for the fresh pages of a buffer this large.
void BM_CopyFresh(benchmark::State& state) {
  const Bytes source = *makeFrame(static_cast<std::size_t>(state.range(0)), false).serialized();
  for (auto _ : state) {
    Bytes target(source.begin(), source.end());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  setRates(state, source.size(), state.iterations());
}

void BM_Packetize(benchmark::State& state) {
  const bool key = state.range(0) == static_cast<std::int64_t>(kKeyframeBytes);
  const EncodedFrame frame = makeFrame(static_cast<std::size_t>(state.range(0)), key);
  VideoPacketizer packetizer;
  for (auto _ : state) benchmark::DoNotOptimize(packetizer.packetize(frame));
  setRates(state, frame.serialized()->size(), state.iterations());
}

// Packetize with parity and reassemble, frame after frame; range(1) is the loss in percent.
void BM_RoundTrip(benchmark::State& state) {
  const bool key = state.range(0) == static_cast<std::int64_t>(kKeyframeBytes);
  const EncodedFrame frame = makeFrame(static_cast<std::size_t>(state.range(0)), key);
  LossPattern pattern(static_cast<double>(state.range(1)) / 100.0);
  LossPattern* loss = state.range(1) > 0 ? &pattern : nullptr;
  VideoPacketizer packetizer;
  VideoReassembler r;
  std::uint64_t now = 1'000'000'000;
  // Deltas follow a keyframe.
  deliver(r, packetizer.packetize(makeFrame(1000, true)), nullptr, now);
  std::size_t delivered = 0;
  for (auto _ : state) delivered += deliver(r, packetizer.packetize(frame), loss, now);
  if (static_cast<benchmark::IterationCount>(delivered) != state.iterations()) state.SkipWithError("a frame was not delivered");
  setRates(state, frame.serialized()->size(), delivered);
  state.counters["recovered"] = static_cast<double>(r.chunksRecovered());
  state.counters["nacks"] = static_cast<double>(r.nacksSent());
}

// Reassembly alone: the datagrams are made once and only their frame id is rewritten per frame.
void BM_Reassemble(benchmark::State& state) {
  const bool key = state.range(0) == static_cast<std::int64_t>(kKeyframeBytes);
  const EncodedFrame frame = makeFrame(static_cast<std::size_t>(state.range(0)), key);
  LossPattern pattern(static_cast<double>(state.range(1)) / 100.0);
  LossPattern* loss = state.range(1) > 0 ? &pattern : nullptr;
  VideoPacketizer packetizer;
  VideoReassembler r;
  std::uint64_t now = 1'000'000'000;
  deliver(r, packetizer.packetize(makeFrame(1000, true)), nullptr, now);
  const VideoPacketizer::Packets packets = packetizer.packetize(frame);
  // Writable copies, whose frame id is advanced in place for every frame.
  std::vector<Bytes> datagrams;
  std::vector<qs::ByteView> all;
  std::vector<qs::ByteView> data;
  for (qs::ByteView d : packets.all) datagrams.emplace_back(d.begin(), d.end());
  for (const Bytes& d : datagrams) {
    all.emplace_back(d);
    if (d[0] == qs::rawValue(qs::DatagramType::video)) data.emplace_back(d);
  }
  std::uint32_t id = packets.frameID;
  std::size_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (Bytes& d : datagrams) {
      d[1] = static_cast<std::uint8_t>(id >> 24);
      d[2] = static_cast<std::uint8_t>(id >> 16);
      d[3] = static_cast<std::uint8_t>(id >> 8);
      d[4] = static_cast<std::uint8_t>(id);
    }
    ++id;
    state.ResumeTiming();
    delivered += deliver(r, all, data, loss, now);
  }
  if (static_cast<benchmark::IterationCount>(delivered) != state.iterations()) state.SkipWithError("a frame was not delivered");
  setRates(state, frame.serialized()->size(), delivered);
}

const std::int64_t kKey = static_cast<std::int64_t>(kKeyframeBytes);
const std::int64_t kDelta = static_cast<std::int64_t>(kDeltaBytes);

BENCHMARK(BM_Copy)->Arg(kKey)->Arg(kDelta);
BENCHMARK(BM_CopyFresh)->Arg(kKey)->Arg(kDelta);
BENCHMARK(BM_Packetize)->Arg(kKey)->Arg(kDelta);
BENCHMARK(BM_Reassemble)->Args({kKey, 0})->Args({kKey, 5})->Args({kDelta, 0})->Args({kDelta, 5});
BENCHMARK(BM_RoundTrip)->Args({kKey, 0})->Args({kKey, 5})->Args({kDelta, 0})->Args({kDelta, 5});

// Remembers every run's rates so that the summary can set them against the copy of the same size.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Rates {
    double bytes = 0;
    double frames = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto bytes = run.counters.find("bytes");
      const auto frames = run.counters.find("frames");
      if (bytes == run.counters.end() || frames == run.counters.end()) continue;
      results.emplace_back(run.benchmark_name(), Rates{bytes->second.value, frames->second.value});
    }
  }
  std::vector<std::pair<std::string, Rates>> results;
};

std::string sizeOf(const std::string& name) {
  const auto slash = name.find('/');
  if (slash == std::string::npos) return "";
  const auto next = name.find('/', slash + 1);
  return name.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::map<std::string, double> copyRate;
  for (const auto& [name, rates] : reporter.results) {
    if (name.rfind("BM_Copy/", 0) == 0) copyRate[sizeOf(name)] = rates.bytes;
  }
  std::printf("\n%-28s %10s %12s %14s\n", "benchmark", "GB/s", "frames/s", "vs copy");
  for (const auto& [name, rates] : reporter.results) {
    const auto ref = copyRate.find(sizeOf(name));
    const double ratio = ref != copyRate.end() && ref->second > 0 ? rates.bytes / ref->second : 0;
    std::printf("%-28s %10.3f %12.0f %13.3fx\n", name.c_str(), rates.bytes / 1e9, rates.frames, ratio);
  }
  return 0;
}
