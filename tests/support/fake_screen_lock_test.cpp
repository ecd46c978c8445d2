// The screen lock double answers as it is told: at once, never, or when the test releases it.
#include "tests/support/fake_screen_lock.h"

#include <gtest/gtest.h>

#include <optional>

namespace qs {
namespace {

TEST(FakeScreenLock, AnswersAsConfigured) {
  struct Case {
    FakeScreenLock::Behaviour behaviour;
    std::optional<bool> answerAtOnce;
    bool lockedAfterRelease;
  };
  const Case cases[] = {
      {FakeScreenLock::Behaviour::confirm, true, true},
      {FakeScreenLock::Behaviour::refuse, false, false},
      {FakeScreenLock::Behaviour::confirmLate, std::nullopt, true},
  };
  for (const Case& c : cases) {
    FakeScreenLock lock(c.behaviour);
    std::optional<bool> answer;
    std::string problem;
    lock.lock([&](const ScreenLock::Outcome& outcome) {
      answer = outcome.confirmed;
      problem = outcome.problem;
    });
    EXPECT_EQ(answer, c.answerAtOnce);
    // A refusal says why; a lock says nothing.
    EXPECT_EQ(problem.empty(), answer.value_or(true));
    lock.confirmWaiting();
    EXPECT_EQ(lock.isLocked(), c.lockedAfterRelease);
    if (!c.answerAtOnce) {
      EXPECT_EQ(answer, true);
    }
    EXPECT_EQ(lock.requests(), 1u);
  }
}

}  // namespace
}  // namespace qs
