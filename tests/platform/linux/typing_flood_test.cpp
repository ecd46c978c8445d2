// A device with the control right floods text messages (CJK among ASCII) at full speed into a session
// whose injector is the real XTest one on a thread of its own: the host queue stays quick, the
// device's pings are answered, the host's memory does not grow with the flood, and what was waiting
// to be typed when the device is disconnected or taken over never reaches the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/host/session/dispatch_harness.h"
#include "tests/platform/linux/typing_flood.h"
// After the session headers: Xlib defines Status, None and Bool as macros.
#include "tests/platform/linux/x11_test_screen.h"
#include "tests/support/x_event_recorder.h"

// Freed memory that the sanitizer keeps aside would count as growth.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }

namespace qs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DispatchSession;
using test::floodMessages;
using test::QueueDelays;
using test::residentBytes;
using test::withXTest;
using M = ControlMessage;

TEST(TypingFlood, TheHostQueueStaysQuickPingsAreAnsweredAndMemoryStaysFlat) {
  X11TestScreen screen;
  ASSERT_EQ(screen.problem(), "");
  ExecutorPool input(1);
  DispatchSession s(withXTest(screen.name(), input));
  // Warmed up: the characters are lent once, the first messages typed.
  s.send(floodMessages().back());
  s.sync();

  const std::uint64_t before = residentBytes();
  QueueDelays delays(s.harness().queue());
  s.flood(floodMessages(), 5);
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) s.harness().pumpUntil([] { return false; }, 500ms);
  const std::uint64_t after = residentBytes();
  delays.stop();
  // The device has sent far more than can be typed (it waits in the connection's buffers): the
  // session ends, and the device reads what the host answered while the flood lasted.
  s.stopFlood();
  s.session().end(std::nullopt, std::nullopt, SessionEndCause::disconnectedHere);
  const auto messages = s.drain();

  std::vector<std::uint64_t> answered;
  for (const ControlMessage& m : messages) {
    const auto* pong = m.as<M::Pong>();
    if (pong != nullptr && pong->value >= DispatchSession::floodPingBase) answered.push_back(pong->value);
  }
  // Answered as the host read them, in order, all through the flood.
  EXPECT_GE(answered.size(), 3u) << "of " << s.floodPings() << " pings sent";
  EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()));

  // Typing on the host queue held it for seconds at a time. The bounds are about that, with room for
  // a loaded machine and the sanitizers (a frame takes about a millisecond here); the benchmark prints
  // the optimized figures against the 5 ms goal.
  const std::vector<double> waited = delays.delays();
  ASSERT_GT(waited.size(), 1000u);
  const double p99 = waited[waited.size() * 99 / 100];
  EXPECT_LE(p99, 250.0) << "host queue p99 in ms; longest " << waited.back();
  EXPECT_LE(waited.back(), 2000.0) << "host queue longest wait in ms";
  EXPECT_LE(after - std::min(after, before), 32u << 20) << "resident growth over the flood";
}

struct EndRow {
  const char* name;
  SessionEndCause cause;
};

void PrintTo(const EndRow& row, std::ostream* out) { *out << row.name; }
std::string endRowName(const ::testing::TestParamInfo<EndRow>& param) { return param.param.name; }

class TypingAfterTheEnd : public ::testing::TestWithParam<EndRow> {};

TEST_P(TypingAfterTheEnd, NothingWaitingReachesTheClient) {
  X11TestScreen screen;
  ASSERT_EQ(screen.problem(), "");
  XEventRecorder recorder(screen.name());
  ASSERT_EQ(recorder.error(), "");
  ASSERT_TRUE(recorder.request("input", "input "));
  ExecutorPool input(1);
  DispatchSession s(withXTest(screen.name(), input));

  const auto isPress = [](const std::string& l) { return l.rfind("key press", 0) == 0; };
  s.flood(floodMessages(), 50);
  // The flood has reached the client and the backlog is full.
  ASSERT_TRUE(s.harness().pumpUntil([&] { return recorder.waitFor(isPress, 0ms).has_value(); }, 10s));
  s.harness().pumpUntil([] { return false; }, 1s);

  s.session().end(std::nullopt, std::nullopt, GetParam().cause);
  ASSERT_TRUE(s.harness().pumpUntil([&] { return s.session().ended(); }));
  ASSERT_TRUE(recorder.request("sync", "synced"));
  const std::size_t atEnd = recorder.lineCount();
  s.harness().pumpUntil([] { return false; }, 2s);
  s.stopFlood();
  ASSERT_TRUE(recorder.request("sync", "synced"));
  const auto lines = recorder.lines();
  const auto later = std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(atEnd), lines.end(), isPress);
  // At most the piece under way when the end came (a key and its modifier keys a character).
  EXPECT_LE(later, 3 * 20) << "key presses after the end";
}

INSTANTIATE_TEST_SUITE_P(Causes, TypingAfterTheEnd,
                         ::testing::Values(EndRow{"DisconnectedHere", SessionEndCause::disconnectedHere},
                                           EndRow{"TakenOver", SessionEndCause::takenOver}),
                         endRowName);

}  // namespace
}  // namespace qs
