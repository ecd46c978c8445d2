// Requests a device may repeat as fast as it likes, each costing other queues far more than the host
// queue: an assistant window read (a round trip to another program on the assistant queue), a window
// focus (attempts on the main thread) and clipboard text (a copy written on the main thread). Each
// kind is worked on one request at a time, the newest request waiting behind it in place of any that
// waited, and nothing is worked on for a session that has ended. A focus not yet done when a newer
// one waits is given up at its next attempt (its first included): the window asked for last is the
// one the device wants in front.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/host/session/effects_harness.h"

namespace qs {
namespace {

using test::EffectsSession;
using M = ControlMessage;

struct RequestKind {
  const char* name;
  bool startedOneGivesWay;
  std::function<M(std::uint32_t n)> request;
  // The requests whose work was done, in order.
  std::function<std::vector<std::uint32_t>(EffectsSession&)> worked;
};

std::uint32_t numberIn(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text.substr(5))); }

const RequestKind kinds[] = {
    {"assistantRead", false, [](std::uint32_t n) { return M(M::AssistantRead{n}); },
     [](EffectsSession& s) {
       std::vector<std::uint32_t> out;
       for (const auto& read : s.doubles().assistant->reads()) out.push_back(read.window);
       return out;
     }},
    {"focusWindow", true, [](std::uint32_t n) { return M(M::FocusWindow{n}); },
     [](EffectsSession& s) {
       std::vector<std::uint32_t> out;
       for (const auto& call : s.doubles().windows->focusCalls) out.push_back(call.first);
       return out;
     }},
    {"clipboardText", false, [](std::uint32_t n) { return M(M::Clipboard{"text " + std::to_string(n)}); },
     [](EffectsSession& s) {
       std::vector<std::uint32_t> out;
       for (const auto& write : s.pasteboard().writes) out.push_back(numberIn(std::string(write.bytes.begin(), write.bytes.end())));
       return out;
     }},
};

void PrintTo(const RequestKind& kind, std::ostream* out) { *out << kind.name; }

class RepeatedRequests : public ::testing::TestWithParam<RequestKind> {
 protected:
  // The requests handled in one turn of the host queue, as a burst from the device comes in; then
  // the end when asked; then every queue runs until nothing is left.
  void burst(EffectsSession& s, std::vector<std::uint32_t> numbers, bool thenEnd = false) {
    const RequestKind& kind = GetParam();
    std::vector<M> messages;
    for (const std::uint32_t n : numbers) messages.push_back(kind.request(n));
    s.onQueue([messages, thenEnd](HostSession& session) {
      for (const auto& message : messages) HostSessionTesting::handle(session, message);
      if (thenEnd) session.end(std::nullopt, std::nullopt, SessionEndCause::device);
    });
    for (int round = 0; round < 20; ++round) {
      s.doubles().assistantQueue->runReady();
      s.settle();
    }
  }
};

TEST_P(RepeatedRequests, OneAtATimeTheNewestWaitingNothingOnceEnded) {
  EffectsSession s(EffectsSession::Options{});
  for (std::uint32_t n = 1; n <= 9; ++n) s.doubles().assistant->setWindow(n, {"Chat", "transcript"});

  burst(s, {1, 2, 3, 4, 5});
  std::vector<std::uint32_t> expected{1, 5};
  if (GetParam().startedOneGivesWay) expected = {5};
  EXPECT_EQ(GetParam().worked(s), expected);

  burst(s, {6});
  expected.push_back(6);
  EXPECT_EQ(GetParam().worked(s), expected);

  // One started and one waiting when the session ends: neither is worked on.
  burst(s, {7, 8}, true);
  EXPECT_EQ(GetParam().worked(s), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RepeatedRequests, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<RequestKind>& kind) { return std::string(kind.param.name); });

}  // namespace
}  // namespace qs
