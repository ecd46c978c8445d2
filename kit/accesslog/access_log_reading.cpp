// The store's reading operations for the log window: the newest entries and the verification.

#include <utility>

#include "kit/accesslog/access_log.h"
#include "kit/accesslog/access_log_files.h"
#include "kit/base/utf8.h"

namespace qs {

std::vector<AccessLog::Entry> AccessLog::recent(std::size_t limit) {
  std::vector<Entry> entries;
  readOnQueue([&] { entries = readRecent(limit); });
  return entries;
}

AccessLogVerifier::Result AccessLog::verify() {
  AccessLogVerifier::Result result;
  // On the queue, so that no record is half written while the verifier reads.
  readOnQueue([&] { result = AccessLogVerifier::verifyDirectory(directory_); });
  return result;
}

void AccessLog::readOnQueue(const std::function<void()>& work) {
  if (!runAndWait(work)) work();
}

std::vector<AccessLog::Entry> AccessLog::readRecent(std::size_t limit) const {
  std::vector<Entry> entries;
  const auto monthFiles = logFiles(directory_);
  for (auto file = monthFiles.rbegin(); file != monthFiles.rend() && entries.size() < limit;
       ++file) {
    const auto contents = AccessLogFiles::readWhole(file->string());
    if (!contents) continue;
    const std::string name = file->filename().string();
    // A torn last line is a line like any other here: it is listed as unreadable.
    const auto lines = AccessLogFiles::splitLines(*contents).lines;
    for (std::size_t number = lines.size(); number > 0 && entries.size() < limit; --number) {
      const std::string_view line = lines[number - 1];
      auto record = isValidUtf8(line) ? AccessLogRecord::fromLine(line) : std::nullopt;
      if (record) {
        entries.push_back(Entry{std::move(*record)});
      } else {
        entries.push_back(Entry{Entry::Unreadable{name, number}});
      }
    }
  }
  return entries;
}

}  // namespace qs
