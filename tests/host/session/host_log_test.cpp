// The diagnostic log file: its line form, where it lives, the size rule and whole lines from many
// threads.
#include "host/host_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/manual_executor.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text. Binary mode keeps the bytes as they are, which
// the size checks rely on.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The 123 ms past the whole second become the .123 of the expected stamps, so a stamp cut to
// seconds would fail.
const auto fixedMoment = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));

class HostLog : public ::testing::Test {
 protected:
  TempFolder folder_{"qs-hostlog"};
  // Neither folder on the way exists at first, so the first write has to make both.
  fs::path path_ = fs::path(folder_.path()) / "state" / "Quillspan Host" / "Quillspan Host.log";
};

TEST_F(HostLog, FirstLineCreatesThePrivateFolderAndFile) {
  HostLogFile::writeLine(path_, "host started", fixedMoment);
  EXPECT_EQ(contents(path_), "2023-11-14T22:13:20.123Z host started\n");
  struct stat info {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &info), 0);
  // The mask strips the file type bits and leaves the permissions: the owner alone may enter.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(HostLog, LinesKeepTheirOwnLineBreaksAndStayUtf8) {
  HostLogFile::writeLine(path_, "first\nsecond", fixedMoment);
  // The byte ff cannot occur in UTF-8, so it is replaced by U+FFFD and the file stays valid text.
  HostLogFile::writeLine(path_, "name \xff", fixedMoment);
  EXPECT_EQ(contents(path_), "2023-11-14T22:13:20.123Z first\nsecond\n2023-11-14T22:13:20.123Z name \uFFFD\n");
}

// The size before the write decides. A file of exactly 1,000,000 bytes still takes the 30-byte
// line and ends at 1,000,030; one byte more, and the new line is all that remains.
TEST_F(HostLog, SizeRuleAppendsUpToTheLimitAndReplacesBeyondIt) {
  struct Case {
    std::uint64_t size;
    bool replaced;
  };
  for (const Case c : {Case{999'999, false}, Case{1'000'000, false}, Case{1'000'001, true}}) {
    SCOPED_TRACE(c.size);
    fs::create_directories(path_.parent_path());
    // Truncating clears what the previous size left in the same file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
    HostLogFile::writeLine(path_, "next", fixedMoment);
    const std::string line = "2023-11-14T22:13:20.123Z next\n";
    if (c.replaced) {
      EXPECT_EQ(contents(path_), line);
    } else {
      EXPECT_EQ(contents(path_).size(), c.size + line.size());
      EXPECT_EQ(contents(path_).substr(c.size), line);
    }
  }
}

TEST_F(HostLog, AnUnwritablePlaceLosesOnlyTheLine) {
  fs::create_directories(path_);  // a folder where the file should be
  HostLogFile::writeLine(path_, "lost", fixedMoment);
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(HostLog, SinkWritesOnItsQueueStampedThere) {
  auto queue = std::make_shared<ManualExecutor>();
  int reads = 0;
  // Each reading is one millisecond later, so the stamps .124 and .125 show one reading per line,
  // in order.
  auto sink = HostLogFile::create(path_, queue, [&] {
    ++reads;
    return fixedMoment + std::chrono::milliseconds(reads);
  });
  auto previous = installDiagnosticSink(sink);
  hostLog("one");
  hostLog("two");
  // The sink is global, so the previous one goes back before the checks. The two lines are already
  // queued and still get written.
  installDiagnosticSink(previous);
  EXPECT_FALSE(fs::exists(path_));
  // The clock has not been read yet: a line is stamped when the queue runs, not when it is logged.
  EXPECT_EQ(reads, 0);
  queue->runAll();
  EXPECT_EQ(contents(path_), "2023-11-14T22:13:20.124Z one\n2023-11-14T22:13:20.125Z two\n");
}

TEST_F(HostLog, LinesFromTwoThreadsStayWhole) {
  auto queue = std::make_shared<ManualExecutor>();
  // Uses the default clock, so the lines are matched by pattern and not by exact stamp.
  auto sink = HostLogFile::create(path_, queue);
  constexpr int perThread = 200;
  const std::string a(300, 'a');
  const std::string b(300, 'b');
  std::thread first([&] {
    for (int i = 0; i < perThread; ++i) sink->write(a);
  });
  std::thread second([&] {
    for (int i = 0; i < perThread; ++i) sink->write(b);
  });
  first.join();
  second.join();
  // Both threads have only queued lines; the writing happens here, on the test's thread.
  queue->runAll();
  const std::regex wholeLine("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (a{300}|b{300})");
  std::istringstream lines(contents(path_));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, wholeLine)) << line.substr(0, 40);
  }
  // Lost lines would pass the pattern check unnoticed; the count of 400 catches them.
  EXPECT_EQ(count, 2 * perThread);
}

TEST(HostLogPath, FollowsTheStateHome) {
  ScopedEnvironment environment;
  environment.set("XDG_STATE_HOME", "/srv/state");
  EXPECT_EQ(HostLogFile::defaultPath(), fs::path("/srv/state/Quillspan Host/Quillspan Host.log"));
  // A relative state home is ignored, and the path falls back to .local/state under HOME.
  environment.set("XDG_STATE_HOME", "relative/state");
  environment.set("HOME", "/home/ann");
  EXPECT_EQ(HostLogFile::defaultPath(), fs::path("/home/ann/.local/state/Quillspan Host/Quillspan Host.log"));
}

}  // namespace
}  // namespace qs
