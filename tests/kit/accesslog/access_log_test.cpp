/*
 * These tests drive the access log store through its public interface and judge it by what it
 * leaves on disk: month files of chained JSON lines, and a head note that names the last record
 * under a MAC. A shared fixture supplies a temporary folder, a fixed key, a settable clock and a
 * manual executor, so a test records something, calls run(), and then reads the files, the status
 * or the verifier's result. Restart cases first build a log with one store, alter the files, and
 * open a second store on the same folder. The later thread tests swap the manual executor for a
 * real pool, where flush() takes the place of run(). Retention tests put the clock and month file
 * names against the cutoff month.
 */
#include "kit/accesslog/access_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/accesslog/access_log_verifier.h"
#include "kit/base/asio_executor.h"
#include "kit/base/hex.h"
#include "kit/crypto/hmac.h"
#include "tests/support/manual_executor.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// The value of prev in the very first record, which has no line before it to hash. It has 64
// digits so that it is as long as a real hash in hex.
const std::string zeros(64, '0');

// The view only borrows the bytes, so the string must outlive it. Callers pass named strings
// rather than temporaries they would need later.
ByteView viewOf(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// 2025-03-14T09:26:53.589Z and friends, in milliseconds since 1970.
constexpr std::int64_t march14 = 1741944413589;
// Midnight of 31 March plus 12 hours. It is earlier than april2 and in another month, which lets
// tests turn the clock back across a month boundary.
constexpr std::int64_t march31 = 1743379200000 + 12 * 3600 * 1000;  // 2025-03-31T12:00
constexpr std::int64_t april2 = 1743552000000;                      // 2025-04-02T00:00
constexpr std::int64_t jan2025 = 1736899200000;                     // 2025-01-15T00:00
constexpr std::int64_t feb2025 = 1739577600000;                     // 2025-02-15T00:00
constexpr std::int64_t year1970 = 86'400'000;                       // 1970-01-02T00:00

// Members are public so that the cases' change functions can use them.
class AccessLogTest : public ::testing::Test {
 public:
  // The process id and the test name together keep test processes that run side by side out of
  // each other's folders. The first remove_all clears what an aborted run with the same id may
  // have left. The folder itself is not created here, because several tests check that the store
  // creates it.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qs-accesslog-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    folder_ = root_ / "data" / "Quillspan Host" / "AccessLog";
    key_ = SecretBytes(32);
    // The key is the bytes 0 to 31, the same on each run, so expectedHead() can compute the very
    // MAC the store should have written.
    for (std::size_t i = 0; i < key_.size(); ++i) key_.data()[i] = static_cast<std::uint8_t>(i);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The lambda holds its own copy of the key, so a marker stays usable independently of the
  // fixture's key_. It returns an optional because a key may be unavailable, which
  // MarkerWithoutAKey uses.
  AccessLog::Marker marker() const {
    return AccessLog::Marker{[key = key_] { return std::optional<SecretBytes>(key); }};
  }
  // The clock reads now_ on each call, so a test can move time under a store that is already open.
  // It captures the fixture, so a store must not ask for the time after the fixture is gone.
  AccessLog::Clock clock() {
    return [this] { return system_clock::time_point(std::chrono::milliseconds(now_.load())); };
  }

  // A store on the manual executor: nothing is written until run() is called.
  std::shared_ptr<AccessLog> open(int retention = 12, bool withMarker = true) {
    return AccessLog::create(folder_, withMarker ? std::optional(marker()) : std::nullopt,
                             retention, clock(), executor_);
  }
  void run() { executor_->runReady(); }

  // The same name pattern the store uses. The tests rely on it both to find what was written and
  // to plant files of their own.
  fs::path file(const std::string& monthText) const {
    return folder_ / ("access-" + monthText + ".log");
  }
  // Binary mode keeps the bytes as they are, which matters for hashes and torn lines. A file that
  // does not exist gives an empty string instead of an error, so a test that needs the file must
  // check more than this.
  std::string contents(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A last piece without a newline counts as a line, while a closing newline adds no empty one:
  // "a\nb" and "a\nb\n" both give two lines. Empty lines in between are kept, so an index here is
  // the verifier's line number minus one.
  std::vector<std::string> lines(const fs::path& path) const {
    std::vector<std::string> out;
    std::stringstream text(contents(path));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }
  // A line that does not parse fails the test but is left out of the result, so the remaining
  // records are still compared. Use lines() where torn or garbage lines are expected.
  std::vector<AccessLogRecord> records(const fs::path& path) const {
    std::vector<AccessLogRecord> out;
    for (const auto& line : lines(path)) {
      auto record = AccessLogRecord::fromLine(line);
      EXPECT_TRUE(record) << line;
      if (record) out.push_back(*record);
    }
    return out;
  }
  // Replaces the whole file. To append, callers pass the old contents plus the new text.
  void writeFile(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The head note as this test computes it, with the label spelled out: the label must never
  // change, or every note written before becomes invalid.
  std::string expectedHead(std::uint64_t seq, const std::string& hash) const {
    // The MAC covers label, number and hash joined by bars, so for record 3 the input is the
    // label, then "|3|" and the 64 hex digits. Changing the number or the hash in the note
    // therefore invalidates it.
    const std::string input = "quillspan.accesslog.head.v1|" + std::to_string(seq) + "|" + hash;
    const auto mac = hmacSha256(key_, ByteView(reinterpret_cast<const std::uint8_t*>(input.data()),
                                               input.size()));
    // The note is one line of three parts separated by single spaces: number, record hash, MAC in
    // hex. The cases that damage the note cut and change it by this layout.
    return std::to_string(seq) + " " + hash + " " + hexDigits(*mac) + "\n";
  }
  static unsigned modeOf(const fs::path& path) {
    // lstat looks at a symbolic link itself, not at its target. The mask drops the file type and
    // keeps the permission bits with setuid, setgid and sticky. If the call fails, the zeroed
    // struct gives mode 0, which matches none of the expected modes.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  // Writes records 1..count into the current month through a store, then drops it.
  void prepareLog(int count) {
    // The store is released when this returns, so the next open() has to learn the end of the log
    // from the files, as after a restart. The records land in the month of now_, which is 2025-03
    // unless a test changed it.
    auto log = open();
    for (int i = 1; i <= count; ++i) log->log("test.record", {{"n", i}});
    run();
  }

  fs::path root_;
  fs::path folder_;
  SecretBytes key_;
  // Atomic because on the pool the store may read the clock from another thread than the test's.
  std::atomic<std::int64_t> now_{march14};
  // Shared by the stores a test opens one after another, so a single run() carries out whatever
  // any of them has queued.
  std::shared_ptr<ManualExecutor> executor_ = std::make_shared<ManualExecutor>();
};

// The full first-use picture: record 1 with the zero prev, folders that only the owner can enter,
// files that only the owner can read, and a head note for record 1.
TEST_F(AccessLogTest, FirstRecordInAnEmptyFolder) {
  auto log = open();
  log->log("host.start", {{"version", "1.0"}});
  EXPECT_FALSE(fs::exists(folder_)) << "nothing is touched before the queue runs";
  run();

  const auto written = records(file("2025-03"));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], AccessLogRecord(1, "2025-03-14T09:26:53.589Z", "host.start",
                                        {{"version", "1.0"}}, zeros));
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(root_ / "data" / "Quillspan Host"), 0700u);
  EXPECT_EQ(modeOf(file("2025-03")), 0600u);
  EXPECT_EQ(modeOf(folder_ / "head"), 0600u);
  EXPECT_EQ(contents(folder_ / "head"), expectedHead(1, written[0].hash()));
  EXPECT_FALSE(log->status().hasProblem());
}

// Three records at three clock settings: March, April, then back to March. The third keeps its
// true time of 31 March but is stored in the April file, because going back would put record 3 in
// a file that sorts before record 2 and break the order in which the chain is read.
TEST_F(AccessLogTest, ChainAndHeadNoteRunAcrossMonths) {
  auto log = open();
  log->log("a.one", {});
  run();
  now_ = april2;
  log->log("a.two", {});
  run();
  // Clock set back: the record still goes into the newer file.
  now_ = march31;
  log->log("a.three", {});
  run();

  const auto march = records(file("2025-03"));
  const auto april = records(file("2025-04"));
  ASSERT_EQ(march.size(), 1u);
  ASSERT_EQ(april.size(), 2u);
  EXPECT_EQ(april[0].seq, 2u);
  EXPECT_EQ(april[0].prev, march[0].hash());
  EXPECT_EQ(april[1].seq, 3u);
  EXPECT_EQ(april[1].time, "2025-03-31T12:00:00.000Z");
  EXPECT_EQ(april[1].prev, april[0].hash());
  EXPECT_EQ(contents(folder_ / "head"), expectedHead(3, april[1].hash()));
  const auto verified = AccessLogVerifier::verifyDirectory(folder_);
  EXPECT_TRUE(verified.isIntact()) << verified.summary();
  EXPECT_EQ(verified.records, 3u);
  EXPECT_EQ(verified.files, 2u);
}

// The same rule as with a running store, but here the new store has only the files to tell it that
// April was already begun. March must stay at its two lines, and "y" becomes the second line of
// April.
TEST_F(AccessLogTest, AFileOfAnEarlierMonthIsNotUsedAfterRestart) {
  prepareLog(2);
  now_ = april2;
  { auto log = open(); log->log("x", {}); run(); }
  now_ = march31;
  auto log = open();
  log->log("y", {});
  run();
  EXPECT_EQ(lines(file("2025-03")).size(), 2u);
  ASSERT_EQ(records(file("2025-04")).size(), 2u);
  EXPECT_EQ(records(file("2025-04"))[1].event, "y");
  EXPECT_FALSE(log->status().hasProblem());
}

// Of the four fields only "by" may appear. "seq" would otherwise repeat a key the line already
// has. The expected text is compared byte for byte, which also fixes the order of the keys: seq,
// time, event, the fields, then prev.
TEST_F(AccessLogTest, InvalidFieldNamesDoNotReachTheLine) {
  auto log = open();
  log->log("device.forgotten", {{"Device", "x"}, {"seq", 5}, {"key_id", "k"}, {"by", "local-user"}});
  run();
  const auto line = lines(file("2025-03")).at(0);
  EXPECT_EQ(line, R"({"seq":1,"time":"2025-03-14T09:26:53.589Z","event":"device.forgotten",)"
                  R"("by":"local-user","prev":")" + zeros + R"("})");
}

// With three records and a matching note, the new store goes on with number 4, chained to record
// 3, and its status equals a fresh one in each field.
TEST_F(AccessLogTest, RestartWithAnIntactLogContinues) {
  prepareLog(3);
  auto log = open();
  log->log("after", {});
  run();
  const auto all = records(file("2025-03"));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].seq, 4u);
  EXPECT_EQ(all[3].prev, all[2].hash());
  EXPECT_FALSE(log->status().hasProblem());
  EXPECT_EQ(log->status(), AccessLog::Status{});
}

// What the next start finds, and what it reports.
TEST_F(AccessLogTest, HeadNoteChecksAtRestart) {
  // One way to alter a finished log and what the next start must make of it. problem is the exact
  // reason text, or nothing if the start must stay silent. nextSeq is the number of the first
  // record written after the restart, be it "integrity.failed" or "after".
  struct Case {
    const char* meaning;
    int records;
    std::function<void(AccessLogTest&)> change;
    std::optional<std::string> problem;
    std::uint64_t nextSeq;
  };
  const auto dropLastLines = [](int count) {
    return [count](AccessLogTest& t) {
      auto all = t.lines(t.file("2025-03"));
      all.resize(all.size() - count);
      std::string text;
      for (const auto& line : all) text += line + "\n";
      t.writeFile(t.file("2025-03"), text);
    };
  };
  const std::vector<Case> cases = {
      {"intact", 3, [](AccessLogTest&) {}, std::nullopt, 4},
      {"stopped between the line and the note",
       3,
       [](AccessLogTest& t) {
         // The line is written before the note, so a stop between the two leaves the note one
         // record behind. That is accepted because record 3 carries the hash of record 2, the
         // record the note names.
         const auto all = t.records(t.file("2025-03"));
         t.writeFile(t.folder_ / "head", t.expectedHead(2, all[1].hash()));
       },
       std::nullopt, 4},
      {"last three lines deleted", 10, dropLastLines(3),
       "records 8 to 10 are missing at the end of the log", 11},
      {"note deleted", 3, [](AccessLogTest& t) { fs::remove(t.folder_ / "head"); },
       "the note of the last record is missing", 4},
      {"MAC changed",
       3,
       [](AccessLogTest& t) {
         // The last character of the note is a newline, so the last hex digit of the MAC is at
         // size - 2. Switching it between '0' and '1' guarantees a real change whatever the digit
         // was.
         auto head = t.contents(t.folder_ / "head");
         head[head.size() - 2] = head[head.size() - 2] == '0' ? '1' : '0';
         t.writeFile(t.folder_ / "head", head);
       },
       "the note of the last record is not valid", 4},
      {"note of two parts",
       3,
       [](AccessLogTest& t) {
         // Cutting at the last space removes the MAC and leaves number and hash. Such a note is
         // present but invalid, unlike bytes that are not text, which count as no note.
         const auto head = t.contents(t.folder_ / "head");
         t.writeFile(t.folder_ / "head", head.substr(0, head.rfind(' ')) + "\n");
       },
       "the note of the last record is not valid", 4},
      {"note not text",
       3,
       [](AccessLogTest& t) { t.writeFile(t.folder_ / "head", "\xff\xfe"); },
       "the note of the last record is missing", 4},
      {"note in upper-case hex",
       3,
       [](AccessLogTest& t) {
         // Number and spaces are unchanged by this; only the hex letters differ. The note must
         // match in exact spelling, not just in value.
         auto head = t.contents(t.folder_ / "head");
         for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.writeFile(t.folder_ / "head", head);
       },
       "the note of the last record is not valid", 4},
      {"extra white space around the note",
       3,
       [](AccessLogTest& t) {
         // White space before and after the note is tolerated, while the three parts inside still
         // have to be exact.
         t.writeFile(t.folder_ / "head", "  \n" + t.contents(t.folder_ / "head") + " \r\n");
       },
       std::nullopt, 4},
      {"last line replaced by a line of another log",
       3,
       [](AccessLogTest& t) {
         // The replacement keeps number, time and prev, so it still chains correctly to record 2.
         // Only the hash held in the note shows that record 3 is not the line this host wrote.
         auto all = t.lines(t.file("2025-03"));
         const auto last = *AccessLogRecord::fromLine(all[2]);
         all[2] = AccessLogRecord(3, last.time, "other", {}, last.prev).line();
         t.writeFile(t.file("2025-03"), all[0] + "\n" + all[1] + "\n" + all[2] + "\n");
       },
       "the end of the log is not what this host wrote last (record 3)", 4},
      {"a line was added after the note",
       3,
       [](AccessLogTest& t) {
         // The extra record is correctly numbered and chained, so the chain alone cannot show it.
         // A note may be behind by one record at most: it names 2 while the log ends at 4, so it
         // is refused, and the next free number is 5.
         const auto all = t.records(t.file("2025-03"));
         const AccessLogRecord extra(4, all[2].time, "added", {}, all[2].hash());
         t.writeFile(t.file("2025-03"), t.contents(t.file("2025-03")) + extra.line() + "\n");
         // The note now lags by one, but names record 2, not 3.
         t.writeFile(t.folder_ / "head", t.expectedHead(2, all[1].hash()));
       },
       "the end of the log is not what this host wrote last (record 2)", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meaning);
    // Each case starts from an empty root, because SetUp and TearDown run once for the whole test
    // and not once per case.
    fs::remove_all(root_);
    prepareLog(c.records);
    c.change(*this);

    std::vector<AccessLog::Status> reported;
    auto log = open();
    // The callback must be set before run(), since the check of the old log happens only when the
    // queue runs. It is expected once per problem, and not at all for an unharmed log.
    log->setOnStatusChange([&](const AccessLog::Status& status) { reported.push_back(status); });
    log->log("after", {});
    run();

    EXPECT_EQ(log->status().markerProblem, c.problem);
    const auto all = records(file("2025-03"));
    if (c.problem) {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].markerProblem, c.problem);
      ASSERT_GE(all.size(), 2u);
      // A problem is itself recorded just before the record that was waiting, so it is the last
      // line but one. With three old records, "integrity.failed" gets number 4 and "after" gets 5;
      // without a problem "after" gets 4.
      const auto& failed = all[all.size() - 2];
      EXPECT_EQ(failed.event, "integrity.failed");
      EXPECT_EQ(failed.seq, c.nextSeq);
      EXPECT_EQ(failed.fields,
                (AccessLogFields{{"store", "accessLog"}, {"reason", *c.problem}}));
      EXPECT_EQ(all.back().seq, c.nextSeq + 1);
    } else {
      EXPECT_TRUE(reported.empty());
      EXPECT_EQ(all.back().seq, c.nextSeq);
    }
    EXPECT_EQ(all.back().event, "after");
    // The note is rewritten for the newest record even after a problem, so it names the present
    // end of the log again.
    EXPECT_EQ(contents(folder_ / "head"), expectedHead(all.back().seq, all.back().hash()));
  }
}

// A missing note is a problem only if there are records it should have named. Two cases have none:
// no folder at all, and a month file that exists but is empty.
TEST_F(AccessLogTest, MissingNoteWithAnEmptyLogIsNoProblem) {
  auto log = open();
  log->log("first", {});
  run();
  EXPECT_FALSE(log->status().markerProblem);

  fs::remove_all(root_);
  fs::create_directories(folder_);
  writeFile(file("2025-02"), "");
  auto second = open();
  second->log("first", {});
  run();
  EXPECT_FALSE(second->status().markerProblem);
}

TEST_F(AccessLogTest, TornLastLineAtRestart) {
  prepareLog(3);
  // The start of a line for record 4, without its end and without a newline, as a crash in the
  // middle of a write would leave it.
  const std::string torn = R"({"seq":4,"time":"2025-03-14T09:26:53.589Z","eve)";
  writeFile(file("2025-03"), contents(file("2025-03")) + torn);

  auto log = open();
  log->log("after", {});
  run();

  // Six lines: records 1 to 3, the torn piece, then "integrity.failed" and "after". The torn piece
  // never became a record, so number 4 is still free, but the next line hashes it as its
  // predecessor, which ties it into the chain.
  const auto all = lines(file("2025-03"));
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3], torn) << "the torn line is closed, not removed";
  const auto failed = *AccessLogRecord::fromLine(all[4]);
  EXPECT_EQ(failed.event, "integrity.failed");
  EXPECT_EQ(failed.seq, 4u);
  EXPECT_EQ(failed.prev, AccessLogRecord::hashOf(torn));
  EXPECT_EQ(log->status().markerProblem,
            "the end of the log is not what this host wrote last (record 3)");
  EXPECT_EQ(AccessLogRecord::fromLine(all[5])->seq, 5u);

  const auto verified = AccessLogVerifier::verifyDirectory(folder_);
  ASSERT_TRUE(verified.problem);
  EXPECT_EQ(*verified.problem, (AccessLogVerifier::Problem{"access-2025-03.log", 4,
                                                           AccessLogVerifier::Break::malformed, 4}));
}

// A crash inside the first record of a month leaves the newest month file without a valid line.
// The last record then lies in an earlier month: numbering and the note check go on from it, and
// the next record chains to the newest file's last piece, exactly as a torn line within one month.
TEST_F(AccessLogTest, NewestMonthsWithoutAValidRecordAtRestart) {
  const std::string torn = R"({"seq":4,"time":"2025-04-02T00:00:00.000Z","eve)";
  const std::string tornProblem = "the end of the log is not what this host wrote last (record 3)";
  struct Case {
    const char* meaning;
    // Month and contents; no contents makes a month "file" that cannot be read (a folder).
    std::vector<std::pair<std::string, std::optional<std::string>>> newerMonths;
    std::string written;    // the month file the store goes on writing
    std::string lastPiece;  // that file's last piece before the restart
  };
  // In the last case the store skips the empty August file and continues July, the newest month
  // that holds any text. Its last piece is the torn line after two empty ones. June is a folder,
  // so finding the end must also get past a month that cannot be read.
  const std::vector<Case> cases = {
      {"torn record 4 alone in the next month", {{"2025-04", torn}}, "2025-04", torn},
      {"a garbage line alone in the next month", {{"2025-04", "garbage\n"}}, "2025-04", "garbage"},
      {"several newer months, none with a readable record",
       {{"2025-04", "garbage\n"},
        {"2025-05", ""},
        {"2025-06", std::nullopt},
        {"2025-07", "\n\n" + torn},
        {"2025-08", ""}},
       "2025-07",
       torn},
  };
  for (const auto& c : cases) {
    // Without a key there is no note to compare, so nothing is reported and "after" itself becomes
    // record 4. Numbering and chaining must be the same in both runs.
    for (const bool withKey : {true, false}) {
      SCOPED_TRACE(std::string(c.meaning) + (withKey ? ", with the key" : ", without a key"));
      fs::remove_all(root_);
      now_ = march14;
      prepareLog(3);
      for (const auto& [monthText, text] : c.newerMonths) {
        if (text) writeFile(file(monthText), *text);
        else fs::create_directories(file(monthText));
      }
      // Counted before the store runs, to tell old lines from new. For July the two empty lines
      // and the torn piece make 3, so the piece is at index 2 and the appended lines start at
      // index 3.
      const std::size_t linesBefore = lines(file(c.written)).size();

      now_ = april2;
      auto log = open(12, withKey);
      log->log("after", {});
      run();

      const auto all = lines(file(c.written));
      ASSERT_GT(all.size(), linesBefore);
      EXPECT_EQ(all[linesBefore - 1], c.lastPiece) << "the last piece stays where it was";
      const std::vector<std::string> appended(all.begin() + linesBefore, all.end());
      std::vector<AccessLogRecord> added;
      for (const auto& line : appended) {
        const auto record = AccessLogRecord::fromLine(line);
        ASSERT_TRUE(record) << line;
        added.push_back(*record);
      }
      ASSERT_EQ(added.size(), withKey ? 2u : 1u);
      EXPECT_EQ(added.front().seq, 4u) << "numbering goes on after record 3";
      EXPECT_EQ(added.front().prev, AccessLogRecord::hashOf(c.lastPiece));
      EXPECT_EQ(added.back().event, "after");
      if (withKey) {
        // Only the torn end is reported, never records 1 to 3 as missing.
        EXPECT_EQ(added.front().event, "integrity.failed");
        EXPECT_EQ(added.front().fields,
                  (AccessLogFields{{"store", "accessLog"}, {"reason", tornProblem}}));
        EXPECT_EQ(log->status().markerProblem, tornProblem);
        EXPECT_EQ(added.back().seq, 5u);
        EXPECT_EQ(added.back().prev, added.front().hash());
        EXPECT_EQ(contents(folder_ / "head"), expectedHead(5, added.back().hash()));
      } else {
        EXPECT_FALSE(log->status().hasProblem());
      }

      // The verifier breaks only at the first line that is no record, where record 4 was due...
      const auto verified = AccessLogVerifier::verifyDirectory(folder_);
      ASSERT_TRUE(verified.problem);
      EXPECT_EQ(*verified.problem,
                (AccessLogVerifier::Problem{"access-2025-04.log", 1,
                                            AccessLogVerifier::Break::malformed, 4}));
      // ...and past the broken piece the new records continue record 3's chain.
      AccessLogVerifier::State state;
      const std::string march = contents(file("2025-03"));
      // Reading March first brings the state to the point after record 3, so it expects number 4
      // next.
      ASSERT_TRUE(AccessLogVerifier::check(viewOf(march), "access-2025-03.log", state));
      // The first new record holds the hash of the broken piece, not of record 3. Setting that
      // hash by hand steps over the piece, and the check can then follow the new lines alone.
      state.previousHash = AccessLogRecord::hashOf(c.lastPiece);
      std::string rest;
      for (const auto& line : appended) rest += line + "\n";
      EXPECT_TRUE(AccessLogVerifier::check(viewOf(rest), "access-" + c.written + ".log", state));
      EXPECT_EQ(state.result.lastSeq, added.back().seq);
    }
  }
}

// The link's target has no closing newline, so it looks like a torn line that needs one. Neither
// the repair nor the record may reach the target; the record counts as one failed write instead.
TEST_F(AccessLogTest, TornLineRepairDoesNotWriteThroughASymbolicLink) {
  const fs::path outside = root_ / "outside.txt";
  writeFile(outside, "not a log line");
  fs::create_directories(folder_);
  fs::create_symlink(outside, file("2025-03"));

  auto log = open();
  log->log("after", {});
  run();
  EXPECT_EQ(contents(outside), "not a log line");
  EXPECT_EQ(log->status().writeFailures, 1u);
}

// The last number is taken from the last line that parses, but the chain goes through the last
// non-empty line, whatever it holds. Here that gives number 4 with the hash of "garbage", without
// its newline.
TEST_F(AccessLogTest, EmptyAndGarbageLinesAreSkippedWhenFindingTheLastRecord) {
  prepareLog(3);
  writeFile(file("2025-03"), contents(file("2025-03")) + "\n\ngarbage\n");
  auto log = open();
  log->log("after", {});
  run();
  const auto all = lines(file("2025-03"));
  const auto last = AccessLogRecord::fromLine(all.back());
  ASSERT_TRUE(last);
  // Record 4 follows record 3, chained to the garbage line that ends the file.
  EXPECT_EQ(last->seq, 5u);
  EXPECT_EQ(AccessLogRecord::fromLine(all[all.size() - 2])->seq, 4u);
  EXPECT_EQ(AccessLogRecord::fromLine(all[all.size() - 2])->prev,
            AccessLogRecord::hashOf(std::string("garbage")));
}

TEST_F(AccessLogTest, GarbageLineInTheMiddleIsReportedByTheVerifier) {
  prepareLog(4);
  auto all = lines(file("2025-03"));
  all[1] = "garbage";
  writeFile(file("2025-03"), all[0] + "\n" + all[1] + "\n" + all[2] + "\n" + all[3] + "\n");
  auto log = open();
  log->log("after", {});
  run();
  EXPECT_FALSE(log->status().hasProblem()) << "the head still fits the end of the log";
  const auto verified = AccessLogVerifier::verifyDirectory(folder_);
  ASSERT_TRUE(verified.problem);
  EXPECT_EQ(*verified.problem, (AccessLogVerifier::Problem{"access-2025-03.log", 2,
                                                           AccessLogVerifier::Break::malformed, 2}));
}

// One record in each of four months gives numbers 1 to 4, one per file. Without February the
// verifier goes from record 1 to record 3 at the start of the March file, where 2 was due.
TEST_F(AccessLogTest, DeletedAndReorderedMonthFiles) {
  for (const std::int64_t when : {jan2025, feb2025, march14, april2}) {
    now_ = when;
    auto log = open();
    log->log("r", {});
    run();
  }
  ASSERT_EQ(AccessLog::logFiles(folder_).size(), 4u);

  fs::remove(file("2025-02"));
  auto verified = AccessLogVerifier::verifyDirectory(folder_);
  ASSERT_TRUE(verified.problem);
  EXPECT_EQ(*verified.problem, (AccessLogVerifier::Problem{"access-2025-03.log", 1,
                                                           AccessLogVerifier::Break::sequence, 2}));

  // Swapping the contents of two months.
  const auto january = contents(file("2025-01"));
  writeFile(file("2025-01"), contents(file("2025-04")));
  writeFile(file("2025-04"), january);
  verified = AccessLogVerifier::verifyDirectory(folder_);
  ASSERT_TRUE(verified.problem);
  EXPECT_EQ(verified.problem->file, "access-2025-03.log");
  EXPECT_EQ(verified.problem->kind, AccessLogVerifier::Break::sequence);
  // January now holds record 4, and the verifier accepts it as a start, since a log may begin
  // above 1 once old months are purged. It then expects 5 and finds record 3 in March.
  EXPECT_EQ(verified.problem->expectedSeq, 5u);

  // The store takes its end from the newest file (now holding record 1), so the note shows it.
  auto log = open();
  log->log("after", {});
  run();
  EXPECT_EQ(log->status().markerProblem, "records 2 to 4 are missing at the end of the log");
}

// Both records fail, and each failure is reported by itself. Lost records use up no number, so
// once the file can be written the gap record is number 1 with a lost count of 2, and the waiting
// record chains to it.
TEST_F(AccessLogTest, FailedWritesAreCountedAndReportedByAGapRecord) {
  fs::create_directories(folder_);
  // A folder under the month file's name cannot be opened for writing, even by root.
  fs::create_directory(file("2025-03"));
  std::vector<AccessLog::Status> reported;
  auto log = open();
  log->setOnStatusChange([&](const AccessLog::Status& status) { reported.push_back(status); });
  log->log("lost.one", {});
  log->log("lost.two", {});
  run();
  EXPECT_EQ(log->status().writeFailures, 2u);
  EXPECT_EQ(log->status().lastError, "Is a directory");
  EXPECT_TRUE(log->status().hasProblem());
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1].writeFailures, 2u);

  fs::remove(file("2025-03"));
  log->log("written", {{"n", 1}});
  run();
  const auto all = records(file("2025-03"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], AccessLogRecord(1, "2025-03-14T09:26:53.589Z", "log.gap", {{"lost", 2}}, zeros));
  EXPECT_EQ(all[1].event, "written");
  EXPECT_EQ(all[1].prev, all[0].hash());
  EXPECT_EQ(log->status().writeFailures, 2u) << "failures are only ever counted up";
}

// Here the target is empty, so there is no torn line to repair, and it is the opening for the
// record itself that must refuse the link.
TEST_F(AccessLogTest, MonthFileThatIsASymbolicLinkIsNotOpened) {
  const fs::path outside = root_ / "outside.log";
  writeFile(outside, "");
  fs::create_directories(folder_);
  fs::create_symlink(outside, file("2025-03"));
  auto log = open();
  log->log("x", {});
  run();
  EXPECT_EQ(log->status().writeFailures, 1u);
  EXPECT_TRUE(log->status().lastError);
  EXPECT_EQ(contents(outside), "");
}

// The file and folder exist beforehand with all permissions (0777), so the modes have to be
// tightened on existing paths and not just set when they are created.
TEST_F(AccessLogTest, ExistingMonthFileGetsOwnerOnlyMode) {
  writeFile(file("2025-03"), "");
  fs::permissions(file("2025-03"), fs::perms::all);
  fs::permissions(folder_, fs::perms::all);
  auto log = open();
  log->log("x", {});
  run();
  EXPECT_EQ(modeOf(file("2025-03")), 0600u);
  EXPECT_EQ(modeOf(folder_), 0700u);
}

TEST_F(AccessLogTest, RecordsBeyondTenThousandWaitingAreDropped) {
  auto log = open();
  std::vector<AccessLog::Status> reported;
  log->setOnStatusChange([&](const AccessLog::Status& status) { reported.push_back(status); });
  // Nothing runs in between, so these records fill the queue exactly to its limit, and the next
  // one is the first to be refused.
  for (int i = 0; i < 10'000; ++i) log->log("wait", {});
  EXPECT_EQ(log->status().dropped, 0u);
  log->log("refused", {});
  EXPECT_EQ(log->status().dropped, 1u);
  ASSERT_EQ(reported.size(), 1u) << "reported on the recording thread, at once";
  EXPECT_EQ(reported[0].dropped, 1u);
  run();
  // The refused record is gone for good: emptying the queue writes 10,000 lines. After that there
  // is room again, while the dropped count stays at 1.
  EXPECT_EQ(lines(file("2025-03")).size(), 10'000u);
  log->log("accepted", {});
  run();
  EXPECT_EQ(records(file("2025-03")).back().event, "accepted");
  EXPECT_EQ(log->status().dropped, 1u);
}

// Without a marker the note is neither written nor compared. With a marker that has no key the
// note is not written either, and at the next start it cannot be verified.
TEST_F(AccessLogTest, MarkerWithoutAKey) {
  // The old log was written with a proper key. What varies is the marker the second store gets,
  // and with it whether the existing note can be checked at all.
  struct Case {
    const char* meaning;
    std::optional<AccessLog::Marker> marker;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, std::nullopt},
      {"key not available", AccessLog::Marker{[] { return std::optional<SecretBytes>(); }},
       "the note of the last record is not valid"},
      {"key of the wrong length",
       AccessLog::Marker{[] { return std::optional<SecretBytes>(SecretBytes(16)); }},
       "the note of the last record is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meaning);
    fs::remove_all(root_);
    prepareLog(2);
    const std::string head = contents(folder_ / "head");
    auto log = AccessLog::create(folder_, c.marker, 12, clock(), executor_);
    log->log("x", {});
    run();
    EXPECT_EQ(contents(folder_ / "head"), head);
    EXPECT_EQ(log->status().markerProblem, c.problem);
    // The log ends at record 2. If the note cannot be verified, the report takes number 3 and "x"
    // becomes 4; without a marker "x" is number 3.
    EXPECT_EQ(records(file("2025-03")).back().seq, c.problem ? 4u : 3u);
  }
}

// A clock before 2000 would put records into a file name the store and the verifier do not list.
TEST_F(AccessLogTest, ClockBefore2000KeepsRecordsVisible) {
  now_ = year1970;
  {
    auto log = open();
    log->log("early.one", {});
    log->log("early.two", {});
    run();
  }
  // The file name is raised to the earliest month that logFiles() lists, while the records inside
  // keep their time from 1970. The second store can therefore find them and continue with number
  // 3.
  EXPECT_EQ(AccessLog::logFiles(folder_), std::vector<fs::path>{file("2000-01")});
  auto log = open();
  log->log("early.three", {});
  run();
  EXPECT_FALSE(log->status().hasProblem());
  const auto all = records(file("2000-01"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].time, "1970-01-02T00:00:00.000Z");
  EXPECT_EQ(all[2].seq, 3u);
  EXPECT_TRUE(AccessLogVerifier::verifyDirectory(folder_).isIntact());

  // Once the clock is right again the log goes on in the current month's file.
  now_ = march14;
  log->log("later", {});
  run();
  EXPECT_EQ(records(file("2025-03")).at(0).prev, all[2].hash());
}

// Months outside 2000-01 to 9999-12 are moved to the nearer end of that range, and an empty text
// to the lower one. The years -001 and 10000 matter because they do not have four plain digits, so
// comparing the texts as they are would order them wrongly.
TEST_F(AccessLogTest, FileMonthOfTimeTexts) {
  struct Case {
    const char* time;
    const char* month;
  };
  const std::vector<Case> cases = {
      {"2025-03-14T09:26:53.589Z", "2025-03"}, {"2000-01-01T00:00:00.000Z", "2000-01"},
      {"1999-12-31T23:59:59.999Z", "2000-01"}, {"1970-01-01T00:00:00.000Z", "2000-01"},
      {"0001-01-01T00:00:00.000Z", "2000-01"}, {"-001-01-01T00:00:00.000Z", "2000-01"},
      {"9999-12-31T23:59:59.999Z", "9999-12"}, {"10000-01-01T00:00:00.000Z", "9999-12"},
      {"", "2000-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(AccessLog::fileMonth(c.time), c.month) << c.time;
}

// Only the exact pattern counts, from a year of 2000 on and with a month from 01 to 12. "+3" is
// there because a number parser that accepts signs would read it as 3, and the .tmp name because a
// match on the beginning alone would take it.
TEST_F(AccessLogTest, MonthOfFileNames) {
  struct Case {
    const char* name;
    std::optional<std::string> month;
  };
  const std::vector<Case> cases = {
      {"access-2025-03.log", "2025-03"}, {"access-2000-01.log", "2000-01"},
      {"access-9999-12.log", "9999-12"}, {"access-1999-12.log", std::nullopt},
      {"access-2025-13.log", std::nullopt}, {"access-2025-00.log", std::nullopt},
      {"access-2025-3.log", std::nullopt}, {"access-25-03.log", std::nullopt},
      {"access-2025-+3.log", std::nullopt}, {"access-2025-03.log.tmp", std::nullopt},
      {"access-2025-03-01.log", std::nullopt}, {"Access-2025-03.log", std::nullopt},
      {"access-2025_03.log", std::nullopt}, {"head", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AccessLog::month(c.name), c.month) << c.name;
}

TEST_F(AccessLogTest, DefaultFolderFollowsTheDataHome) {
  // Copies the value, since the pointer from getenv may no longer be valid after setenv. The empty
  // optional keeps "not set" apart from "set to nothing", so restore can bring back either.
  const auto keep = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  };
  const auto data = keep("XDG_DATA_HOME");
  const auto home = keep("HOME");
  ::setenv("HOME", "/home/anna", 1);
  ::setenv("XDG_DATA_HOME", "/data/anna", 1);
  // XDG_DATA_HOME is used only if it is an absolute path. A relative or missing value falls back
  // to .local/share under HOME. The checks do not end the test when they fail, so the environment
  // is restored in any case.
  EXPECT_EQ(AccessLog::defaultDirectory(), fs::path("/data/anna/Quillspan Host/AccessLog"));
  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  EXPECT_EQ(AccessLog::defaultDirectory(),
            fs::path("/home/anna/.local/share/Quillspan Host/AccessLog"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(AccessLog::defaultDirectory(),
            fs::path("/home/anna/.local/share/Quillspan Host/AccessLog"));
  restore("XDG_DATA_HOME", data);
  restore("HOME", home);
}

// A write that stops after part of a line (the file-size limit here) leaves a torn line; the next
// record first reads the end of the log again and closes it.
TEST_F(AccessLogTest, PartlyWrittenLineIsClosedBeforeTheNextRecord) {
  prepareLog(2);
  const auto size = fs::file_size(file("2025-03"));
  struct sigaction ignore {};
  struct sigaction previous {};
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write fails with an error the store can count.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  rlimit limited = original;
  // Room for exactly 10 more bytes, so the next line is cut after its tenth. Only the soft limit
  // is lowered, which allows the original to be set again afterwards without special rights.
  limited.rlim_cur = size + 10;

  auto log = open();
  ::setrlimit(RLIMIT_FSIZE, &limited);
  log->log("cut", {});
  run();
  ::setrlimit(RLIMIT_FSIZE, &original);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(log->status().writeFailures, 1u);
  EXPECT_EQ(fs::file_size(file("2025-03")), size + 10);
  log->log("after", {});
  run();

  const auto all = lines(file("2025-03"));
  // Two old records, the 10-byte piece, then "log.gap", "integrity.failed" and "after" with
  // numbers 3, 4 and 5. The note still names record 2 while a torn piece follows it, so reading
  // the end again reports a problem as well as the lost record.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[2].size(), 10u);
  const auto gap = *AccessLogRecord::fromLine(all[3]);
  EXPECT_EQ(gap.event, "log.gap");
  EXPECT_EQ(gap.seq, 3u);
  EXPECT_EQ(gap.prev, AccessLogRecord::hashOf(all[2]));
  EXPECT_EQ(AccessLogRecord::fromLine(all[4])->event, "integrity.failed");
  EXPECT_EQ(AccessLogRecord::fromLine(all[5])->event, "after");
  EXPECT_EQ(log->status().markerProblem,
            "the end of the log is not what this host wrote last (record 2)");
  const auto verified = AccessLogVerifier::verifyDirectory(folder_);
  ASSERT_TRUE(verified.problem);
  EXPECT_EQ(verified.problem->line, 3u);
  EXPECT_EQ(verified.problem->kind, AccessLogVerifier::Break::malformed);
}

// ---- On the real executor ----

class AccessLogThreadsTest : public AccessLogTest {
 protected:
  // Same folder, key and clock as open(), but the work runs on pool threads. Tests must call
  // flush() before they read the files, as run() does not reach this executor.
  std::shared_ptr<AccessLog> openOnPool() {
    return AccessLog::create(folder_, marker(), 12, clock(), pool_.makeExecutor());
  }
  ExecutorPool pool_{4};
};

// The file is read straight after each flush, with no waiting. If flush returned before the write,
// some round would find fewer than i lines.
TEST_F(AccessLogThreadsTest, FlushReturnsOnlyWhenTheLineIsInTheFile) {
  auto log = openOnPool();
  for (int i = 1; i <= 50; ++i) {
    log->log("r", {{"n", i}});
    log->flush();
    ASSERT_EQ(lines(file("2025-03")).size(), static_cast<std::size_t>(i));
  }
}

// Eight threads with 200 records each make 1600, well below the limit of 10,000 waiting, so none
// may be dropped. The reader calls status() meanwhile to exercise it alongside the writers.
TEST_F(AccessLogThreadsTest, RecordsFromManyThreadsFormOneChain) {
  auto log = openOnPool();
  constexpr int threads = 8;
  constexpr int perThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < perThread; ++i) log->log("r", {{"thread", t}, {"n", i}});
    });
  }
  std::thread reader([&log] {
    for (int i = 0; i < 100; ++i) (void)log->status();
  });
  for (auto& writer : writers) writer.join();
  reader.join();
  log->flush();
  const auto verified = AccessLogVerifier::verifyDirectory(folder_);
  EXPECT_TRUE(verified.isIntact()) << verified.summary();
  EXPECT_EQ(verified.records, static_cast<std::uint64_t>(threads * perThread));
  // Each thread's records keep their order.
  std::vector<int> next(threads, 0);
  // next holds, for each thread, the value of n that is due. Threads may interleave in any way,
  // but within one thread n must rise by one from record to record.
  for (const auto& record : records(file("2025-03"))) {
    const auto thread = *record.fields.at("thread").asInt();
    EXPECT_EQ(*record.fields.at("n").asInt(), next[thread]++);
  }
  EXPECT_EQ(log->status(), AccessLog::Status{});
}

// After close() the executor takes no more work, so a flush that waited for its own task to run
// would wait forever. Coming back from the call is the whole test.
TEST_F(AccessLogThreadsTest, FlushOnAClosedQueueDoesNotHang) {
  auto executor = pool_.makeExecutor();
  auto log = AccessLog::create(folder_, marker(), 12, clock(), executor);
  executor->close();
  log->log("dropped", {});
  log->flush();
  SUCCEED();
}

// ---- Retention ----

TEST_F(AccessLogTest, RetentionChoices) {
  EXPECT_EQ(AccessLog::retentionChoices, (std::array<int, 3>{3, 12, 24}));
  for (const int months : {3, 12, 24}) EXPECT_EQ(open(months)->retentionMonths(), months);
  for (const int months : {0, 5, -3, 36}) EXPECT_EQ(open(months)->retentionMonths(), 12);
}

// The cutoff is the current month minus the retention, counted across year ends: January 2025
// minus 3 is October 2024. A clock before 2000 is first raised to 2000-01, and 12 months less
// gives 1999-01.
TEST_F(AccessLogTest, CutoffMonth) {
  struct Case {
    std::int64_t now;
    int months;
    const char* cutoff;
  };
  const std::vector<Case> cases = {
      {march14, 12, "2024-03"}, {march14, 3, "2024-12"}, {march14, 24, "2023-03"},
      {jan2025, 3, "2024-10"},  {jan2025, 12, "2024-01"}, {april2, 3, "2025-01"},
      {year1970, 12, "1999-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessLog::cutoffMonth(system_clock::time_point(std::chrono::milliseconds(c.now)),
                                     c.months),
              c.cutoff)
        << c.now << " " << c.months;
  }
}

// With 12 months kept in March 2025 the cutoff is 2024-03, and that month itself stays. The two
// older files go, and record 3 states how many were removed, the newest month among them and the
// retention in force.
TEST_F(AccessLogTest, PurgeRemovesMonthsBeforeTheCutoffAndRecordsIt) {
  for (const char* month : {"2024-01", "2024-02", "2024-03"}) writeFile(file(month), "x\n");
  prepareLog(2);
  auto log = open();
  log->startDailyPurge();
  run();
  EXPECT_EQ(AccessLog::logFiles(folder_),
            (std::vector<fs::path>{file("2024-03"), file("2025-03")}));
  const auto last = records(file("2025-03")).back();
  EXPECT_EQ(last.event, "log.retention");
  EXPECT_EQ(last.seq, 3u);
  EXPECT_EQ(last.fields,
            (AccessLogFields{{"removed", 2}, {"through", "2024-02"}, {"months", 12}}));
}

TEST_F(AccessLogTest, PurgeWithNothingToRemoveWritesNothing) {
  prepareLog(1);
  auto log = open();
  log->startDailyPurge();
  run();
  EXPECT_EQ(lines(file("2025-03")).size(), 1u);
}

// The refused value 5 must not set off a purge either. With 24 months the cutoff is 2023-03, so
// 2023-01 is already too old, and its survival proves that nothing ran. The change to 3 moves the
// cutoff to 2024-12 and removes two files.
TEST_F(AccessLogTest, ChangingTheRetentionPurgesAtOnce) {
  for (const char* month : {"2023-01", "2024-06", "2024-12"}) writeFile(file(month), "x\n");
  prepareLog(1);
  auto log = open(24);
  log->setRetentionMonths(5);
  run();
  EXPECT_EQ(log->retentionMonths(), 24);
  EXPECT_EQ(AccessLog::logFiles(folder_).size(), 4u);
  EXPECT_EQ(lines(file("2025-03")).size(), 1u);

  log->setRetentionMonths(3);
  run();
  EXPECT_EQ(log->retentionMonths(), 3);
  EXPECT_EQ(AccessLog::logFiles(folder_),
            (std::vector<fs::path>{file("2024-12"), file("2025-03")}));
  EXPECT_EQ(records(file("2025-03")).back().fields,
            (AccessLogFields{{"removed", 2}, {"through", "2024-06"}, {"months", 3}}));
}

TEST_F(AccessLogTest, AFileThatCannotBeRemovedStaysAndIsTriedAgain) {
  writeFile(file("2023-01"), "x\n");
  // A folder with something in it cannot be deleted by a plain remove. The file of the following
  // month shows that one failure does not stop the purge from going on.
  fs::create_directories(file("2023-02") / "inside");
  writeFile(file("2023-03"), "x\n");
  prepareLog(1);
  auto log = open();
  log->startDailyPurge();
  run();
  EXPECT_EQ(AccessLog::logFiles(folder_),
            (std::vector<fs::path>{file("2023-02"), file("2025-03")}));
  EXPECT_EQ(records(file("2025-03")).back().fields.at("removed"), AccessLogValue(3));
}

TEST_F(AccessLogTest, DailyPurgeRunsEveryDayOnOneTimer) {
  prepareLog(1);
  auto log = open(3);
  log->startDailyPurge();
  // The second call must not start a second timer, or each day would be purged twice.
  log->startDailyPurge();
  run();
  EXPECT_EQ(executor_->pendingCount(), 1u) << "one timer";

  writeFile(file("2024-11"), "x\n");
  // This moves only the executor's timers. The store's clock stays at 14 March, so the cutoff is
  // 2024-12 throughout and each planted file is too old from the start; it remains just until the
  // 24 hours are up.
  executor_->advance(std::chrono::hours(23));
  EXPECT_TRUE(fs::exists(file("2024-11")));
  executor_->advance(std::chrono::hours(1));
  EXPECT_FALSE(fs::exists(file("2024-11")));
  EXPECT_EQ(executor_->pendingCount(), 1u);

  writeFile(file("2024-10"), "x\n");
  executor_->advance(std::chrono::hours(24));
  EXPECT_FALSE(fs::exists(file("2024-10")));
  const auto all = records(file("2025-03"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].fields.at("through"), AccessLogValue("2024-11"));
  EXPECT_EQ(all[2].fields.at("through"), AccessLogValue("2024-10"));
}

TEST_F(AccessLogTest, TimerOfAReleasedStoreDoesNothing) {
  prepareLog(1);
  auto log = open(3);
  log->startDailyPurge();
  run();
  // Dropping the last reference releases the store while the executor lives on. The timer must not
  // keep the store alive or touch it afterwards, so two days later the old file is still there and
  // no line has been added.
  log.reset();
  writeFile(file("2024-11"), "x\n");
  executor_->advance(std::chrono::hours(48));
  EXPECT_TRUE(fs::exists(file("2024-11")));
  EXPECT_EQ(lines(file("2025-03")).size(), 1u);
}

}  // namespace
}  // namespace qs
