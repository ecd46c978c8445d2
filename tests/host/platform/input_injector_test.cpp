/*
 * Checks that InputInjector::chunks cuts text into pieces of at most n characters as a reader sees
 * them, never inside one, whatever their length in bytes.
 */
#include "host/platform/input_injector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

TEST(InputInjectorChunks, CutsWholeCharacters) {
  struct Case {
    const char* name;
    std::size_t n;
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::string fortyFive = std::string(44, 'x') + "\xF0\x9F\x98\x80";  // 44 letters and an emoji
  // The emoji takes four bytes but counts as one character, so the last piece is 4 + 1 = 5
  // characters in 8 bytes. Literals are split before a following "a" or "b" because a hex escape
  // would take that letter as another digit.
  const Case cases[] = {
      {"empty", 20, "", {}},
      {"shorter than a piece", 20, "hello", {"hello"}},
      {"45 characters in pieces of 20", 20, fortyFive,
       {std::string(20, 'x'), std::string(20, 'x'), std::string(4, 'x') + "\xF0\x9F\x98\x80"}},
      {"a combining accent stays with its letter", 1, "e\xCC\x81" "a", {"e\xCC\x81", "a"}},
      {"a flag is one character", 1, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "!"}},
      {"CR LF is one character", 1, "a\r\nb", {"a", "\r\n", "b"}},
      {"ill-formed bytes are repaired", 2, "a\xFF" "b", {"a\xEF\xBF\xBD", "b"}},
      {"no pieces of size 0", 0, "abc", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(InputInjector::chunks(c.n, c.text), c.pieces) << c.name;
}

}  // namespace
}  // namespace qs
