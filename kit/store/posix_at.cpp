#include "kit/store/posix_at.h"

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

namespace qs::PosixAt {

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

}  // namespace

Status openFailure() { return errno == ENOENT || errno == ENOTDIR ? Status::missing : Status::failed; }

StoreFileSystem::ReadResult readFile(int dir, const char* path, std::size_t maxBytes) {
  StoreFileSystem::ReadResult result;
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    result.status = openFailure();
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > maxBytes) {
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

Status inspect(int dir, const char* path, bool followLink, StoreFileSystem::Entry& entry) {
  using Entry = StoreFileSystem::Entry;
  entry = Entry{};
  struct stat st {};
  if (::fstatat(dir, path, &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return openFailure();
  entry.kind = S_ISDIR(st.st_mode)   ? Entry::Kind::folder
               : S_ISREG(st.st_mode) ? Entry::Kind::file
                                     : Entry::Kind::other;
  entry.owner = st.st_uid;
  entry.mode = st.st_mode & 07777;
  return Status::ok;
}

Status listFolder(int dir, const char* path, std::vector<std::string>& names) {
  names.clear();
  // A descriptor of its own, so the listing position is never shared with another caller.
  int fd = ::openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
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

Status makeDirectory(int dir, const char* path, unsigned mode) {
  if (::mkdirat(dir, path, static_cast<mode_t>(mode)) == 0) {
    // mkdir honours the umask, which may only take bits away; make the mode exact.
    ::fchmodat(dir, path, static_cast<mode_t>(mode), 0);
    return Status::ok;
  }
  if (errno == EEXIST) return Status::exists;
  return errno == ENOENT ? Status::missing : Status::failed;
}

Status createExclusive(int dir, const char* path, unsigned mode, Handle& handle) {
  handle = -1;
  int fd = ::openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return Status::exists;
    return errno == ENOENT ? Status::missing : Status::failed;
  }
  // The umask may only take bits away; make the mode exact.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    ::close(fd);
    ::unlinkat(dir, path, 0);
    return Status::failed;
  }
  // The lock marks the file as in use until the handle is closed. A sweep of abandoned files may
  // have taken the new file before the lock was in place; then it is gone and another name is due.
  struct stat st {};
  if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
    ::close(fd);
    ::unlinkat(dir, path, 0);
    return Status::failed;
  }
  if (st.st_nlink == 0) {
    ::close(fd);
    return Status::exists;
  }
  handle = fd;
  return Status::ok;
}

Status write(Handle handle, ByteView bytes) {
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

Status sync(Handle handle) { return ::fsync(handle) == 0 ? Status::ok : Status::failed; }

Status close(Handle handle) {
  // Linux releases the descriptor even when close reports an error; never retry it.
  return ::close(handle) == 0 ? Status::ok : Status::failed;
}

Status rename(int dir, const char* from, const char* to) {
  if (::renameat(dir, from, dir, to) == 0) return Status::ok;
  return errno == ENOENT ? Status::missing : Status::failed;
}

Status renameNoReplace(int dir, const char* from, const char* to) { return renameNoReplace(dir, from, dir, to); }

Status renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return Status::ok;
  if (errno == EEXIST) return Status::exists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return errno == ENOENT ? Status::missing : Status::failed;
  }
  // File systems without RENAME_NOREPLACE: a hard link also fails when the target exists.
  if (::linkat(fromDir, from, toDir, to, 0) != 0) {
    if (errno == EEXIST) return Status::exists;
    return errno == ENOENT ? Status::missing : Status::failed;
  }
  ::unlinkat(fromDir, from, 0);
  return Status::ok;
}

Status remove(int dir, const char* path) {
  if (::unlinkat(dir, path, 0) == 0) return Status::ok;
  return errno == ENOENT ? Status::missing : Status::failed;
}

Status removeAbandoned(int dir, const char* path) {
  // Nothing but a regular file is ever opened here: opening a device may already do something.
  struct stat named {};
  if (::fstatat(dir, path, &named, AT_SYMLINK_NOFOLLOW) != 0) return openFailure();
  if (!S_ISREG(named.st_mode)) return Status::failed;
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return openFailure();
  struct stat opened {};
  Status outcome = Status::failed;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    outcome = Status::failed;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    outcome = errno == EWOULDBLOCK ? Status::exists : Status::failed;
  } else if (::fstatat(dir, path, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
             named.st_ino != opened.st_ino) {
    outcome = Status::missing;  // replaced meanwhile: what was abandoned is gone
  } else {
    outcome = ::unlinkat(dir, path, 0) == 0 ? Status::ok : openFailure();
  }
  ::close(fd);
  return outcome;
}

}  // namespace qs::PosixAt
