/*
 * Takes a vector file from disk to a test's own check: a path under QS_TEST_VECTORS is read as
 * text, parsed as JSON and walked group by group, and each case decodes its hex fields when asked.
 * Unreadable files and bad hex text are recorded as non-fatal test failures, while a JSON field
 * missing under `at` throws.
 */
#pragma once
// Reading the checked-in test vectors: hex text, JSON files and the Wycheproof layout.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"

namespace qs::testing {

inline std::string vectorPath(std::string_view relative) { return std::string(QS_TEST_VECTORS) + "/" + std::string(relative); }

// Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31. Odd length or a
// foreign character fails the test and returns empty bytes, so the caller carries on with an empty
// value.
inline Bytes hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  if (text.size() % 2 != 0) {
    ADD_FAILURE() << "odd-length hex text";
    return out;
  }
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex digit in " << text.substr(i, 2);
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

inline std::string toHex(ByteView bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline std::string readText(std::string_view relative) {
  std::ifstream in(vectorPath(relative), std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << vectorPath(relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline nlohmann::json loadJson(std::string_view relative) {
  // With exceptions off, a syntax error gives a discarded value, which the next line turns into a
  // test failure.
  auto parsed = nlohmann::json::parse(readText(relative), nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(parsed.is_discarded()) << relative << " is not JSON";
  return parsed;
}

// One Wycheproof test with its group, and a label for failure messages.
struct WycheproofCase {
  // Both references point into the document that forEachWycheproofCase holds, so a case must not
  // be kept after the check returns.
  const nlohmann::json& group;
  const nlohmann::json& test;
  std::string label;

  std::string result() const { return test.at("result").get<std::string>(); }
  bool valid() const { return result() == "valid"; }
  bool invalid() const { return result() == "invalid"; }
  bool acceptable() const { return result() == "acceptable"; }
  Bytes bytes(const char* field) const { return hex(test.at(field).get<std::string>()); }
  bool hasFlag(std::string_view flag) const {
    if (!test.contains("flags")) return false;
    for (const auto& f : test.at("flags"))
      if (f.get<std::string>() == flag) return true;
    return false;
  }
};

// Runs `check` for every test of a Wycheproof file; returns how many there were.
inline int forEachWycheproofCase(std::string_view file, const std::function<void(const WycheproofCase&)>& check) {
  const auto doc = loadJson("wycheproof/" + std::string(file));
  int count = 0;
  for (const auto& group : doc.at("testGroups")) {
    for (const auto& test : group.at("tests")) {
      WycheproofCase c{group, test, std::string(file) + " tcId " + test.at("tcId").dump()};
      // The label is added to failures reported inside the check. A fatal assertion there leaves
      // only that one call, so the loop goes on and the case is still counted.
      SCOPED_TRACE(c.label);
      check(c);
      ++count;
    }
  }
  return count;
}

}  // namespace qs::testing
