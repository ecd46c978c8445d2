#include "kit/wire/capability.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(Capability, WordsAsTheyTravel) {
  EXPECT_EQ(Capability::files, "files");
  EXPECT_EQ(Capability::relayConfig, "relayConfig");
  EXPECT_EQ(Capability::displays, "displays");
  EXPECT_EQ(Capability::clipImage, "clipImage");
  EXPECT_EQ(Capability::privacyScreen, "privacyScreen");
}

TEST(Capability, ListedByExactTextAmongUnknownWords) {
  const std::vector<std::string> words = {"teleport", "Files", "displays", ""};
  EXPECT_TRUE(Capability::listed(words, Capability::displays));
  EXPECT_FALSE(Capability::listed(words, Capability::files));
  EXPECT_FALSE(Capability::listed({}, Capability::clipImage));
}

}  // namespace
}  // namespace qs
