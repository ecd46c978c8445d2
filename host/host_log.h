#pragma once
// The host's diagnostic log: the kit's diagnosticLog() with a sink that appends each line to one
// file on an executor of its own ("quillspan.log"), so no caller ever waits for the disk.
//
// A line is the moment of its writing (taken on the log's executor, so lines carry the order of the
// calls), one space, the message and a line feed. The file lives in
// $XDG_STATE_HOME/Quillspan Host/Quillspan Host.log (~/.local/state without the variable); its folder
// is made, private, at the first write. Bytes that are not UTF-8 are written as U+FFFD. When the file has grown past maxBytes, the next line starts
// it afresh and no older copy is kept. Every failure loses at most that one line, silently.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/diagnostic_log.h"
#include "kit/base/executor.h"

namespace qs {

// Any thread; returns at once.
inline void hostLog(std::string_view line) { diagnosticLog(line); }

class HostLogFile final : public DiagnosticSink, public std::enable_shared_from_this<HostLogFile> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::string_view queueLabel = "quillspan.log";
  static constexpr std::string_view folderName = "Quillspan Host";
  static constexpr std::string_view fileName = "Quillspan Host.log";
  // A file larger than this is replaced by the next line.
  static constexpr std::uint64_t maxBytes = 1'000'000;

  // The log file's path; absent without an absolute $XDG_STATE_HOME and without a home folder.
  static std::optional<std::filesystem::path> defaultPath();

  // `queue` must be serial: the size check and the append of one line are never split by another.
  static std::shared_ptr<HostLogFile> create(std::filesystem::path path, std::shared_ptr<Executor> queue,
                                             Clock clock = &std::chrono::system_clock::now);

  // Schedules the line on the log's executor. Any thread.
  void write(std::string_view line) override;

  // One line's writing, as the executor runs it.
  static void writeLine(const std::filesystem::path& path, std::string_view line,
                        std::chrono::system_clock::time_point moment);

  const std::filesystem::path& path() const { return path_; }

 private:
  HostLogFile(std::filesystem::path path, std::shared_ptr<Executor> queue, Clock clock);

  std::filesystem::path path_;
  std::shared_ptr<Executor> queue_;
  Clock clock_;
};

}  // namespace qs
