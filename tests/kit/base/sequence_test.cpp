/*
 * Checks isNewer, which orders 32-bit sequence numbers that wrap around, at both ends of its
 * window and across the wrap.
 */
#include "kit/base/sequence.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qs {
namespace {

// a is newer than b exactly when (a - b) mod 2^32 lies in 1 ... 2^31 - 2.
TEST(Sequence, IsNewerAtTheEdgesOfItsWindow) {
  constexpr std::uint32_t half = 2'147'483'648u;  // 2^31
  constexpr std::uint32_t max = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::uint32_t a, b;
    bool newer;
  };
  // The distance is taken modulo 2^32: for a = 3 and b = max - 1 it is 5, so a is newer. For a = 0
  // and b = half + 2 it is 2^31 - 2, the last distance inside the window.
  const Case cases[] = {
      {"equal at zero", 0, 0, false},
      {"equal at max", max, max, false},
      {"one ahead", 1, 0, true},
      {"one behind", 0, 1, false},
      {"two ahead", 2, 0, true},
      {"last of the window", half - 2, 0, true},
      {"just past the window", half - 1, 0, false},
      {"half way round", half, 0, false},
      {"half way round the other way", 0, half, false},
      {"one past half", half + 1, 0, false},
      {"wraps past zero", 0, max, true},
      {"wraps by five", 3, max - 1, true},
      {"behind across the wrap", max, 0, false},
      {"window end across the wrap", half - 3, max, true},
      {"just past the window across the wrap", half - 2, max, false},
      {"far behind", 0, half - 2, false},
      {"far behind the other way round", 0, half + 2, true},
      {"just outside the other way round", 0, half + 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.a, c.b), c.newer) << c.name;
}

TEST(Sequence, NoPairIsNewerBothWays) {
  const std::uint32_t samples[] = {0, 1, 2, 0x7FFFFFFEu, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (std::uint32_t a : samples) {
    // A distance d inside the window makes the reverse distance 2^32 - d, at least 2^31 + 2 and so
    // outside it. Both answers may be false, as for equal numbers.
    for (std::uint32_t b : samples) EXPECT_FALSE(isNewer(a, b) && isNewer(b, a)) << a << " " << b;
  }
}

static_assert(isNewer(1, 0), "usable in constant expressions");

}  // namespace
}  // namespace qs
