#pragma once
// Checks that the month files of an access log form one unbroken chain: every line complete and
// canonical, the numbers counting up by one, every `prev` the hash of the line before. Stops at
// the first break and says where and what it is. A log whose first record is not number 1 (older
// months removed by retention) is intact, only noted.
//
// Works on a folder, a list of files or contents in memory (an exported copy checks the same way).
// No shared state; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/bytes.h"

namespace qs::AccessLogVerifier {

enum class Break {
  malformed,     // not UTF-8 or not a canonical record line
  sequence,      // the number is not the previous one plus one
  chain,         // `prev` is not the hash of the line before (or record 1 lacks the genesis hash)
  unterminated,  // the file's last line has no line end
  unreadable,    // the month file could not be read
};

std::string_view text(Break kind);
std::optional<Break> breakFromText(std::string_view text);

struct Problem {
  std::string file;  // the month file's name
  std::uint64_t line = 0;  // 1-based; 0 for `unreadable`
  Break kind = Break::malformed;
  // sequence: the expected number; malformed: the number the line should have had (absent before
  // any record passed); chain: the offending record's number; otherwise absent.
  std::optional<std::uint64_t> expectedSeq;

  friend bool operator==(const Problem&, const Problem&) = default;
};

struct Result {
  std::uint64_t files = 0;    // month files looked at; an unreadable one is not counted
  std::uint64_t records = 0;  // records that passed
  std::optional<std::uint64_t> firstSeq;
  std::optional<std::uint64_t> lastSeq;
  std::optional<std::string> lastHash;
  std::optional<Problem> problem;
  bool startsMidChain = false;

  bool isIntact() const { return !problem.has_value(); }
  // The sentence for the owner.
  std::string summary() const;

  friend bool operator==(const Result&, const Result&) = default;
};

// Carried from one file to the next.
struct State {
  Result result;
  std::optional<std::string> previousHash;
};

// Checks one file's contents on top of `state`; false when it found the problem now in
// `state.result.problem`.
bool check(ByteView contents, const std::string& file, State& state);

// The month files of the folder in month order.
Result verifyDirectory(const std::filesystem::path& directory);
// The files in the order given; stops at the first one that cannot be read.
Result verifyFiles(const std::vector<std::filesystem::path>& files);
// (file name, bytes) pairs in the order given.
Result verifyContents(const std::vector<std::pair<std::string, Bytes>>& contents);

}  // namespace qs::AccessLogVerifier
