// 256 MiB from a host file engine to a client file engine over loopback TCP, through the framing and
// the session ciphers of each suite, with the pace lifted; the reference, measured in the same run on
// the same connection, is the same bytes sealed and framed in 32 KiB pieces with no engine (no
// window, no acknowledgements, no hashing, no writing). Then one file at the default pace, to show
// how close the engine keeps to it.
//
// Prints MB/s (10^6 bytes per second of wall time: the work spans several threads) for each, the
// ratio engine / reference, and achieved / target at the default pace. Asserts no time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "kit/crypto/random_source.h"
#include "kit/transfer/file_limits.h"
#include "tests/support/loopback_file_link.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using qs::CipherSuite;
using qs::LoopbackFileLink;

constexpr std::uint64_t transferBytes = 256ull << 20;
constexpr std::uint64_t pacedBytes = 24ull << 20;
constexpr std::size_t referencePiece = 32 * 1024;
// Frames the reference keeps queued on the socket; the engine keeps its window of four blocks.
constexpr std::size_t referenceInFlight = 4;
constexpr std::uint64_t liftedPace = ~std::uint64_t{0};
constexpr auto timeout = 300s;

const char* nameOf(CipherSuite suite) { return suite.isHardened() ? "hardened" : "standard"; }

// The source files, the folders and one link per suite with the pace lifted; made in main().
class Bench {
 public:
  Bench() : root_("qs-transfer-bench") {
    source = root_.path() + "/source.bin";
    pacedSource = root_.path() + "/paced.bin";
    writeRandom(source, transferBytes);
    writeRandom(pacedSource, pacedBytes);
  }

  LoopbackFileLink& link(CipherSuite suite, std::uint64_t pace) {
    const std::string key = std::string(suite.rawValue()) + "/" + std::to_string(pace);
    auto& slot = links_[key];
    if (!slot) {
      LoopbackFileLink::Options options{suite, pace, pace};
      slot = std::make_unique<LoopbackFileLink>(root_.path() + "/" + key + "/host", root_.path() + "/" + key + "/client",
                                                options);
    }
    return *slot;
  }

  std::string source;
  std::string pacedSource;
  // MB/s by "<kind>/<suite>".
  std::map<std::string, double> rates;

 private:
  static void writeRandom(const std::string& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    qs::Bytes chunk(1 << 20);
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
      if (!qs::SystemRandom::shared().fill(chunk)) std::abort();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
  }

  qs::TempFolder root_;
  std::map<std::string, std::unique_ptr<LoopbackFileLink>> links_;
};

Bench* bench = nullptr;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One file from host to client; the wall time until the sender saw fileDone (the receiver has synced
// and saved it by then), or a negative time after a failure.
double sendFile(benchmark::State& state, LoopbackFileLink& link, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const auto id = link.host().sendAndWait(path);
  if (!id.ok()) {
    state.SkipWithError("the offer was refused");
    return -1;
  }
  const auto sent = link.waitForEnd(true, id.value(), timeout);
  const double elapsed = seconds(std::chrono::steady_clock::now() - start);
  const auto received = link.waitForEnd(false, id.value(), timeout);
  if (!sent || sent->kind != LoopbackFileLink::Event::Kind::completed || !received || !received->path) {
    const std::string why = sent ? sent->reason : link.transportError();
    state.SkipWithError(("the transfer failed: " + why).c_str());
    return -1;
  }
  std::error_code ignored;
  std::filesystem::remove(*received->path, ignored);
  return elapsed;
}

void finish(benchmark::State& state, const std::string& name, std::uint64_t bytes, double totalSeconds) {
  const double rate = totalSeconds > 0 ? static_cast<double>(bytes) * static_cast<double>(state.iterations()) /
                                             totalSeconds / 1e6
                                       : 0;
  state.counters["MB/s"] = rate;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  bench->rates[name] = rate;
}

void BM_Engine(benchmark::State& state) {
  const CipherSuite suite(static_cast<CipherSuite::Value>(state.range(0)));
  LoopbackFileLink& link = bench->link(suite, liftedPace);
  if (!link.error().empty()) return state.SkipWithError(link.error().c_str());
  double total = 0;
  for (auto _ : state) {
    const double elapsed = sendFile(state, link, bench->source);
    if (elapsed < 0) return;
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  finish(state, std::string("engine/") + nameOf(suite), transferBytes, total);
}

void BM_Reference(benchmark::State& state) {
  const CipherSuite suite(static_cast<CipherSuite::Value>(state.range(0)));
  LoopbackFileLink& link = bench->link(suite, liftedPace);
  if (!link.error().empty()) return state.SkipWithError(link.error().c_str());
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!link.sendRaw(bench->source, referencePiece, referenceInFlight, timeout)) {
      return state.SkipWithError(("the reference failed: " + link.transportError()).c_str());
    }
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  finish(state, std::string("reference/") + nameOf(suite), transferBytes, total);
}

void BM_DefaultPace(benchmark::State& state) {
  LoopbackFileLink& link = bench->link(CipherSuite::classic, qs::FileLimits::bytesPerSecond);
  if (!link.error().empty()) return state.SkipWithError(link.error().c_str());
  double total = 0;
  for (auto _ : state) {
    const double elapsed = sendFile(state, link, bench->pacedSource);
    if (elapsed < 0) return;
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  finish(state, "paced/standard", pacedBytes, total);
}

BENCHMARK(BM_Reference)->Arg(CipherSuite::classic)->Arg(CipherSuite::pq1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine)->Arg(CipherSuite::classic)->Arg(CipherSuite::pq1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultPace)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Bench fixture;
  bench = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto rate = [&](const std::string& name) {
    const auto found = fixture.rates.find(name);
    return found == fixture.rates.end() ? 0.0 : found->second;
  };
  std::printf("\n%llu MiB host -> client over loopback TCP, pace lifted (MB/s = 10^6 bytes/s, wall time)\n",
              static_cast<unsigned long long>(transferBytes >> 20));
  std::printf("  %-10s %12s %16s %16s\n", "suite", "engine MB/s", "reference MB/s", "engine/reference");
  for (CipherSuite suite : {CipherSuite(CipherSuite::classic), CipherSuite(CipherSuite::pq1)}) {
    const double engine = rate(std::string("engine/") + nameOf(suite));
    const double reference = rate(std::string("reference/") + nameOf(suite));
    std::printf("  %-10s %12.1f %16.1f %16.3f\n", nameOf(suite), engine, reference,
                reference > 0 ? engine / reference : 0.0);
  }
  const double target = static_cast<double>(qs::FileLimits::bytesPerSecond) / 1e6;
  const double achieved = rate("paced/standard");
  std::printf("\n%llu MiB at the default pace (%.3f MB/s): achieved %.3f MB/s, achieved/target %.3f\n",
              static_cast<unsigned long long>(pacedBytes >> 20), target, achieved, target > 0 ? achieved / target : 0.0);
  bench = nullptr;
  return 0;
}
