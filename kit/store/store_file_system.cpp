#include "kit/store/store_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "kit/crypto/secret_bytes.h"

namespace qs {

namespace {

// The files read may be secrets: growing the buffer must not hand the old block back unwiped.
void appendWiping(Bytes& to, const std::uint8_t* from, std::size_t count) {
  if (to.size() + count > to.capacity()) {
    Bytes larger;
    larger.reserve(std::max(2 * to.capacity(), to.size() + count));
    larger.assign(to.begin(), to.end());
    secureWipe(to);
    to.swap(larger);
  }
  to.insert(to.end(), from, from + count);
}

StoreFileSystem::Status openFailure() {
  return errno == ENOENT || errno == ENOTDIR ? StoreFileSystem::Status::missing : StoreFileSystem::Status::failed;
}

class PosixStoreFileSystem final : public StoreFileSystem {
 public:
  ReadResult readFile(const std::string& path, std::size_t maxBytes) override {
    ReadResult result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      result.status = openFailure();
      return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > maxBytes) {
      ::close(fd);
      return result;
    }
    result.owner = st.st_uid;
    result.mode = st.st_mode & 07777;
    result.bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::array<std::uint8_t, 8192> chunk;
    bool complete = false;
    // The size may change while we read; read to the end, but never past the limit.
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || result.bytes.size() + static_cast<std::size_t>(n) > maxBytes) break;
      if (n == 0) {
        complete = true;
        break;
      }
      appendWiping(result.bytes, chunk.data(), static_cast<std::size_t>(n));
    }
    secureWipe(chunk);
    ::close(fd);
    if (!complete) {
      secureWipe(result.bytes);
      result.bytes.clear();
      return result;
    }
    result.status = Status::ok;
    return result;
  }

  Status inspect(const std::string& path, bool followLink, Entry& entry) override {
    entry = Entry{};
    struct stat st {};
    if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return openFailure();
    entry.kind = S_ISDIR(st.st_mode)   ? Entry::Kind::folder
                 : S_ISREG(st.st_mode) ? Entry::Kind::file
                                       : Entry::Kind::other;
    entry.owner = st.st_uid;
    entry.mode = st.st_mode & 07777;
    return Status::ok;
  }

  Status listFolder(const std::string& path, std::vector<std::string>& names) override {
    names.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return openFailure();
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
      ::close(fd);
      return Status::failed;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const bool complete = errno == 0;
    ::closedir(folder);
    return complete ? Status::ok : Status::failed;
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
    // The lock marks the file as in use until the handle is closed. A sweep of abandoned files may
    // have taken the new file before the lock was in place; then it is gone and another name is due.
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return Status::failed;
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      return Status::exists;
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

  Status removeAbandoned(const std::string& path) override {
    // Nothing but a regular file is ever opened here: opening a device may already do something.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return openFailure();
    if (!S_ISREG(named.st_mode)) return Status::failed;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return openFailure();
    struct stat opened {};
    Status outcome = Status::failed;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      outcome = Status::failed;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      outcome = errno == EWOULDBLOCK ? Status::exists : Status::failed;
    } else if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
               named.st_ino != opened.st_ino) {
      outcome = Status::missing;  // replaced meanwhile: what was abandoned is gone
    } else {
      outcome = ::unlink(path.c_str()) == 0 ? Status::ok : openFailure();
    }
    ::close(fd);
    return outcome;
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
