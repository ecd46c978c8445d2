// Typed text as the session hands it to a slow injector: the control channel is not read while more
// than the backlog limit waits to be typed, and read again once the typing has caught up (nothing is
// dropped); keys stay in order with the text around them; the end of the session (any cause) and a
// withdrawn control right drop what was still waiting, and nothing the device sends afterwards is
// typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/host/session/dispatch_harness.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::DispatchSession;
using M = ControlMessage;

constexpr std::size_t longestText = 4000;
constexpr std::size_t piecesPerText = longestText / 20;

// The longest text message, one byte a character.
ControlMessage longText(char c) { return M(M::Text{std::string(longestText, c)}); }

std::size_t count(const std::vector<std::string>& calls, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

TEST(SessionTyping, ABacklogAboveTheLimitHoldsTheControlChannelUntilTheTypingCatchesUp) {
  static_assert(HostSession::typingBacklogLimit % longestText == 0);
  constexpr std::size_t textsAtTheLimit = HostSession::typingBacklogLimit / longestText;
  DispatchSession s;
  s.injector().holdText = true;

  // Up to the limit the channel is read on: the ping behind the texts is answered.
  for (std::size_t i = 0; i < textsAtTheLimit; ++i) s.send(longText('a'));
  EXPECT_TRUE(s.answered(s.ping()));
  EXPECT_EQ(s.injector().held(), textsAtTheLimit * piecesPerText);

  // One more text: the ping behind it waits, and so does the key behind that.
  s.send(longText('b'));
  const std::uint64_t waiting = s.ping();
  s.send(M(M::Key{0, true, KeyModifiers{}}));
  EXPECT_FALSE(s.answered(waiting, 300ms));
  EXPECT_EQ(s.injector().held(), (textsAtTheLimit + 1) * piecesPerText);

  // Typing down to one piece above the limit is not enough; the next piece is.
  s.injector().finishText(piecesPerText - 1);
  EXPECT_FALSE(s.answered(waiting, 300ms));
  s.injector().finishText(1);
  EXPECT_TRUE(s.answered(waiting));
  s.sync();
  // Nothing was dropped, and the key came after every piece of the text before it.
  const auto calls = s.injector().calls();
  EXPECT_EQ(count(calls, "text \"b"), 2 * piecesPerText);
  const auto key = std::find(calls.begin(), calls.end(), "key 0 down mods=0");
  ASSERT_NE(key, calls.end());
  EXPECT_EQ(std::find(key, calls.end(), "text \"" + std::string(20, 'b') + "\" up"), calls.end());
}

struct DropRow {
  const char* name;
  // What happens while the text waits; on the test's thread.
  void (*act)(DispatchSession&);
  bool ends;
};

void PrintTo(const DropRow& row, std::ostream* out) { *out << row.name; }
std::string dropRowName(const ::testing::TestParamInfo<DropRow>& param) { return param.param.name; }

void endWith(DispatchSession& s, SessionEndCause cause) {
  s.session().end(std::nullopt, std::nullopt, cause);
  EXPECT_TRUE(s.harness().pumpUntil([&] { return s.session().ended(); }));
}

const DropRow dropRows[] = {
    {"Disconnected", [](DispatchSession& s) { endWith(s, SessionEndCause::disconnectedHere); }, true},
    {"TakenOver", [](DispatchSession& s) { endWith(s, SessionEndCause::takenOver); }, true},
    {"DeviceStopped",
     [](DispatchSession& s) {
       s.send(M(M::Stop{}));
       EXPECT_TRUE(s.harness().pumpUntil([&] { return s.session().ended(); }));
     },
     true},
    {"ControlWithdrawn",
     [](DispatchSession& s) {
       const std::shared_ptr<HostSession> session = s.held();
       s.harness().queue().post([session] { session->rightsChanged(DevicePermissions{false, true, true, false, false}); });
       s.sync();
     },
     false},
};

class TypingDropped : public ::testing::TestWithParam<DropRow> {};

TEST_P(TypingDropped, WhatWaitsIsDroppedAndNothingLaterIsTyped) {
  const DropRow& row = GetParam();
  DispatchSession s;
  s.injector().holdText = true;
  s.send(longText('a'));
  s.sync();
  ASSERT_EQ(s.injector().held(), piecesPerText);
  s.injector().clear();

  row.act(s);
  EXPECT_EQ(s.injector().held(), 0u) << "the waiting pieces were not dropped";
  auto calls = s.injector().calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "discard") << ::testing::PrintToString(calls);
  if (!row.ends) {
    // The device may no longer let go of what it pressed: released after the drop.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "releaseAll"), calls.end());
    s.send(longText('b'));
    s.sync();
  } else {
    s.send(longText('b'));
    s.harness().pumpUntil([] { return false; }, 200ms);
  }
  EXPECT_EQ(count(s.injector().calls(), "text"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Causes, TypingDropped, ::testing::ValuesIn(dropRows), dropRowName);

}  // namespace
}  // namespace qs
