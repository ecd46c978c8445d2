// A writer process killed with SIGKILL in the middle of its work loses nothing it reported as
// written, and leaves a log that verifies or whose break is exactly the torn last line.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/accesslog/access_log.h"
#include "kit/accesslog/access_log_verifier.h"
#include "kit/base/asio_executor.h"

extern char** environ;

namespace qs {
namespace {

namespace fs = std::filesystem;

struct Spawned {
  pid_t pid = -1;
  int output = -1;
};

Spawned spawnWriter(const fs::path& folder, int run) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  const std::string program = QS_ACCESS_LOG_WRITER_HELPER;
  const std::string folderText = folder.string();
  const std::string runText = std::to_string(run);
  char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folderText.c_str()),
                       const_cast<char*>(runText.c_str()), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (error != 0) {
    ::close(pipeEnds[0]);
    return {};
  }
  return {pid, pipeEnds[0]};
}

// Reads acknowledgements until at least `target` records were reported written; returns the last.
long readAcksUntil(int output, long target, std::string& pending) {
  long last = 0;
  char buffer[4096];
  while (last < target) {
    const ssize_t count = ::read(output, buffer, sizeof buffer);
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      last = std::stol(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  return last;
}

std::vector<std::string> linesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

TEST(AccessLogKillTest, RecordsReportedWrittenSurviveSigkill) {
  const fs::path folder =
      fs::temp_directory_path() / ("qs-accesslog-kill-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  std::mt19937 random(47800);
  std::map<int, long> acknowledged;  // run -> last record it reported written
  bool torn = false;

  for (int run = 1; run <= 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Spawned writer = spawnWriter(folder, run);
    ASSERT_GT(writer.pid, 0);
    std::string pending;
    long last = readAcksUntil(writer.output, 50 + run * 10, pending);
    ASSERT_GT(last, 0) << "the writer reported nothing";
    // Kill at a different moment of the work each time: while writing, syncing or noting.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(writer.pid, SIGKILL);
    int status = 0;
    ::waitpid(writer.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    last = std::max(last, readAcksUntil(writer.output, LONG_MAX, pending));
    ::close(writer.output);
    acknowledged[run] = last;

    const auto verified = AccessLogVerifier::verifyDirectory(folder);
    const auto files = AccessLog::logFiles(folder);
    ASSERT_FALSE(files.empty());
    if (!verified.isIntact()) {
      // A kill can only cut the very last line.
      ASSERT_EQ(verified.problem->kind, AccessLogVerifier::Break::unterminated)
          << verified.summary();
      EXPECT_EQ(verified.problem->file, files.back().filename().string());
      torn = true;
    }

    // Every record each run reported written is there, once and in order.
    std::map<int, long> seen;
    for (const auto& path : files) {
      for (const auto& line : linesOf(path)) {
        const auto record = AccessLogRecord::fromLine(line);
        // Each start found the note fitting the end of the log the kill left, whether the kill
        // came before or after the note was rewritten.
        if (record && !torn) {
          EXPECT_NE(record->event, "integrity.failed") << line;
        }
        if (!record || record->event != "test.record") continue;
        const int recordRun = static_cast<int>(*record->fields.at("run").asInt());
        const long i = static_cast<long>(*record->fields.at("i").asInt());
        EXPECT_EQ(i, seen[recordRun] + 1) << "run " << recordRun;
        seen[recordRun] = i;
      }
    }
    for (const auto& [earlier, count] : acknowledged) {
      EXPECT_GE(seen[earlier], count) << "records of run " << earlier << " were lost";
    }
  }

  // A store opened after the last kill closes any torn line and goes on; the note fits unless the
  // kill tore a line, and the verifier then names that line.
  ExecutorPool pool(2);
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(7 * i);
  const auto before = AccessLogVerifier::verifyDirectory(folder);
  auto log = AccessLog::create(
      folder, AccessLog::Marker{[key] { return std::optional<SecretBytes>(key); }}, 12,
      [] { return std::chrono::system_clock::now(); }, pool.makeExecutor());
  log->log("after", {});
  log->flush();
  const auto after = AccessLogVerifier::verifyDirectory(folder);
  if (before.isIntact()) {
    EXPECT_FALSE(log->status().hasProblem());
    EXPECT_TRUE(after.isIntact()) << after.summary();
    EXPECT_EQ(after.lastSeq, *before.lastSeq + 1);
  } else {
    ASSERT_TRUE(after.problem);
    EXPECT_EQ(after.problem->kind, AccessLogVerifier::Break::malformed);
    EXPECT_EQ(after.problem->line, before.problem->line);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qs
