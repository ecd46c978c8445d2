// Access log: records appended per second through the asynchronous writer until flushed, and
// verification speed in MB/s. Each figure comes with a reference measured in the same run:
//   append  — raw write + fsync of the same lines to one file (the floor the disk sets);
//   verify  — plain SHA-256 over the same bytes (hashing every line is the verifier's core).
// Nothing is asserted; the ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kit/accesslog/access_log.h"
#include "kit/accesslog/access_log_record.h"
#include "kit/accesslog/access_log_verifier.h"
#include "kit/base/asio_executor.h"
#include "kit/crypto/hash.h"
#include "kit/crypto/secret_bytes.h"

namespace {

namespace fs = std::filesystem;
using qs::AccessLog;
using qs::AccessLogFields;
using qs::AccessLogRecord;

// One benchmark iteration handles one batch; the item counts are multiplied by this, so rates come
// out per record and not per batch.
constexpr int recordsPerBatch = 2000;

// Empties the folder first, so an iteration never appends to files of the one before. The process
// id keeps simultaneous runs apart.
fs::path scratchFolder(const std::string& name) {
  const fs::path folder =
      fs::temp_directory_path() / ("qs-accesslog-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Only `n` changes between records, so line lengths stay nearly constant and the writer and the
// raw reference handle like payloads.
AccessLogFields typicalFields(int i) {
  return {{"device", "Anna's iPhone"},
          {"fingerprint", "3F:A2:19:C0"},
          {"keyId", "0123456789abcdef0123456789abcdef"},
          {"route", "direct"},
          {"remote", "192.168.1.23"},
          {"session", "4F2A9C1B"},
          {"suite", "pq1"},
          {"rights", "control,clipboard,audio"},
          {"n", i}};
}

AccessLog::Marker benchMarker() {
  return AccessLog::Marker{[] { return std::optional<qs::SecretBytes>(qs::SecretBytes(32)); }};
}

void BM_AppendThroughWriter(benchmark::State& state) {
  qs::ExecutorPool pool(2);
  for (auto _ : state) {
    // Creating the folder and the log is kept out of the timing, as is the teardown after the
    // flush.
    state.PauseTiming();
    const fs::path folder = scratchFolder("append");
    auto log = AccessLog::create(folder, benchMarker(), 12, [] { return std::chrono::system_clock::now(); },
                                 pool.makeExecutor());
    state.ResumeTiming();
    for (int i = 0; i < recordsPerBatch; ++i) log->log("session.start", typicalFields(i));
    // Part of the timed work: log() goes through an asynchronous writer, so without the flush
    // mostly the hand-over of the records would be measured.
    log->flush();
    state.PauseTiming();
    // The log is dropped before its folder is removed, so the files are not deleted under a live
    // writer.
    log.reset();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * recordsPerBatch);
}
// The writer works on a pool thread, so wall-clock time is used; the CPU time of the benchmark's
// own thread would leave that work out.
BENCHMARK(BM_AppendThroughWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds the lines before the timed loop, each chained to the hash of the one before, so that only
// writing and syncing are measured. The sync follows every single line, not the whole batch.
void BM_ReferenceRawAppendAndSync(benchmark::State& state) {
  std::vector<std::string> lines;
  std::string prev(AccessLogRecord::genesis);
  for (int i = 0; i < recordsPerBatch; ++i) {
    AccessLogRecord record(i + 1, "2025-03-14T09:26:53.589Z", "session.start", typicalFields(i), prev);
    lines.push_back(record.line() + "\n");
    prev = record.hash();
  }
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = scratchFolder("raw");
    const int descriptor = ::open((folder / "access-2025-03.log").c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    state.ResumeTiming();
    for (const auto& line : lines) {
      benchmark::DoNotOptimize(::write(descriptor, line.data(), line.size()));
      ::fsync(descriptor);
    }
    state.PauseTiming();
    ::close(descriptor);
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * recordsPerBatch);
}
BENCHMARK(BM_ReferenceRawAppendAndSync)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 8 MB of log in two month files.
std::vector<std::pair<std::string, qs::Bytes>> sampleLog() {
  std::vector<std::pair<std::string, qs::Bytes>> contents;
  std::string prev(AccessLogRecord::genesis);
  std::uint64_t seq = 1;
  // `prev` and `seq` are not reset between the names, so the second file continues the chain of
  // the first and the two verify as one log.
  for (const char* name : {"access-2025-03.log", "access-2025-04.log"}) {
    std::string text;
    // The size is tested before a record is added, so each file ends with the whole line that
    // takes it to 4,000,000 bytes or just past.
    while (text.size() < 4'000'000) {
      const AccessLogRecord record(seq, "2025-03-14T09:26:53.589Z", "session.start",
                                   typicalFields(static_cast<int>(seq)), prev);
      ++seq;
      const std::string line = record.line();
      // The hash covers the line without its newline, which is added to the text only afterwards.
      prev = AccessLogRecord::hashOf(line);
      text += line;
      text += '\n';
    }
    contents.emplace_back(name, qs::Bytes(text.begin(), text.end()));
  }
  return contents;
}

std::int64_t totalBytes(const std::vector<std::pair<std::string, qs::Bytes>>& contents) {
  std::int64_t total = 0;
  for (const auto& [name, bytes] : contents) total += static_cast<std::int64_t>(bytes.size());
  return total;
}

void BM_Verify(benchmark::State& state) {
  const auto contents = sampleLog();
  for (auto _ : state) {
    const auto result = qs::AccessLogVerifier::verifyContents(contents);
    // Verification of a broken sample could end early and report a speed that means nothing, so
    // the run is marked as failed instead.
    if (!result.isIntact()) state.SkipWithError("sample log does not verify");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(contents));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

void BM_ReferenceSha256OfLines(benchmark::State& state) {
  const auto contents = sampleLog();
  for (auto _ : state) {
    for (const auto& [name, bytes] : contents) {
      std::size_t start = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        // Hashes from `start` up to but not including the newline: for "ab\ncd\n" bytes 0 to 1,
        // then 3 to 4. Bytes after the last newline would be left out, but sampleLog ends each
        // line with one.
        benchmark::DoNotOptimize(qs::sha256(qs::ByteView(bytes).subspan(start, i - start)));
        start = i + 1;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(contents));
}
BENCHMARK(BM_ReferenceSha256OfLines)->Unit(benchmark::kMillisecond);

// Keeps each run's rate so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base class still prints the usual table. The benchmarks here set either items or bytes
  // processed, never both, so one map can hold both kinds of rate; the unit depends on the
  // benchmark.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto items = run.counters.find("items_per_second");
      const auto bytes = run.counters.find("bytes_per_second");
      if (items != run.counters.end()) rates[run.benchmark_name()] = items->second.value;
      if (bytes != run.counters.end()) rates[run.benchmark_name()] = bytes->second.value;
    }
  }
  std::map<std::string, double> rates;
};

// Compares prefixes because the library adds suffixes to some names, such as "/real_time" after
// UseRealTime. The map is sorted and the first match wins, so a new benchmark's name must not
// begin with that of another. Returns 0 when the benchmark did not run.
double rateOf(const RatioReporter& reporter, const std::string& prefix) {
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind(prefix, 0) == 0) return rate;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double append = rateOf(reporter, "BM_AppendThroughWriter");
  const double raw = rateOf(reporter, "BM_ReferenceRawAppendAndSync");
  const double verify = rateOf(reporter, "BM_Verify");
  const double sha = rateOf(reporter, "BM_ReferenceSha256OfLines");
  // A command-line filter can leave a benchmark out, and its rate is then 0; the tests before the
  // divisions print a ratio of 0.00 in that case.
  std::printf("\naccess log append: %.0f records/s through the writer until flushed; raw write+fsync "
              "%.0f lines/s; ratio %.2f\n",
              append, raw, raw > 0 ? append / raw : 0.0);
  std::printf("access log verify: %.1f MB/s; SHA-256 of the lines alone %.1f MB/s; ratio %.2f\n",
              verify / 1e6, sha / 1e6, sha > 0 ? verify / sha : 0.0);
  fs::remove_all(fs::temp_directory_path() / ("qs-accesslog-bench-" + std::to_string(::getpid())));
  benchmark::Shutdown();
  return 0;
}
