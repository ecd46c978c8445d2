/*
 * Checks the sources of random bytes and the buffer for secrets: a scripted source replays its
 * bytes and refuses what it cannot fill, the system source fills large buffers, and a secret
 * buffer copies deeply and is empty after a move.
 */
#include "kit/crypto/random_source.h"

#include <gtest/gtest.h>

#include "kit/crypto/scripted_random.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {
namespace {

TEST(ScriptedRandom, HandsOutTheScriptInOrderAndFailsWithoutTakingWhenShort) {
  ScriptedRandom random(Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(randomBytes(random, 2), (Bytes{1, 2}));
  // Three bytes are left, so a request for four fails as a whole and takes nothing: the count
  // stays at 3 and 3, 4, 5 still come out below.
  EXPECT_FALSE(randomBytes(random, 4).has_value());
  EXPECT_EQ(random.remaining(), 3u);
  EXPECT_EQ(randomBytes(random, 0), Bytes{});
  EXPECT_EQ(randomBytes(random, 3), (Bytes{3, 4, 5}));
  EXPECT_FALSE(randomBytes(random, 1).has_value());
}

TEST(SystemRandom, FillsWholeBuffersThatDiffer) {
  auto a = randomBytes(SystemRandom::shared(), 1 << 20);
  auto b = randomBytes(SystemRandom::shared(), 1 << 20);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // A buffer left partly unfilled would keep its zero tail.
  EXPECT_NE(Bytes(a->end() - 64, a->end()), Bytes(64, 0));
}

TEST(SecretBytes, CopiesAreDeepAndMovesEmptyTheSource) {
  SecretBytes secret(Bytes{9, 8, 7});
  SecretBytes copy = secret;
  // Writing 1 into the copy must leave the original's first byte at 9.
  copy.span()[0] = 1;
  EXPECT_EQ(secret.data()[0], 9);
  SecretBytes moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(Bytes(moved.view().begin(), moved.view().end()), (Bytes{9, 8, 7}));
  moved = copy;
  EXPECT_EQ(Bytes(moved.view().begin(), moved.view().end()), (Bytes{1, 8, 7}));
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(SecretBytes(4).view().size(), 4u);

  Bytes buffer{1, 2, 3};
  secureWipe(buffer);
  EXPECT_EQ(buffer, (Bytes{0, 0, 0}));
}

}  // namespace
}  // namespace qs
