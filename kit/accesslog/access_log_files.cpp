/*
 * Wraps the POSIX calls for reading, splitting and appending log files. Failures come back as
 * values: an absent result, -1 or an errno. Only makeFolder reports none, so its caller learns of
 * a failure when a later open fails. A descriptor from openForAppend belongs to the caller, who
 * can pass it to writeAll and must close it.
 */
#include "kit/accesslog/access_log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qs::AccessLogFiles {

std::optional<Bytes> readWhole(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  Bytes contents;
  struct stat info {};
  // The size only saves reallocations; the loop reads until end of file, whatever fstat said.
  if (::fstat(descriptor, &info) == 0 && info.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      ::close(descriptor);
      return std::nullopt;
    }
    contents.insert(contents.end(), buffer, buffer + count);
  }
  ::close(descriptor);
  return contents;
}

// The views point into the given bytes, which must outlive the result. "a\n\nb" gives "a", "" and
// "b" with terminated false; empty input gives no lines and stays terminated.
Lines splitLines(ByteView bytes) {
  Lines result;
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      result.lines.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  if (start < bytes.size()) {
    result.lines.emplace_back(text + start, bytes.size() - start);
    result.terminated = false;
  }
  return result;
}

std::string errorText(int error) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

void makeFolder(const std::string& path) {
  if (path.empty()) return;
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b".
  for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    ::mkdir(part.c_str(), 0700);
    if (slash == std::string::npos) break;
  }
}

int openForAppend(const std::string& path, bool create) {
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  return ::open(path.c_str(), flags, 0600);
}

int writeAll(int descriptor, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(count);
  }
  return 0;
}

}  // namespace qs::AccessLogFiles
