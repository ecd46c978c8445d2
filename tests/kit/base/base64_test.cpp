#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "kit/base/base64.h"

namespace qs {
namespace {

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesTheRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(ascii(c.plain)), c.encoded) << c.plain;
    EXPECT_EQ(base64Decode(c.encoded), ascii(c.plain)) << c.encoded;
  }
}

TEST(Base64, UsesPlusAndSlash) {
  EXPECT_EQ(base64Encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
  EXPECT_EQ(base64Decode("+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));
}

TEST(Base64, RandomBytesOfEveryShortLengthRoundTrip) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n <= 100; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const std::string text = base64Encode(b);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64Decode(text), b) << n;
  }
}

TEST(Base64, DecodeRefusesEveryNonCanonicalText) {
  const char* cases[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zm9",        // length not a multiple of four
      "Zh==",       // unused bits of the last character set (one byte)
      "Zm9=",       // ... (two bytes: "9" leaves bits)
      "Zg==Zg==",   // padding in the middle
      "Z===",       // three padding characters
      "====",       // nothing but padding
      "Zm=v",       // padding before data
      "Zm9v\n",     // line break
      "Zm9v ",      // trailing space
      " Zm9v",      // leading space
      "Zm 9v",      // inner space
      "-_-_",       // URL-safe alphabet
      "Zm9v\r\n",   // CRLF
      "Zm9\xC3\xA9",  // non-ASCII
  };
  for (const char* text : cases) EXPECT_EQ(base64Decode(text), std::nullopt) << '"' << text << '"';
  EXPECT_EQ(base64Decode(std::string("Zm9\0", 4)), std::nullopt);
}

TEST(Base64, EveryLastCharacterOfAOneByteTailHasOneCanonicalForm) {
  // Of the 64 characters that can follow "A" before "==", only the 4 with zero low bits decode.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted = 0;
  for (char c : alphabet) {
    auto decoded = base64Decode(std::string("A") + c + "==");
    if (decoded) {
      ++accepted;
      EXPECT_EQ(base64Encode(*decoded), std::string("A") + c + "==");
    }
  }
  EXPECT_EQ(accepted, 4);
}

}  // namespace
}  // namespace qs
