// Control-message decoding of a full 4 MiB frame whose members, but one, name no case and no key.
// Figures, each against a reference measured in the same run:
//   memory — the most heap held at once while decoding, against the frame's own size, and the same
//            for building the whole document of the frame (what reading every member costs);
//   time   — decodes per second against whole-document parses per second of the same frame.
// Nothing is asserted.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/rate_reporter.h"
#include "kit/base/strict_json.h"
#include "kit/wire/control_message.h"
#include "tests/kit/wire/heap_meter.h"

namespace {

constexpr std::size_t frameLimit = 4 * 1024 * 1024;

// {"clipDone":{"id":3,<ignored>"last":0},<ignored>"end":0}, just under the frame limit. The
// ignored members mix every kind of value so that none is cheap by its kind alone.
std::string ignoredMembersFrame() {
  const auto ignored = [](std::size_t size) {
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) {
      out += "\"zz" + std::to_string(i) +
             R"(":[{"note":"caf\u00e9 \ud83d\ude00 text","n":[12345.678,-2.5e-7,0,true,false,null]},{},[[]],)" +
             std::to_string(i + 1) + "],";
    }
    return out;
  };
  std::string text = R"({"clipDone":{"id":3,)" + ignored(frameLimit / 2) + R"("last":0},)";
  text += ignored(frameLimit - text.size() - 1024) + R"("end":0})";
  return text;
}

const std::string& frame() {
  static const std::string text = ignoredMembersFrame();
  return text;
}

void decodeOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto message = qs::ControlMessage::decode(std::string_view(frame()));
    if (!message) state.SkipWithError("the frame did not decode");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}

void wholeDocumentRaw(benchmark::State& state) {
  for (auto _ : state) {
    auto document = qs::parseJson(std::string_view(frame()));
    if (!document) state.SkipWithError("the frame did not parse");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}

template <typename F>
std::size_t peakHeapOf(F&& f) {
  const qs::HeapMeter meter;
  f();
  return meter.peakGrowth();
}

void printMemory() {
  const double size = static_cast<double>(frame().size());
  const std::size_t decoding = peakHeapOf([] { (void)qs::ControlMessage::decode(std::string_view(frame())); });
  const std::size_t wholeDocument = peakHeapOf([] { (void)qs::parseJson(std::string_view(frame())); });
  std::printf("\npeak heap while reading a frame of %zu bytes of ignored members (bytes; / frame size):\n",
              frame().size());
  std::printf("  %-40s %12zu  %.4f\n", "decode (ours)", decoding, static_cast<double>(decoding) / size);
  std::printf("  %-40s %12zu  %.4f\n", "whole document (raw)", wholeDocument,
              static_cast<double>(wholeDocument) / size);
}

}  // namespace

int main(int argc, char** argv) {
  // The message selection is built on first use; build it before anything is measured.
  (void)qs::ControlMessage::decode(std::string_view(R"({"stop":{}})"));
  benchmark::RegisterBenchmark("IgnoredMembersFrame/ours", decodeOurs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("IgnoredMembersFrame/raw", wholeDocumentRaw)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qs::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printOursOverRaw("decode / whole-document parse (frames per second of the same 4 MiB frame):");
  printMemory();
  benchmark::Shutdown();
  return 0;
}
