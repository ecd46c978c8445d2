/*
 * Checks how diagnosticLog hands lines to the one installed sink, including from several threads,
 * during a replacement and when the sink throws. The sink is state shared by the tests, so each
 * one that swaps it directly puts the previous sink back at its end.
 */
#include "kit/base/diagnostic_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/recording_diagnostic_sink.h"

namespace qs {
namespace {

TEST(DiagnosticLog, LinesAreDroppedUntilASinkIsInstalled) {
  auto previous = installDiagnosticSink(nullptr);
  diagnosticLog("nobody hears this");
  auto sink = std::make_shared<RecordingDiagnosticSink>();
  // Installing returns the sink that was in place, which is null here because the start of the
  // test removed it.
  EXPECT_EQ(installDiagnosticSink(sink), nullptr);
  diagnosticLog("first");
  diagnosticLog("second\nwith a break");
  EXPECT_EQ(installDiagnosticSink(previous), sink);
  diagnosticLog("after uninstalling");
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"first", "second\nwith a break"}));
}

TEST(DiagnosticLog, LinesFromManyThreadsAllArriveWhole) {
  ScopedDiagnosticRecorder recorder;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) diagnosticLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  // The recorder is read only after the join, when the 4 times 500 lines have been handed over.
  for (auto& t : threads) t.join();
  const auto lines = recorder.lines();
  EXPECT_EQ(lines.size(), 2000u);
  EXPECT_TRUE(recorder.contains("thread 3 line 499"));
}

// A sink whose write blocks until released.
class GateSink final : public DiagnosticSink {
 public:
  void write(std::string_view line) override {
    // A promise takes one value only, so this sink serves a single write; a second would throw
    // std::future_error.
    entered.set_value();
    release.get_future().wait();
    lastLine = std::string(line);
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::string lastLine;
};

TEST(DiagnosticLog, ASinkReplacedDuringAWriteStaysAliveUntilTheWriteReturns) {
  auto previous = installDiagnosticSink(nullptr);
  auto gate = std::make_shared<GateSink>();
  std::weak_ptr<GateSink> watch = gate;
  auto entered = gate->entered.get_future();
  installDiagnosticSink(gate);
  std::thread writer([] { diagnosticLog("in flight"); });
  entered.wait();
  auto replacement = std::make_shared<RecordingDiagnosticSink>();
  installDiagnosticSink(replacement);  // the installer no longer holds the gate sink
  diagnosticLog("to the new sink");     // does not wait for the blocked write
  // After the reset only the blocked write can still own the sink. The plain pointer lets the test
  // release that write without adding an owner that would hide an early destruction.
  GateSink* raw = gate.get();
  gate.reset();
  EXPECT_FALSE(watch.expired());
  raw->release.set_value();
  writer.join();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(replacement->lines(), std::vector<std::string>{"to the new sink"});
  installDiagnosticSink(previous);
}

class ThrowingSink final : public DiagnosticSink {
 public:
  void write(std::string_view) override { throw std::runtime_error("disk full"); }
};

TEST(DiagnosticLog, AFailingSinkNeverReachesTheCaller) {
  auto previous = installDiagnosticSink(std::make_shared<ThrowingSink>());
  EXPECT_NO_THROW(diagnosticLog("dropped"));
  installDiagnosticSink(previous);
}

}  // namespace
}  // namespace qs
