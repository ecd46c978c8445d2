/*
 * Walks the lines of a log in order and holds each record against the one before it. State carries
 * the last number and the last line's hash across file borders, so the files must arrive in chain
 * order. The entry points feed one file at a time to check() and stop at the first failure, which
 * fail() leaves in the result for summary() to put into words.
 */
#include "kit/accesslog/access_log_verifier.h"

#include <array>

#include "kit/accesslog/access_log.h"
#include "kit/accesslog/access_log_files.h"
#include "kit/accesslog/access_log_record.h"

namespace qs::AccessLogVerifier {
namespace {

// Serves both text() and breakFromText(), so a new Break needs a row here; without one, text()
// gives an empty view.
constexpr std::array<std::pair<Break, std::string_view>, 5> breakTexts{{
    {Break::malformed, "malformed"},
    {Break::sequence, "sequence"},
    {Break::chain, "chain"},
    {Break::unterminated, "unterminated"},
    {Break::unreadable, "unreadable"},
}};

constexpr std::string_view emptySummary = "The log is empty.";
constexpr std::string_view brokenOpening = "The chain is broken at ";
constexpr std::string_view malformedReason =
    "this line is not a line the log writes (it was changed or cut off)";
constexpr std::string_view sequenceReasonOpening = "the record number is not ";
constexpr std::string_view sequenceReasonUnknown = "the next one";
constexpr std::string_view sequenceReasonEnd = ": records are missing or were moved";
constexpr std::string_view chainReason =
    "the record does not fit the line before it: one of the two was changed";
constexpr std::string_view unterminatedReason = "the last line is cut off";
constexpr std::string_view unreadableReason = "the file could not be read";
constexpr std::string_view intactOpening = "The chain is intact: ";
constexpr std::string_view midChainOpening = " It starts at record ";
constexpr std::string_view midChainEnd =
    ": older months are not in this folder (removed after the retention time).";

// Only the sequence case prints expectedSeq; the number stored for malformed and chain is left out
// of the sentence.
std::string reasonText(const Problem& problem) {
  switch (problem.kind) {
    case Break::malformed: return std::string(malformedReason);
    case Break::sequence:
      return std::string(sequenceReasonOpening) +
             (problem.expectedSeq ? std::to_string(*problem.expectedSeq)
                                  : std::string(sequenceReasonUnknown)) +
             std::string(sequenceReasonEnd);
    case Break::chain: return std::string(chainReason);
    case Break::unterminated: return std::string(unterminatedReason);
    case Break::unreadable: return std::string(unreadableReason);
  }
  return {};
}

// Returns false in every case, so check() can record the problem and stop in one statement. The
// counts keep what had passed until then.
bool fail(State& state, const std::string& file, std::uint64_t line, Break kind,
          std::optional<std::uint64_t> expectedSeq) {
  state.result.problem = Problem{file, line, kind, expectedSeq};
  return false;
}

}  // namespace

std::string_view text(Break kind) {
  for (const auto& [candidate, name] : breakTexts) {
    if (candidate == kind) return name;
  }
  return {};
}

std::optional<Break> breakFromText(std::string_view name) {
  for (const auto& [kind, candidate] : breakTexts) {
    if (candidate == name) return kind;
  }
  return std::nullopt;
}

std::string Result::summary() const {
  if (problem) {
    return std::string(brokenOpening) + problem->file + ", line " + std::to_string(problem->line) +
           ": " + reasonText(*problem) + ". " + std::to_string(records) +
           " records before it are in order.";
  }
  if (records == 0) return std::string(emptySummary);
  // Three records numbered 5 to 7 in one file read "3 records (5 to 7) in 1 file.", followed by
  // the note that the log starts at record 5.
  std::string out = std::string(intactOpening) + std::to_string(records) + " records (" +
                    std::to_string(firstSeq.value_or(0)) + " to " +
                    std::to_string(lastSeq.value_or(0)) + ") in " + std::to_string(files) +
                    (files == 1 ? " file." : " files.");
  if (startsMidChain) {
    out += std::string(midChainOpening) + std::to_string(firstSeq.value_or(0)) +
           std::string(midChainEnd);
  }
  return out;
}

bool check(ByteView contents, const std::string& file, State& state) {
  Result& result = state.result;
  result.files += 1;
  // An empty file counts as looked at but leaves the chain state alone, so the next file continues
  // from the one before.
  if (contents.empty()) return true;
  const AccessLogFiles::Lines split = AccessLogFiles::splitLines(contents);
  for (std::size_t index = 0; index < split.lines.size(); ++index) {
    const std::uint64_t lineNumber = index + 1;
    const std::string_view piece = split.lines[index];
    // Comes before parsing, so a last line without its end is reported as unterminated even if its
    // text would read as a record.
    if (index + 1 == split.lines.size() && !split.terminated) {
      return fail(state, file, lineNumber, Break::unterminated, std::nullopt);
    }
    const auto record = AccessLogRecord::fromLine(piece);
    if (!record) {
      // After record 41 this is 42; before any record has passed there is nothing to count from.
      const auto expected =
          result.lastSeq ? std::optional<std::uint64_t>(*result.lastSeq + 1) : std::nullopt;
      return fail(state, file, lineNumber, Break::malformed, expected);
    }
    // The number is compared before the hash, so a gap shows as sequence and not as chain: after
    // record 7, a record 9 fails with 8 expected.
    if (result.lastSeq && state.previousHash) {
      if (record->seq != *result.lastSeq + 1) {
        return fail(state, file, lineNumber, Break::sequence, *result.lastSeq + 1);
      }
      if (record->prev != *state.previousHash) {
        return fail(state, file, lineNumber, Break::chain, record->seq);
      }
    } else if (record->seq == 1) {
      // Record 1 has no line before it, so its prev must be the fixed genesis value.
      if (record->prev != AccessLogRecord::genesis) {
        return fail(state, file, lineNumber, Break::chain, 1);
      }
    } else {
      // Reached only for the first record of the run. Its prev cannot be checked without the
      // earlier line, so it is accepted and noted.
      result.startsMidChain = true;
    }
    if (!result.firstSeq) result.firstSeq = record->seq;
    result.lastSeq = record->seq;
    // Hashes the line as it was read, not the parsed record; the next record's prev must equal
    // this, even when it stands in the next file.
    state.previousHash = AccessLogRecord::hashOf(piece);
    result.lastHash = state.previousHash;
    result.records += 1;
  }
  return true;
}

Result verifyDirectory(const std::filesystem::path& directory) {
  return verifyFiles(AccessLog::logFiles(directory));
}

Result verifyFiles(const std::vector<std::filesystem::path>& files) {
  State state;
  for (const auto& path : files) {
    const auto contents = AccessLogFiles::readWhole(path.string());
    if (!contents) {
      fail(state, path.filename().string(), 0, Break::unreadable, std::nullopt);
      break;
    }
    if (!check(*contents, path.filename().string(), state)) break;
  }
  return state.result;
}

Result verifyContents(const std::vector<std::pair<std::string, Bytes>>& contents) {
  State state;
  for (const auto& [file, bytes] : contents) {
    if (!check(bytes, file, state)) break;
  }
  return state.result;
}

}  // namespace qs::AccessLogVerifier
