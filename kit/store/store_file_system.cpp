#include "kit/store/store_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace qs {

namespace {

class PosixStoreFileSystem final : public StoreFileSystem {
 public:
  ReadResult readFile(const std::string& path, std::size_t maxBytes) override {
    ReadResult result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      result.status = errno == ENOENT || errno == ENOTDIR ? Status::missing : Status::failed;
      return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > maxBytes) {
      ::close(fd);
      return result;
    }
    result.bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[8192];
    // The size may change while we read; read to the end, but never past the limit.
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || result.bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
        ::close(fd);
        result.bytes.clear();
        return result;
      }
      if (n == 0) break;
      result.bytes.insert(result.bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    result.status = Status::ok;
    return result;
  }

  Status makeDirectory(const std::string& path, unsigned mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
      // mkdir honours the umask, which may only take bits away; make the mode exact.
      ::chmod(path.c_str(), static_cast<mode_t>(mode));
      return Status::ok;
    }
    if (errno == EEXIST) return Status::exists;
    return errno == ENOENT ? Status::missing : Status::failed;
  }

  Status createExclusive(const std::string& path, unsigned mode, Handle& handle) override {
    handle = -1;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST) return Status::exists;
      return errno == ENOENT ? Status::missing : Status::failed;
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return Status::failed;
    }
    handle = fd;
    return Status::ok;
  }

  Status write(Handle handle, ByteView bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(handle, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::failed;
      }
      done += static_cast<std::size_t>(n);
    }
    return Status::ok;
  }

  Status sync(Handle handle) override { return ::fsync(handle) == 0 ? Status::ok : Status::failed; }

  Status close(Handle handle) override {
    // Linux releases the descriptor even when close reports an error; never retry it.
    return ::close(handle) == 0 ? Status::ok : Status::failed;
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return Status::ok;
    return errno == ENOENT ? Status::missing : Status::failed;
  }

  Status renameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Status::ok;
    }
    if (errno == EEXIST) return Status::exists;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return errno == ENOENT ? Status::missing : Status::failed;
    }
    // File systems without RENAME_NOREPLACE: a hard link also fails when the target exists.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return Status::exists;
      return errno == ENOENT ? Status::missing : Status::failed;
    }
    ::unlink(from.c_str());
    return Status::ok;
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Status::ok;
    return errno == ENOENT ? Status::missing : Status::failed;
  }

  Status syncDirectory(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Status::missing : Status::failed;
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? Status::ok : Status::failed;
  }
};

}  // namespace

std::shared_ptr<StoreFileSystem> posixStoreFileSystem() {
  static const std::shared_ptr<StoreFileSystem> instance = std::make_shared<PosixStoreFileSystem>();
  return instance;
}

}  // namespace qs
