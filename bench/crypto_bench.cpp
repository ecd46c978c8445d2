// Sealing and opening 1,100-byte messages (one video chunk) through our Aead, against the same work
// done with raw OpenSSL EVP calls on a context keyed once, measured in the same run. Prints messages
// per second and GB per second for each, then the ratio ours / raw.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/rate_reporter.h"
#include "bench/raw_aead.h"
#include "kit/crypto/aead.h"

namespace {

using qs::Aead;
using qs::Bytes;
using qs::RawAead;

constexpr std::size_t messageSize = 1100;

const char* nameOf(Aead::Algorithm algorithm) {
  return algorithm == Aead::Algorithm::chaCha20Poly1305 ? "ChaCha20-Poly1305" : "AES-256-GCM";
}

// Writes exactly 12 bytes: four zeros, then the counter with its highest byte first. Counter 258
// gives ten zero bytes followed by 1 and 2. The caller must provide room for all 12.
void nonceFor(std::uint64_t counter, std::uint8_t* nonce) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
}

// Call it after the timing loop, when the iteration count is final. kIsRate divides each value by
// the measured time: 1,000,000 messages are 1.1 decimal GB, so a run of 0.5 s reports 2.2 GB per
// second. Only plaintext bytes count, not the tags.
void setCounters(benchmark::State& state) {
  const auto messages = static_cast<double>(state.iterations());
  state.counters["messages"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.counters["GB"] = benchmark::Counter(messages * messageSize / 1e9, benchmark::Counter::kIsRate);
}


const Bytes key(32, 0x3c);
const Bytes plaintext(messageSize, 0xa5);

// Key setup and the output buffer stay outside the loop, so an iteration pays for one nonce and
// one seal. sealRaw builds its nonces the same way, which keeps that cost equal on both sides.
void sealOurs(benchmark::State& state, Aead::Algorithm algorithm) {
  auto aead = Aead::create(algorithm, key);
  Bytes out(messageSize + Aead::tagSize);
  std::uint8_t nonce[12];
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nonceFor(counter++, nonce);
    // SkipWithError does not leave the body at once: the rest of this pass still runs, then the
    // loop ends.
    if (!aead->seal(qs::ByteView(nonce, 12), plaintext, {}, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

void sealRaw(benchmark::State& state, Aead::Algorithm algorithm) {
  // The last argument picks the direction: true here for sealing, false in openRaw.
  RawAead raw(algorithm, key, true);
  Bytes out(messageSize + Aead::tagSize);
  std::uint8_t nonce[12];
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nonceFor(counter++, nonce);
    if (!raw.seal(nonce, plaintext.data(), plaintext.size(), out.data())) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

// One sealed message opened over and over: opening does not depend on the nonce being new.
Bytes sealedMessage(Aead::Algorithm algorithm) {
  auto aead = Aead::create(algorithm, key);
  // The zero nonce is part of the contract with openOurs and openRaw: both must pass the same one,
  // or authentication fails. The result holds the ciphertext and its tag.
  return *aead->seal(Bytes(12, 0), plaintext);
}

void openOurs(benchmark::State& state, Aead::Algorithm algorithm) {
  auto aead = Aead::create(algorithm, key);
  const Bytes sealed = sealedMessage(algorithm);
  const Bytes nonce(12, 0);
  // Without room for a tag, since opening yields only the plaintext.
  Bytes out(messageSize);
  for (auto _ : state) {
    if (!aead->open(nonce, sealed, {}, out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

void openRaw(benchmark::State& state, Aead::Algorithm algorithm) {
  RawAead raw(algorithm, key, false);
  const Bytes sealed = sealedMessage(algorithm);
  const Bytes nonce(12, 0);
  Bytes out(messageSize);
  for (auto _ : state) {
    if (!raw.open(nonce.data(), sealed.data(), sealed.size(), out.data())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto algorithm : {Aead::Algorithm::chaCha20Poly1305, Aead::Algorithm::aes256Gcm}) {
    const std::string name = nameOf(algorithm);
    benchmark::RegisterBenchmark(("Seal/" + name + "/ours").c_str(), sealOurs, algorithm);
    benchmark::RegisterBenchmark(("Seal/" + name + "/raw").c_str(), sealRaw, algorithm);
    benchmark::RegisterBenchmark(("Open/" + name + "/ours").c_str(), openOurs, algorithm);
    benchmark::RegisterBenchmark(("Open/" + name + "/raw").c_str(), openRaw, algorithm);
  }
  // Initialize removes the flags it knows from argv, so whatever is left for the next check is a
  // mistyped or unsupported argument.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string heading = "ours / raw OpenSSL (messages per second, " + std::to_string(messageSize) +
                              "-byte messages; target at least 0.85):";
  qs::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which is what hands the reporter its results.
  reporter.printOursOverRaw(heading.c_str());
  benchmark::Shutdown();
  return 0;
}
