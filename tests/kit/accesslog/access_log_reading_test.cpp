/*
 * Checks that an access log kept as one file per month reads back correctly: newest entries first,
 * the hash chain verified, and the month files exported into a dated folder. Each test gets its
 * own temporary folder, fills it with crafted month files or with records passed to the log, and
 * opens a log there with a fixed clock. Crafted records share one running hash, so a test has to
 * build them in chain order, oldest month first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/accesslog/access_log.h"
#include "kit/accesslog/access_log_verifier.h"
#include "kit/base/asio_executor.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Entry = AccessLog::Entry;

constexpr std::int64_t march14 = 1741944413589;  // 2025-03-14T09:26:53.589Z
// The same instant as march14, so the two change together. Hyphens replace the colons and the
// milliseconds are dropped, so two exports within one second want the same folder name.
const std::string exportName = "Quillspan access log 2025-03-14T09-26-53";

Entry recordEntry(const AccessLogRecord& record) { return Entry{record}; }
Entry unreadableEntry(const std::string& file, std::uint64_t line) {
  return Entry{Entry::Unreadable{file, line}};
}

class AccessLogReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side apart; the removal clears
    // what a crashed run with the same name left.
    root_ = fs::temp_directory_path() /
            ("qs-access-reading-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The log folder is only named here, not created, so tests can open a log whose folder is
    // still missing.
    folder_ = root_ / "AccessLog";
    fs::create_directories(root_ / "export");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A test that wants to close the queue passes its own and keeps a handle to it; otherwise the
  // log gets a fresh executor.
  std::shared_ptr<AccessLog> open(std::shared_ptr<Executor> queue = nullptr) {
    return AccessLog::create(
        folder_, std::nullopt, 12,
        [] { return system_clock::time_point(std::chrono::milliseconds(march14)); },
        queue ? queue : pool_.makeExecutor());
  }

  // Records `count` chained records numbered from `firstSeq` in the month file of `monthText`
  // (written as a crafted file, the way a log of earlier runs lies on disk).
  std::vector<AccessLogRecord> records(const std::string& monthText, std::uint64_t firstSeq,
                                       int count) {
    // The chain runs on from call to call through previous_: after records("2025-03", 1, 150), the
    // first record of records("2025-04", 151, 100) carries the hash of record 150. The caller has
    // to pass a firstSeq that follows on, since nothing here checks it.
    std::vector<AccessLogRecord> made;
    for (int i = 0; i < count; ++i) {
      made.emplace_back(firstSeq + i, monthText + "-01T00:00:00.000Z", "test.record",
                        AccessLogFields{{"n", i}}, previous_);
      previous_ = made.back().hash();
    }
    return made;
  }
  // The last record gets a line feed too, because a last line without one stands for a torn write.
  static std::string text(const std::vector<AccessLogRecord>& records) {
    std::string lines;
    for (const auto& record : records) lines += record.line() + "\n";
    return lines;
  }
  fs::path file(const std::string& monthText) const {
    return folder_ / ("access-" + monthText + ".log");
  }
  static void write(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends. An
    // existing file is replaced.
    std::ofstream(path, std::ios::binary) << contents;
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> names(const fs::path& directory) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path root_;
  fs::path folder_;
  // Hash that the next crafted record names as its predecessor. gtest builds a new fixture for
  // each test, so each chain starts at genesis.
  std::string previous_{AccessLogRecord::genesis};
  ExecutorPool pool_{2};
};

// ---- Newest entries ----

TEST_F(AccessLogReadingTest, NewestFirstAcrossMonthFiles) {
  const auto march = records("2025-03", 1, 150);
  const auto april = records("2025-04", 151, 100);
  write(file("2025-03"), text(march));
  write(file("2025-04"), text(april));
  auto log = open();

  // All 100 April records and the newest 100 of March: march[149] down to march[50], whose
  // sequence number is 51.
  const auto entries = log->recent(200);
  ASSERT_EQ(entries.size(), 200u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(entries[i], recordEntry(april[99 - i])) << i;
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(entries[100 + i], recordEntry(march[149 - i])) << i;
  }
  EXPECT_EQ(entries.back().record()->seq, 51u);

  const auto everything = log->recent(1000);
  ASSERT_EQ(everything.size(), 250u);
  EXPECT_EQ(everything.back(), recordEntry(march.front()));

  // The limit falls exactly on the border between two files, where an off-by-one would lose
  // April's first record or let a March one in.
  const auto exactlyApril = log->recent(100);
  ASSERT_EQ(exactlyApril.size(), 100u);
  EXPECT_EQ(exactlyApril.back(), recordEntry(april.front()));

  EXPECT_TRUE(log->recent(0).empty());
}

TEST_F(AccessLogReadingTest, LinesThatDoNotReadAreListedInTheirPlace) {
  // The spaced line below swaps the first 8 characters, {"seq":3, for the same text with a space,
  // which fits only while the sequence number has one digit.
  const auto made = records("2025-03", 1, 4);
  const std::string bad = "\xff\xfe not a line";
  // Line 3 garbled, line 4 empty, line 5 a record with a space after a colon, line 6 invalid
  // UTF-8, line 7 a record, line 8 torn by a crash (no line end).
  const std::string spaced = "{\"seq\": 3" + made[2].line().substr(8);
  const std::string torn = made[3].line().substr(0, 40);
  write(file("2025-03"), made[0].line() + "\n" + made[1].line() + "\n" + "garbage\n" + "\n" +
                             spaced + "\n" + bad + "\n" + made[3].line() + "\n" + torn);
  auto log = open();

  const std::string name = "access-2025-03.log";
  // Eight lines give eight entries: an unreadable line, even an empty one, keeps its place and its
  // line number, counted from 1.
  const std::vector<Entry> expected{
      unreadableEntry(name, 8), recordEntry(made[3]),    unreadableEntry(name, 6),
      unreadableEntry(name, 5), unreadableEntry(name, 4), unreadableEntry(name, 3),
      recordEntry(made[1]),     recordEntry(made[0]),
  };
  EXPECT_EQ(log->recent(200), expected);
  EXPECT_EQ(log->recent(3), std::vector<Entry>(expected.begin(), expected.begin() + 3));
}

TEST_F(AccessLogReadingTest, OnlyReadableMonthFilesCount) {
  const auto january = records("2025-01", 1, 2);
  const auto march = records("2025-03", 3, 1);
  write(file("2025-01"), text(january));
  // A folder in place of February's file cannot be read and is skipped.
  fs::create_directories(file("2025-02"));
  write(file("2025-03"), text(march));
  // Not month files: never listed.
  write(folder_ / "head", "3 abc def\n");
  write(folder_ / "access-1999-12.log", text(records("1999-12", 9, 1)));
  write(folder_ / "notes.txt", "garbage\n");
  auto log = open();

  EXPECT_EQ(log->recent(10), (std::vector<Entry>{recordEntry(march[0]), recordEntry(january[1]),
                                                 recordEntry(january[0])}));
}

TEST_F(AccessLogReadingTest, NoMonthFilesGiveNoEntries) {
  auto log = open();
  EXPECT_TRUE(log->recent(200).empty()) << "missing folder";
  fs::create_directories(folder_);
  // A file of zero bytes holds no line at all, so it must not give an unreadable entry as an empty
  // line does.
  write(file("2025-03"), "");
  EXPECT_TRUE(log->recent(200).empty()) << "empty month file";
}

TEST_F(AccessLogReadingTest, ReadingSeesEveryRecordQueuedBeforeIt) {
  auto log = open();
  for (int i = 1; i <= 3; ++i) log->log("test.record", {{"n", i}});
  // Nothing waits for the writes between log() and recent(), so the read itself has to come after
  // the three queued records.
  const auto entries = log->recent(10);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].record()->fields.at("n"), AccessLogValue(3));
  EXPECT_EQ(entries[2].record()->seq, 1u);

  log->log("test.record", {{"n", 4}});
  const auto result = log->verify();
  EXPECT_TRUE(result.isIntact()) << result.summary();
  EXPECT_EQ(result.records, 4u);
  EXPECT_EQ(result.lastSeq, 4u);
}

TEST_F(AccessLogReadingTest, VerifyReportsABreakInTheStoresFolder) {
  auto made = records("2025-03", 1, 5);
  made.erase(made.begin() + 3);
  write(file("2025-03"), text(made));
  auto log = open();
  const auto result = log->verify();
  ASSERT_TRUE(result.problem);
  EXPECT_EQ(result.problem->kind, AccessLogVerifier::Break::sequence);
  EXPECT_EQ(result.problem->line, 4u);
}

TEST_F(AccessLogReadingTest, ReadingOnAClosedQueueStillReadsWithoutWaiting) {
  const auto made = records("2025-03", 1, 2);
  write(file("2025-03"), text(made));
  auto queue = pool_.makeExecutor();
  auto log = open(queue);
  // A read that waited for work posted to the closed queue could hang, so recent(), verify() and
  // exportTo() have to finish without it.
  queue->close();
  EXPECT_EQ(log->recent(10), (std::vector<Entry>{recordEntry(made[1]), recordEntry(made[0])}));
  EXPECT_EQ(log->verify().records, 2u);
  const auto exported = log->exportTo(root_ / "export");
  ASSERT_TRUE(exported.folder) << exported.error.message();
  EXPECT_EQ(contents(*exported.folder / "access-2025-03.log"), text(made));
}

// ---- Export ----

TEST_F(AccessLogReadingTest, ExportCopiesEveryMonthFileIntoADatedFolder) {
  // Separate statements put March before April in the chain, which the verification of the copy
  // relies on.
  const std::string march = text(records("2025-03", 1, 3));
  const std::string april = text(records("2025-04", 4, 2));
  write(file("2025-03"), march);
  write(file("2025-04"), april);
  write(folder_ / "head", "5 x y\n");
  write(folder_ / "notes.txt", "not a month file\n");
  auto log = open();

  const auto result = log->exportTo(root_ / "export");
  ASSERT_TRUE(result.folder) << result.error.message();
  EXPECT_EQ(*result.folder, root_ / "export" / exportName);
  EXPECT_EQ(names(*result.folder),
            (std::vector<std::string>{"access-2025-03.log", "access-2025-04.log"}));
  EXPECT_EQ(contents(*result.folder / "access-2025-03.log"), march);
  EXPECT_EQ(contents(*result.folder / "access-2025-04.log"), april);
  struct stat info {};
  ASSERT_EQ(::stat((*result.folder / "access-2025-03.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto copy = AccessLogVerifier::verifyDirectory(*result.folder);
  EXPECT_TRUE(copy.isIntact()) << copy.summary();
  EXPECT_EQ(copy.records, 5u);
}

TEST_F(AccessLogReadingTest, ExportOfAnEmptyLogIsAnEmptyDatedFolder) {
  auto log = open();
  const auto result = log->exportTo(root_ / "export");
  ASSERT_TRUE(result.folder) << result.error.message();
  EXPECT_TRUE(fs::is_directory(*result.folder));
  EXPECT_TRUE(names(*result.folder).empty());
}

TEST_F(AccessLogReadingTest, ExportIncludesRecordsQueuedBeforeIt) {
  auto log = open();
  log->log("test.record", {});
  const auto result = log->exportTo(root_ / "export");
  ASSERT_TRUE(result.folder);
  EXPECT_EQ(AccessLogVerifier::verifyDirectory(*result.folder).records, 1u);
}

TEST_F(AccessLogReadingTest, ExportNeverReusesOrFollowsAnExistingFolder) {
  write(file("2025-03"), text(records("2025-03", 1, 1)));
  auto log = open();

  ASSERT_TRUE(log->exportTo(root_ / "export").folder);
  const std::string first = contents(root_ / "export" / exportName / "access-2025-03.log");
  // The source changes between the exports, so a second run that overwrote the first copy would
  // show in the comparison below.
  write(file("2025-03"), text(records("2025-03", 2, 1)));
  const auto again = log->exportTo(root_ / "export");
  EXPECT_FALSE(again.folder) << "an export in the same second";
  EXPECT_EQ(again.error, std::errc::file_exists);
  EXPECT_EQ(contents(root_ / "export" / exportName / "access-2025-03.log"), first);

  // A symbolic link with the folder's name, pointing elsewhere, is not exported into.
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(root_ / "export2");
  // The link leads to a real, empty folder, so an export that followed it would succeed and leave
  // files there.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "export2" / exportName);
  const auto planted = log->exportTo(root_ / "export2");
  EXPECT_EQ(planted.error, std::errc::file_exists);
  EXPECT_TRUE(names(root_ / "elsewhere").empty());
}

TEST_F(AccessLogReadingTest, ExportIntoAMissingFolderFails) {
  auto log = open();
  const auto result = log->exportTo(root_ / "missing" / "deeper");
  EXPECT_FALSE(result.folder);
  EXPECT_EQ(result.error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(AccessLogReadingTest, ExportStopsAtTheFirstCopyThatFails) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& february)> plant;
    std::errc error;
  };
  // On Linux, opening a symbolic link with O_NOFOLLOW fails with the first of these errors, and
  // reading a directory with the second.
  const std::vector<Case> cases{
      {"a month file that is a symbolic link is not followed",
       [&](const fs::path& february) {
         write(root_ / "secret.txt", "not part of the log\n");
         fs::create_symlink(root_ / "secret.txt", february);
       },
       std::errc::too_many_symbolic_link_levels},
      {"a month file that cannot be read",
       [](const fs::path& february) { fs::create_directories(february); },
       std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is fixed, so the dated folder left by the first case would make the second fail
    // with file_exists instead.
    fs::remove_all(folder_);
    fs::remove_all(root_ / "export");
    fs::create_directories(root_ / "export");
    // January comes before the broken February and March after it, so the result shows both that
    // the earlier copy was made and that copying stopped.
    const std::string january = text(records("2025-01", 1, 2));
    write(file("2025-01"), january);
    c.plant(file("2025-02"));
    write(file("2025-03"), text(records("2025-03", 3, 1)));
    auto log = open();

    const auto result = log->exportTo(root_ / "export");
    EXPECT_FALSE(result.folder);
    EXPECT_EQ(result.error, c.error) << result.error.message();
    // The copies made before the failure stay; nothing is left of the failed one or after it.
    EXPECT_EQ(names(root_ / "export" / exportName), std::vector<std::string>{"access-2025-01.log"});
    EXPECT_EQ(contents(root_ / "export" / exportName / "access-2025-01.log"), january);
  }
}

}  // namespace
}  // namespace qs
