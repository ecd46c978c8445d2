// Sealing and opening 1,100-byte datagrams (one video chunk) through DatagramSealer and
// DatagramOpener, for each suite, against the bare AEAD done with raw OpenSSL EVP calls on a context
// keyed once, measured in the same run. Prints datagrams per second for each, then the ratios
// ours / raw (CPU time; the medians when run with --benchmark_repetitions, which a busy machine
// needs).
//
//   ours       seal() / open() returning a fresh buffer: what the session's send and receive paths call
//   ours-into  the same into a buffer the caller reuses
//   raw        nonce, EVP init with the nonce, update, final, tag: nothing else

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/rate_reporter.h"
#include "bench/raw_aead.h"
#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/channel/rekey_policy.h"
#include "kit/channel/session_ciphers.h"

namespace {

using qs::Aead;
using qs::Bytes;
using qs::CipherSuite;
using qs::RawAead;
using qs::DatagramOpener;
using qs::DatagramSealer;

constexpr std::size_t plaintextSize = 1100;
constexpr std::size_t sealedSize = plaintextSize + DatagramSealer::overhead;
// Opening needs fresh sequence numbers, or the replay window refuses them: a batch of sealed
// datagrams is opened in order by a fresh opener, made while the clock is stopped.
constexpr std::size_t batch = 1024;

const Bytes key(32, 0x3c);
const Bytes salt(64, 0x5a);
const Bytes plaintext(plaintextSize, 0xa5);

const char* nameOf(CipherSuite suite) { return suite.isHardened() ? "AES-256-GCM" : "ChaCha20-Poly1305"; }

std::unique_ptr<DatagramSealer> makeSealer(CipherSuite suite) {
  if (suite.isHardened()) return std::make_unique<DatagramSealer>(key, salt, qs::RekeyPolicy::current());
  return std::make_unique<DatagramSealer>(key);
}

std::unique_ptr<DatagramOpener> makeOpener(CipherSuite suite) {
  if (suite.isHardened()) return std::make_unique<DatagramOpener>(key, salt, qs::RekeyPolicy::current());
  return std::make_unique<DatagramOpener>(key);
}

std::vector<Bytes> sealedBatch(CipherSuite suite) {
  auto sealer = makeSealer(suite);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < batch; ++i) out.push_back(*sealer->seal(plaintext));
  return out;
}

void setCounters(benchmark::State& state) {
  state.counters["datagrams"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

Aead::Algorithm algorithmOf(CipherSuite suite) {
  return suite.isHardened() ? Aead::Algorithm::aes256Gcm : Aead::Algorithm::chaCha20Poly1305;
}

void sealOurs(benchmark::State& state, CipherSuite suite) {
  auto sealer = makeSealer(suite);
  for (auto _ : state) {
    auto sealed = sealer->seal(plaintext);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed->data());
  }
  setCounters(state);
}

void sealOursInto(benchmark::State& state, CipherSuite suite) {
  auto sealer = makeSealer(suite);
  Bytes out(sealedSize);
  for (auto _ : state) {
    if (!sealer->seal(plaintext, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

void sealRaw(benchmark::State& state, CipherSuite suite) {
  RawAead raw(algorithmOf(suite), key, true);
  Bytes out(sealedSize);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = qs::SessionCiphers::nonce(counter++);
    if (!raw.seal(nonce.data(), plaintext.data(), plaintext.size(), out.data() + 8)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

template <typename OpenOne>
void openBatches(benchmark::State& state, CipherSuite suite, OpenOne openOne) {
  const std::vector<Bytes> sealed = sealedBatch(suite);
  auto opener = makeOpener(suite);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      opener = makeOpener(suite);
      next = 0;
      state.ResumeTiming();
    }
    if (!openOne(*opener, sealed[next++])) state.SkipWithError("open failed");
  }
  setCounters(state);
}

void openOurs(benchmark::State& state, CipherSuite suite) {
  openBatches(state, suite, [](DatagramOpener& opener, const Bytes& datagram) {
    auto opened = opener.open(datagram);
    benchmark::DoNotOptimize(opened);
    return opened.has_value();
  });
}

void openOursInto(benchmark::State& state, CipherSuite suite) {
  Bytes out(plaintextSize);
  openBatches(state, suite, [&out](DatagramOpener& opener, const Bytes& datagram) {
    const bool opened = opener.open(datagram, out).has_value();
    benchmark::DoNotOptimize(out.data());
    return opened;
  });
}

void openRaw(benchmark::State& state, CipherSuite suite) {
  RawAead raw(algorithmOf(suite), key, false);
  Bytes out(plaintextSize);
  openBatches(state, suite, [&raw, &out](DatagramOpener&, const Bytes& datagram) {
    std::uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, datagram.data(), 8);
    const bool opened = raw.open(nonce, datagram.data() + 8, datagram.size() - 8, out.data());
    benchmark::DoNotOptimize(out.data());
    return opened;
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (const CipherSuite suite : {CipherSuite(CipherSuite::classic), CipherSuite(CipherSuite::pq1)}) {
    const std::string name = nameOf(suite);
    benchmark::RegisterBenchmark(("Seal/" + name + "/ours").c_str(), sealOurs, suite);
    benchmark::RegisterBenchmark(("Seal/" + name + "/ours-into").c_str(), sealOursInto, suite);
    benchmark::RegisterBenchmark(("Seal/" + name + "/raw").c_str(), sealRaw, suite);
    benchmark::RegisterBenchmark(("Open/" + name + "/ours").c_str(), openOurs, suite);
    benchmark::RegisterBenchmark(("Open/" + name + "/ours-into").c_str(), openOursInto, suite);
    benchmark::RegisterBenchmark(("Open/" + name + "/raw").c_str(), openRaw, suite);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string heading = "ours / raw OpenSSL (datagrams per second, " + std::to_string(plaintextSize) +
                              "-byte plaintexts; target at least 0.85):";
  qs::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printOursOverRaw(heading.c_str());
  benchmark::Shutdown();
  return 0;
}
