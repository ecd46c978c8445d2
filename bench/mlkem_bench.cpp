// ML-KEM-1024 key generation, encapsulation and decapsulation per second, and in the same run the
// same three operations of Python's `cryptography` package (tests/tools/mlkem_bench.py) when it is
// installed, with the ratio ours / Python printed at the end. The Python figures include the cost of
// calling from Python, a few hundred nanoseconds per operation.

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "bench/rate_reporter.h"
#include "kit/crypto/ml_kem.h"

namespace {

using qs::MlKem1024;

void keygen(benchmark::State& state) {
  const MlKem1024 kem;
  for (auto _ : state) {
    auto pair = kem.generate();
    if (!pair) state.SkipWithError("key generation failed");
    benchmark::DoNotOptimize(pair);
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void encaps(benchmark::State& state) {
  const MlKem1024 kem;
  const auto pair = kem.generate();
  for (auto _ : state) {
    auto encapsulation = kem.encapsulate(pair->encapsulationKey);
    if (!encapsulation) state.SkipWithError("encapsulation failed");
    benchmark::DoNotOptimize(encapsulation);
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void decaps(benchmark::State& state) {
  const MlKem1024 kem;
  const auto pair = kem.generate();
  const auto encapsulation = kem.encapsulate(pair->encapsulationKey);
  for (auto _ : state) {
    auto shared = kem.decapsulate(pair->decapsulationKey, encapsulation->ciphertext);
    if (!shared) state.SkipWithError("decapsulation failed");
    benchmark::DoNotOptimize(shared);
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(keygen);
BENCHMARK(encaps);
BENCHMARK(decaps);

// "<name> <ops per second>" lines from the Python timer; empty when it cannot run.
std::map<std::string, double> pythonRates() {
  const std::string command = std::string("python3 '") + QS_TEST_TOOLS + "/mlkem_bench.py' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("\nPython reference not run: %s", output.c_str());
    return {};
  }
  std::map<std::string, double> rates;
  std::istringstream lines(output);
  std::string name;
  double rate = 0;
  while (lines >> name >> rate) rates[name] = rate;
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qs::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto python = pythonRates();
  if (python.empty()) return 0;
  std::printf("\n%-8s %14s %14s %8s\n", "", "ours ops/s", "python ops/s", "ratio");
  for (const char* name : {"keygen", "encaps", "decaps"}) {
    const auto ours = reporter.rates.find(name);
    const auto theirs = python.find(name);
    if (ours == reporter.rates.end() || theirs == python.end()) continue;
    std::printf("%-8s %14.0f %14.0f %8.2f\n", name, ours->second, theirs->second, ours->second / theirs->second);
  }
  return 0;
}
