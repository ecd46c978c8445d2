/*
 * Builds access logs in memory or in a temporary folder, damages some of them in one precise way,
 * and checks what the verifier reports. Records come from `chain`, where each one carries the hash
 * of the one before it, and `join` turns chosen lines into the bytes of a month file. Most tests
 * hand those bytes straight to `verifyContents`; the folder tests write them to disk and go
 * through `verifyDirectory`, which adds the choice and order of files and read failures. Expected
 * results name the file, the line within it, the kind of break and, where one is known, the record
 * number that was due there.
 */
#include "kit/accesslog/access_log_verifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/accesslog/access_log_record.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using AccessLogVerifier::Break;
using AccessLogVerifier::Problem;

// Lines of records first..first+count-1, chained from `prev`.
std::vector<std::string> chain(std::uint64_t first, int count,
                               std::string prev = std::string(AccessLogRecord::genesis)) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    // `prev` goes into the record as its link to the one before, so any later change to an earlier
    // line shows up in the line that follows it.
    const AccessLogRecord record(first + i, "2025-03-14T09:26:53.589Z", "session.start",
                                 {{"n", i}, {"device", "Phone"}}, prev);
    lines.push_back(record.line());
    // Carries the link forward: with `first` 57 and `count` 3, record 58 holds the hash of 57 and
    // record 59 the hash of 58. The `prev` passed in ends up in record 57 alone.
    prev = record.hash();
  }
  return lines;
}

// With `terminated` false only the last line loses its line feed; the ones between lines stay. An
// empty string in `lines` becomes an empty line, which one of the break cases relies on.
Bytes join(const std::vector<std::string>& lines, bool terminated = true) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (terminated || i + 1 < lines.size()) text += '\n';
  }
  return Bytes(text.begin(), text.end());
}

// Each kind must survive the trip to text and back. The reverse lookup is exact: a capital letter
// or an empty text gives no kind at all, not some default.
TEST(AccessLogVerifierTest, BreakTexts) {
  for (const Break kind : {Break::malformed, Break::sequence, Break::chain, Break::unterminated,
                           Break::unreadable}) {
    EXPECT_EQ(AccessLogVerifier::breakFromText(AccessLogVerifier::text(kind)), kind);
  }
  EXPECT_EQ(AccessLogVerifier::text(Break::unterminated), "unterminated");
  EXPECT_FALSE(AccessLogVerifier::breakFromText("Chain"));
  EXPECT_FALSE(AccessLogVerifier::breakFromText(""));
}

TEST(AccessLogVerifierTest, IntactLogs) {
  // One chain is cut into several files below, so the first record of a later file links to the
  // last record of the file before it, even across an empty month.
  const auto five = chain(1, 5);
  // Starts at record 57 with a made-up previous hash. Nothing before it is at hand to compare
  // with, so the log still counts as intact, and the summary has to say where it starts.
  const auto late = chain(57, 3, std::string(64, 'a'));
  struct Case {
    const char* meaning;
    std::vector<std::pair<std::string, Bytes>> contents;
    std::uint64_t files, records;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"no month files", {}, 0, 0, "The log is empty."},
      {"only empty files", {{"access-2025-03.log", {}}}, 1, 0, "The log is empty."},
      {"one file",
       {{"access-2025-03.log", join(chain(1, 3))}},
       1, 3,
       "The chain is intact: 3 records (1 to 3) in 1 file."},
      {"two months",
       {{"access-2025-03.log", join({five[0], five[1]})},
        {"access-2025-04.log", join({five[2], five[3], five[4]})}},
       2, 5,
       "The chain is intact: 5 records (1 to 5) in 2 files."},
      {"an empty month between two",
       {{"access-2025-03.log", join({five[0], five[1]})},
        {"access-2025-04.log", {}},
        {"access-2025-05.log", join({five[2], five[3], five[4]})}},
       3, 5,
       "The chain is intact: 5 records (1 to 5) in 3 files."},
      {"older months removed",
       {{"access-2025-03.log", join(late)}},
       1, 3,
       "The chain is intact: 3 records (57 to 59) in 1 file. It starts at record 57: older "
       "months are not in this folder (removed after the retention time)."},
  };
  for (const auto& c : cases) {
    const auto result = AccessLogVerifier::verifyContents(c.contents);
    EXPECT_TRUE(result.isIntact()) << c.meaning;
    EXPECT_EQ(result.files, c.files) << c.meaning;
    EXPECT_EQ(result.records, c.records) << c.meaning;
    EXPECT_EQ(result.summary(), c.summary) << c.meaning;
  }
}

// The end of the chain is reported as a number and a hash. The hash must equal `hashOf` of the
// last line's text without its line feed, since `chain` returns bare lines.
TEST(AccessLogVerifierTest, ResultOfAnIntactLogNamesItsEnds) {
  const auto lines = chain(1, 4);
  const auto result = AccessLogVerifier::verifyContents({{"access-2025-03.log", join(lines)}});
  EXPECT_EQ(result.firstSeq, 1u);
  EXPECT_EQ(result.lastSeq, 4u);
  EXPECT_EQ(result.lastHash, AccessLogRecord::hashOf(lines.back()));
  EXPECT_FALSE(result.startsMidChain);
}

TEST(AccessLogVerifierTest, Breaks) {
  const auto lines = chain(1, 5);
  auto changedEvent = lines;
  changedEvent[1].replace(changedEvent[1].find("session.start"), 7, "sessioN");
  auto spaced = lines;
  // The line carries number 3, exactly the number due at that place, so the case shows that the
  // form of the line is what gets it rejected.
  spaced.insert(spaced.begin() + 2, R"({"seq":3, "time":"x","event":"e","prev":"p"})");
  // A first record is normally linked to the genesis hash. This one has number 1 but another
  // previous hash, so unlike a log that starts at 57 it cannot pass as the rest of a shortened
  // log.
  const AccessLogRecord badGenesis(1, "t", "e", {}, std::string(64, '1'));
  // Record 3 links to record 1 instead of record 2. The number fits after a month that ends with
  // record 2, so only the hash comparison can find the gap.
  const auto nextMonth = chain(3, 2, AccessLogRecord::hashOf(lines[0]));

  struct Case {
    const char* meaning;
    std::vector<std::pair<std::string, Bytes>> contents;
    Problem problem;
    std::uint64_t records;
    std::string summary;
  };
  const std::string m = "access-2025-03.log";
  // When number and link are both off, the number is what gets reported: with record 4 deleted,
  // record 5 follows record 3 and fits neither way, yet `sequence` is expected. Line numbers start
  // again at 1 in each file, while the due record number runs on across files. It is empty for a
  // garbage first line, where no record has set a count yet, and for a cut-off last line.
  const std::vector<Case> cases = {
      {"record 4 deleted",
       {{m, join({lines[0], lines[1], lines[2], lines[4]})}},
       {m, 4, Break::sequence, 4},
       3,
       "The chain is broken at access-2025-03.log, line 4: the record number is not 4: records "
       "are missing or were moved. 3 records before it are in order."},
      {"records reordered",
       {{m, join({lines[0], lines[2], lines[1]})}},
       {m, 2, Break::sequence, 2},
       1,
       "The chain is broken at access-2025-03.log, line 2: the record number is not 2: records "
       "are missing or were moved. 1 records before it are in order."},
      {"a character of record 2 changed",
       {{m, join(changedEvent)}},
       {m, 3, Break::chain, 3},
       2,
       "The chain is broken at access-2025-03.log, line 3: the record does not fit the line "
       "before it: one of the two was changed. 2 records before it are in order."},
      {"a field added by hand with a space",
       {{m, join(spaced)}},
       {m, 3, Break::malformed, 3},
       2,
       "The chain is broken at access-2025-03.log, line 3: this line is not a line the log "
       "writes (it was changed or cut off). 2 records before it are in order."},
      {"garbage first line",
       {{m, join({"garbage", lines[0]})}},
       {m, 1, Break::malformed, std::nullopt},
       0,
       "The chain is broken at access-2025-03.log, line 1: this line is not a line the log "
       "writes (it was changed or cut off). 0 records before it are in order."},
      {"an empty line",
       {{m, join({lines[0], "", lines[1]})}},
       {m, 2, Break::malformed, 2},
       1,
       "The chain is broken at access-2025-03.log, line 2: this line is not a line the log "
       "writes (it was changed or cut off). 1 records before it are in order."},
      {"last line without line end",
       {{m, join({lines[0], lines[1], lines[2]}, false)}},
       {m, 3, Break::unterminated, std::nullopt},
       2,
       "The chain is broken at access-2025-03.log, line 3: the last line is cut off. 2 records "
       "before it are in order."},
      {"a torn line closed by a line feed",
       {{m, join({lines[0], lines[1], lines[2].substr(0, 20), lines[3]})}},
       {m, 3, Break::malformed, 3},
       2,
       "The chain is broken at access-2025-03.log, line 3: this line is not a line the log "
       "writes (it was changed or cut off). 2 records before it are in order."},
      {"record 1 without the genesis hash",
       {{m, join({badGenesis.line()})}},
       {m, 1, Break::chain, 1},
       0,
       "The chain is broken at access-2025-03.log, line 1: the record does not fit the line "
       "before it: one of the two was changed. 0 records before it are in order."},
      {"the next month does not continue the last",
       {{m, join({lines[0], lines[1]})}, {"access-2025-04.log", join(nextMonth)}},
       {"access-2025-04.log", 1, Break::chain, 3},
       2,
       "The chain is broken at access-2025-04.log, line 1: the record does not fit the line "
       "before it: one of the two was changed. 2 records before it are in order."},
      {"a month file deleted",
       {{m, join({lines[0]})}, {"access-2025-05.log", join({lines[3], lines[4]})}},
       {"access-2025-05.log", 1, Break::sequence, 2},
       1,
       "The chain is broken at access-2025-05.log, line 1: the record number is not 2: records "
       "are missing or were moved. 1 records before it are in order."},
      {"month files in the wrong order",
       {{"access-2025-04.log", join({lines[2], lines[3]})}, {m, join({lines[0], lines[1]})}},
       {m, 1, Break::sequence, 5},
       2,
       "The chain is broken at access-2025-03.log, line 1: the record number is not 5: records "
       "are missing or were moved. 2 records before it are in order."},
  };
  for (const auto& c : cases) {
    const auto result = AccessLogVerifier::verifyContents(c.contents);
    // Has to be an ASSERT: the next line dereferences the optional, which must not happen when it
    // is empty.
    ASSERT_TRUE(result.problem) << c.meaning;
    EXPECT_EQ(*result.problem, c.problem) << c.meaning;
    EXPECT_EQ(result.records, c.records) << c.meaning;
    EXPECT_EQ(result.summary(), c.summary) << c.meaning;
  }
}

TEST(AccessLogVerifierTest, SequenceSummaryWithoutAnExpectedNumber) {
  // Filled in by hand to reach the wording for a missing expected number; the sequence breaks in
  // the table above all carry one. `records` keeps its default, hence the 0 in the text.
  AccessLogVerifier::Result result;
  result.problem = Problem{"access-2025-03.log", 2, Break::sequence, std::nullopt};
  EXPECT_EQ(result.summary(),
            "The chain is broken at access-2025-03.log, line 2: the record number is not the "
            "next one: records are missing or were moved. 0 records before it are in order.");
}

TEST(AccessLogVerifierTest, CheckingStopsAtTheFirstProblem) {
  const auto lines = chain(1, 3);
  const auto result = AccessLogVerifier::verifyContents(
      {{"access-2025-03.log", join({lines[0], "bad"})}, {"access-2025-04.log", join(lines)}});
  // The file with the bad line is counted, the one after it is not. The good record before the bad
  // line still counts.
  EXPECT_EQ(result.files, 1u);
  EXPECT_EQ(result.records, 1u);
}

class AccessLogVerifierFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    folder_ = fs::temp_directory_path() /
              ("qs-verifier-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached `TearDown`, and process ids come round again, so
    // leftovers are cleared before the folder is made.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write(const std::string& name, const Bytes& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // verifier sees the whole file. Binary mode keeps line feeds as they are.
    std::ofstream(folder_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }

  fs::path folder_;
};

TEST_F(AccessLogVerifierFolderTest, TakesMonthFilesInMonthOrderAndIgnoresOthers) {
  const auto lines = chain(1, 4);
  // Written with the later month first, and with a change of year between the two. Reading April
  // 2025 first would give records 3, 4, 1, 2 and a sequence break.
  write("access-2025-04.log", join({lines[2], lines[3]}));
  write("access-2024-12.log", join({lines[0], lines[1]}));
  // This file and the next two hold lines that are not records, so reading one of them as a month
  // file would break the chain. The month `4` without its leading zero is enough to disqualify a
  // name.
  write("head", join({"4 abc def"}));
  write("access-2025-4.log", join({"not a month file"}));
  write("notes.txt", join({"x"}));
  const auto result = AccessLogVerifier::verifyDirectory(folder_);
  EXPECT_TRUE(result.isIntact()) << result.summary();
  EXPECT_EQ(result.files, 2u);
  EXPECT_EQ(result.records, 4u);
}

TEST_F(AccessLogVerifierFolderTest, UnreadableMonthFile) {
  const auto lines = chain(1, 2);
  write("access-2025-03.log", join(lines));
  // A folder under a month file's name cannot be read as a file, even by root (for whom a
  // mode of 0000 would not stop the read).
  fs::create_directory(folder_ / "access-2025-04.log");
  const auto result = AccessLogVerifier::verifyDirectory(folder_);
  ASSERT_TRUE(result.problem);
  EXPECT_EQ(*result.problem, (Problem{"access-2025-04.log", 0, Break::unreadable, std::nullopt}));
  EXPECT_EQ(result.files, 1u);
  EXPECT_EQ(result.records, 2u);
  EXPECT_EQ(result.summary(),
            "The chain is broken at access-2025-04.log, line 0: the file could not be read. 2 "
            "records before it are in order.");
}

TEST_F(AccessLogVerifierFolderTest, FileWithoutReadPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
  write("access-2025-03.log", join(chain(1, 1)));
  // Removing a file needs rights on its folder, not on the file, so `TearDown` can still delete
  // it.
  fs::permissions(folder_ / "access-2025-03.log", fs::perms::none);
  const auto result = AccessLogVerifier::verifyDirectory(folder_);
  ASSERT_TRUE(result.problem);
  EXPECT_EQ(result.problem->kind, Break::unreadable);
}

// A missing folder counts as a log with no records yet, not as an unreadable one.
TEST_F(AccessLogVerifierFolderTest, FolderThatDoesNotExistIsEmpty) {
  const auto result = AccessLogVerifier::verifyDirectory(folder_ / "missing");
  EXPECT_TRUE(result.isIntact());
  EXPECT_EQ(result.summary(), "The log is empty.");
}

}  // namespace
}  // namespace qs
