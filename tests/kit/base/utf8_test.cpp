/*
 * Pins down how UTF-8 is decoded, encoded and repaired, above all how many replacement characters
 * a run of ill-formed bytes turns into. Hand-written cases come first, then a round trip of the
 * whole code point range, then filtering and trimming by code point. The last test sends random
 * byte strings through a Python script and compares its repairs with toValidUtf8, and is skipped
 * where python3 cannot be run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kit/base/hex.h"
#include "kit/base/utf8.h"

namespace qs {
namespace {

TEST(Utf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    const char* name;
    std::string input;
    std::u32string expected;
  };
  const char32_t R = replacementCharacter;
  // A cut-off but so far well-formed prefix becomes one replacement, so F0 9F 98 gives one. A byte
  // that cannot continue its lead starts afresh: after ED the byte A0 is not allowed, so ED A0 80
  // gives three. In the mixed case F1 80 80, E1 80 and C2 are three such prefixes, hence three
  // replacements before the b.
  const Case cases[] = {
      {"ascii", "abc", U"abc"},
      {"empty", "", U""},
      {"two-byte", "\xC3\xA9", U"\u00E9"},
      {"four-byte", "\xF0\x9F\x98\x80", U"\U0001F600"},
      {"lone continuation", "\x80", {R}},
      {"overlong slash", "\xC0\xAF", {R, R}},
      {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}},
      {"encoded surrogate", "\xED\xA0\x80", {R, R, R}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"F5 lead", "\xF5\x80", {R, R}},
      {"FF byte", "a\xFF" "b", {U'a', R, U'b'}},
      {"truncated emoji at end", "\xF0\x9F\x98", {R}},
      {"truncated two-byte before ascii", "\xC3" "a", {R, U'a'}},
      // The standard's own example of substitution by maximal subparts.
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       {U'a', R, R, R, U'b', R, U'c', R, R, U'd'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codePoints(c.input), c.expected) << c.name;
    // Validity is read off the expected text, which works because no input here contains a
    // correctly encoded U+FFFD; such a case would need its own flag.
    EXPECT_EQ(isValidUtf8(c.input), c.expected.find(R) == std::u32string::npos) << c.name;
    const std::string repaired = toValidUtf8(c.input);
    EXPECT_TRUE(isValidUtf8(repaired)) << c.name;
    EXPECT_EQ(codePoints(repaired), c.expected) << c.name;
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string s;
    appendUtf8(s, c);
    const Utf8Step step = decodeUtf8At(s, 0);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    ASSERT_EQ(step.codePoint, surrogate ? replacementCharacter : c) << std::hex << static_cast<unsigned>(c);
    // This holds for surrogates too, because appendUtf8 writes the replacement character in their
    // place and the decoder then reads well-formed bytes.
    ASSERT_TRUE(step.valid);
    ASSERT_EQ(step.length, s.size());
  }
  std::string beyond;
  appendUtf8(beyond, 0x110000);
  EXPECT_EQ(beyond, "\xEF\xBF\xBD");
}

TEST(Utf8, StepAtTheEndTakesNothing) {
  // A loop that advances by the step length must test for the end itself, since a length of zero
  // would never move it on.
  EXPECT_EQ(decodeUtf8At("a", 1).length, 0u);
  EXPECT_EQ(decodeUtf8At("", 0).length, 0u);
}

TEST(Utf8, KeepAndTrimWorkByCodePoint) {
  const auto notZeroWidth = [](char32_t c) { return c != 0x200B; };
  EXPECT_EQ(keepCodePoints("a\xE2\x80\x8B" "b", notZeroWidth), "ab");
  EXPECT_EQ(keepCodePoints("a\xFF", notZeroWidth), "a\xEF\xBF\xBD");
  const auto space = [](char32_t c) { return c == U' ' || c == U'\t' || c == 0x3000; };
  EXPECT_EQ(trimCodePoints(" \t\xE3\x80\x80" "a b\xE3\x80\x80 ", space), "a b");
  EXPECT_EQ(trimCodePoints("   ", space), "");
  EXPECT_EQ(trimCodePoints("", space), "");
  EXPECT_EQ(trimCodePoints("x", space), "x");
}

// CPython's decoder as an independent second implementation of the same substitution rule.
TEST(Utf8, RepairAgreesWithPythonOnRandomBytes) {
  FILE* probe = popen("python3 -c 'import sys' 2>/dev/null", "r");
  // popen starts a shell, so it succeeds even without python3; the exit status from pclose tells
  // whether the interpreter ran.
  if (probe == nullptr || pclose(probe) != 0) GTEST_SKIP() << "python3 not available";

  // The fixed seed and plain modulo give the same inputs on each run.
  std::mt19937 rng(2024);
  // These bytes sit at the edges of the lead and continuation ranges, such as 0x9F and 0xA0, where
  // the byte allowed after E0 or ED changes.
  const std::uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                      0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (int n = 0; n < 400; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) s.push_back(static_cast<char>(interesting[rng() % std::size(interesting)]));
    inputs.push_back(s);
  }
  char path[] = "/tmp/qs_utf8_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    FILE* f = fdopen(fd, "w");
    for (const auto& s : inputs) {
      // Hex keeps one input per line even when its bytes include a NUL.
      const std::string h = hexDigits(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
      std::fprintf(f, "%s\n", h.c_str());
    }
    // Closing flushes the buffer and closes fd as well; without it the script could read an
    // incomplete file.
    std::fclose(f);
  }
  const std::string command = std::string("python3 ") + QS_TEST_TOOLS + "/utf8_replace.py < " + path;
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  // An input has at most 11 bytes and each can grow to three, so a line needs at most 66 hex
  // digits and its ending.
  char line[1024];
  std::size_t i = 0;
  while (std::fgets(line, sizeof line, out) != nullptr && i < inputs.size()) {
    std::string expectedHex(line);
    while (!expectedHex.empty() && (expectedHex.back() == '\n' || expectedHex.back() == '\r')) expectedHex.pop_back();
    const std::string mine = toValidUtf8(inputs[i]);
    EXPECT_EQ(hexDigits(ByteView(reinterpret_cast<const std::uint8_t*>(mine.data()), mine.size())), expectedHex)
        << "input " << hexDigits(ByteView(reinterpret_cast<const std::uint8_t*>(inputs[i].data()), inputs[i].size()));
    ++i;
  }
  EXPECT_EQ(pclose(out), 0);
  std::remove(path);
  EXPECT_EQ(i, inputs.size());
}

}  // namespace
}  // namespace qs
