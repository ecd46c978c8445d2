#include "host/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kit/accesslog/access_log_record.h"
#include "kit/base/utf8.h"
#include "kit/store/xdg_folders.h"

namespace qs {

namespace {

// Makes the folder and any missing parents, each new one private (the state home itself as the XDG
// rules want it, ours because the log names devices and addresses).
void makeFolders(const std::filesystem::path& folder) {
  if (folder.empty() || folder == folder.root_path()) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return;
  makeFolders(folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

void writeWhole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::filesystem::path> HostLogFile::defaultPath() {
  std::filesystem::path stateHome;
  if (const char* variable = std::getenv("XDG_STATE_HOME"); variable && variable[0] == '/') {
    stateHome = variable;
  } else if (const auto home = XdgFolders::home()) {
    stateHome = std::filesystem::path(*home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return stateHome / std::string(folderName) / std::string(fileName);
}

std::shared_ptr<HostLogFile> HostLogFile::create(std::filesystem::path path, std::shared_ptr<Executor> queue,
                                                 Clock clock) {
  return std::shared_ptr<HostLogFile>(new HostLogFile(std::move(path), std::move(queue), std::move(clock)));
}

HostLogFile::HostLogFile(std::filesystem::path path, std::shared_ptr<Executor> queue, Clock clock)
    : path_(std::move(path)), queue_(std::move(queue)), clock_(std::move(clock)) {}

void HostLogFile::write(std::string_view line) {
  queue_->post([self = shared_from_this(), text = std::string(line)] {
    writeLine(self->path_, text, self->clock_());
  });
}

void HostLogFile::writeLine(const std::filesystem::path& path, std::string_view line,
                            std::chrono::system_clock::time_point moment) {
  std::string text = AccessLogRecord::timestamp(moment);
  text += ' ';
  // The file is UTF-8 text: stray bytes become U+FFFD rather than costing the line.
  text += toValidUtf8(line);
  text += '\n';

  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    ::unlink(path.c_str());
  }
  makeFolders(path.parent_path());
  // One open covers both a missing file and an existing one, so no failure of a first attempt can
  // lead to a second open that replaces the log.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeWhole(fd, text);
  ::close(fd);
}

}  // namespace qs
