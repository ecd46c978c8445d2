// The resend budget: chunks granted per frame and per second, refilled with time, for the frames a
// resend could still reach.
#include "host/session/resend_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace qs {
namespace {

constexpr std::uint64_t second = 1'000'000;
constexpr std::uint64_t start = 1'000'000'000'000;

struct Ask {
  std::uint32_t frame;
  std::size_t count;
  std::uint64_t at;  // µs after the start
  std::size_t granted;
};

TEST(ResendBudget, GrantsPerFrameAndPerSecond) {
  constexpr std::size_t perFrame = ResendBudget::chunksPerFrame;
  constexpr std::size_t perSecond = ResendBudget::chunksPerSecond;
  struct Case {
    const char* name;
    std::vector<Ask> asks;
  };
  std::vector<Ask> frameAfterFrame;
  for (std::uint32_t frame = 0; frame < perSecond / 256; ++frame) frameAfterFrame.push_back({frame, 256, 0, 256});
  frameAfterFrame.push_back({9'999, 256, 0, 0});
  frameAfterFrame.push_back({9'999, perSecond, second / 8, perSecond / 8});
  const Case cases[] = {
      {"oneFrameUpToItsShare", {{7, 256, 0, 256}, {7, perFrame - 300, 0, perFrame - 300}, {7, 256, 0, 44}, {7, 1, second, 0}}},
      {"framesShareTheSecond", frameAfterFrame},
      {"theSecondRefillsSmoothlyAndNoFurther", {{1, perFrame, 0, perFrame},
                                                {2, perFrame, 0, perFrame},
                                                {3, perFrame, 0, perFrame},
                                                {4, perFrame, 0, perFrame},
                                                {5, 100, 0, 0},
                                                {5, 100, second / 1000, 8},
                                                {6, perFrame, 10 * second, perFrame},
                                                {7, perFrame, 10 * second, perFrame},
                                                {8, perFrame, 10 * second, perFrame},
                                                {9, perFrame, 10 * second, perFrame},
                                                {10, 1, 10 * second, 0}}},
      {"nothingAskedNothingTaken", {{1, 0, 0, 0}, {1, perFrame, 0, perFrame}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResendBudget budget;
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      const Ask& ask = c.asks[i];
      EXPECT_EQ(budget.take(ask.frame, ask.count, start + ask.at), ask.granted) << "ask " << i;
    }
  }
}

// The frames counted are the latest ones named, as many as the resend store keeps: a frame stays
// counted while fewer other frames came after it, and counts afresh after that.
TEST(ResendBudget, CountsTheFramesAResendCouldStillReach) {
  ResendBudget budget;
  std::uint64_t now = start;
  EXPECT_EQ(budget.take(1, ResendBudget::chunksPerFrame, now), ResendBudget::chunksPerFrame);
  for (std::uint32_t frame = 2; frame < 1 + ResendBudget::countedFrames; ++frame) {
    now += second;
    EXPECT_EQ(budget.take(frame, 1, now), 1u);
  }
  EXPECT_EQ(budget.take(1, 1, now), 0u) << "still counted";
  now += second;
  EXPECT_EQ(budget.take(1'000, 1, now), 1u);
  EXPECT_EQ(budget.take(1, 1, now), 1u) << "as many other frames came after it as the store keeps";
}

}  // namespace
}  // namespace qs
