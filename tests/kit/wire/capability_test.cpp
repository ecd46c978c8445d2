#include "kit/wire/capability.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// The other words travel in the checked-in control-message vectors; this one in none of them.
TEST(Capability, RelayConfigWordAsItTravels) { EXPECT_EQ(Capability::relayConfig, "relayConfig"); }

TEST(Capability, ListedByExactTextAmongUnknownWords) {
  const std::vector<std::string> words = {"teleport", "Files", "displays", ""};
  EXPECT_TRUE(Capability::listed(words, Capability::displays));
  EXPECT_FALSE(Capability::listed(words, Capability::files));
  EXPECT_FALSE(Capability::listed({}, Capability::clipImage));
}

}  // namespace
}  // namespace qs
