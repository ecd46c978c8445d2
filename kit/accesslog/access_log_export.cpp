// The store's export: a copy of the month files in a new dated folder of the owner's choosing.
//
// The new folder is made with mkdir (so an existing one is an error, never reused) and opened
// without following a symbolic link; every copy is created inside it by descriptor with O_EXCL,
// so nothing can redirect a copy elsewhere or overwrite a file that is there. A month file that is
// a symbolic link is not followed: the export fails at it instead of copying some other file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kit/accesslog/access_log.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t stampLength = 19;  // "YYYY-MM-DDThh:mm:ss"

std::error_code systemError(int error) { return std::error_code(error, std::generic_category()); }

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }
  // Closes now and reports the result, which for a written file is the last word on its data.
  int close() {
    const int result = ::close(descriptor_);
    descriptor_ = -1;
    return result;
  }

 private:
  int descriptor_;
};

int writeAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(descriptor, data, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return 0;
}

// Copies one month file into the open folder under its own name; 0 or the errno of the failure.
int copyFile(const fs::path& source, int folder) {
  Descriptor from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (from.get() < 0) return errno;
  const std::string name = source.filename().string();
  Descriptor to(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (to.get() < 0) return errno;
  char buffer[65536];
  int error = 0;
  for (;;) {
    const ssize_t count = ::read(from.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    error = writeAll(to.get(), buffer, static_cast<std::size_t>(count));
    if (error != 0) break;
  }
  if (error == 0 && to.close() != 0) error = errno;
  // Only whole copies stay behind.
  if (error != 0) ::unlinkat(folder, name.c_str(), 0);
  return error;
}

}  // namespace

AccessLog::ExportResult AccessLog::exportTo(const fs::path& folder) {
  ExportResult result;
  readOnQueue([&] { result = copyInto(folder); });
  return result;
}

AccessLog::ExportResult AccessLog::copyInto(const fs::path& folder) const {
  std::string stamp = AccessLogRecord::timestamp(clock_()).substr(0, stampLength);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  const fs::path target = folder / (std::string(exportFolderPrefix) + stamp);

  if (::mkdir(target.c_str(), 0777) != 0) return {std::nullopt, systemError(errno)};
  Descriptor opened(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) return {std::nullopt, systemError(errno)};
  for (const auto& file : logFiles(directory_)) {
    if (const int error = copyFile(file, opened.get())) return {std::nullopt, systemError(error)};
  }
  return {target, {}};
}

}  // namespace qs
