#include "kit/transfer/folder_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qs {

std::shared_ptr<FolderFileSystem> FolderFileSystem::open(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<FolderFileSystem>(new FolderFileSystem(folder, fd));
}

FolderFileSystem::~FolderFileSystem() { ::close(fd_); }

std::optional<std::string> FolderFileSystem::nameOf(const std::string& path) const {
  if (path.size() <= folder_.size() + 1 || path.compare(0, folder_.size(), folder_) != 0 ||
      path[folder_.size()] != '/') {
    return std::nullopt;
  }
  std::string name = path.substr(folder_.size() + 1);
  if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  return name;
}

StoreFileSystem::ReadResult FolderFileSystem::readFile(const std::string&, std::size_t) { return {}; }

StoreFileSystem::Status FolderFileSystem::inspect(const std::string& path, bool followLink, Entry& entry) {
  entry = Entry{};
  struct stat st {};
  if (path == folder_) {
    if (::fstat(fd_, &st) != 0) return Status::failed;
  } else {
    const auto name = nameOf(path);
    if (!name) return Status::failed;
    if (::fstatat(fd_, name->c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Status::missing : Status::failed;
    }
  }
  entry.kind = S_ISDIR(st.st_mode) ? Entry::Kind::folder : S_ISREG(st.st_mode) ? Entry::Kind::file : Entry::Kind::other;
  entry.owner = st.st_uid;
  entry.mode = st.st_mode & 07777;
  return Status::ok;
}

StoreFileSystem::Status FolderFileSystem::listFolder(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  if (path != folder_) return Status::failed;
  // A descriptor of its own, so the listing position is not shared with other callers.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::failed;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return Status::failed;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  return complete ? Status::ok : Status::failed;
}

StoreFileSystem::Status FolderFileSystem::makeDirectory(const std::string&, unsigned) { return Status::failed; }

StoreFileSystem::Status FolderFileSystem::createExclusive(const std::string& path, unsigned mode, Handle& handle) {
  handle = -1;
  const auto name = nameOf(path);
  if (!name) return Status::failed;
  const int fd = ::openat(fd_, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
  if (fd < 0) return errno == EEXIST ? Status::exists : Status::failed;
  // The umask may only take bits away; make the mode exact.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    ::close(fd);
    ::unlinkat(fd_, name->c_str(), 0);
    return Status::failed;
  }
  // Marks the file as in use until the handle closes; a sweep that took the new file before the
  // lock was in place has unlinked it, and then another name is due.
  struct stat st {};
  if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
    ::close(fd);
    ::unlinkat(fd_, name->c_str(), 0);
    return Status::failed;
  }
  if (st.st_nlink == 0) {
    ::close(fd);
    return Status::exists;
  }
  handle = fd;
  return Status::ok;
}

StoreFileSystem::Status FolderFileSystem::write(Handle handle, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(handle, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::failed;
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::ok;
}

StoreFileSystem::Status FolderFileSystem::sync(Handle handle) {
  return ::fsync(handle) == 0 ? Status::ok : Status::failed;
}

StoreFileSystem::Status FolderFileSystem::close(Handle handle) {
  // Linux releases the descriptor even when close reports an error; never retry it.
  return ::close(handle) == 0 ? Status::ok : Status::failed;
}

StoreFileSystem::Status FolderFileSystem::rename(const std::string& from, const std::string& to) {
  const auto a = nameOf(from), b = nameOf(to);
  if (!a || !b) return Status::failed;
  if (::renameat(fd_, a->c_str(), fd_, b->c_str()) == 0) return Status::ok;
  return errno == ENOENT ? Status::missing : Status::failed;
}

StoreFileSystem::Status FolderFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  const auto a = nameOf(from), b = nameOf(to);
  if (!a || !b) return Status::failed;
  if (::renameat2(fd_, a->c_str(), fd_, b->c_str(), RENAME_NOREPLACE) == 0) return Status::ok;
  if (errno == EEXIST) return Status::exists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return errno == ENOENT ? Status::missing : Status::failed;
  }
  // File systems without RENAME_NOREPLACE: a hard link also fails when the target exists.
  if (::linkat(fd_, a->c_str(), fd_, b->c_str(), 0) != 0) {
    if (errno == EEXIST) return Status::exists;
    return errno == ENOENT ? Status::missing : Status::failed;
  }
  ::unlinkat(fd_, a->c_str(), 0);
  return Status::ok;
}

StoreFileSystem::Status FolderFileSystem::remove(const std::string& path) {
  const auto name = nameOf(path);
  if (!name) return Status::failed;
  if (::unlinkat(fd_, name->c_str(), 0) == 0) return Status::ok;
  return errno == ENOENT ? Status::missing : Status::failed;
}

StoreFileSystem::Status FolderFileSystem::removeAbandoned(const std::string& path) {
  const auto name = nameOf(path);
  if (!name) return Status::failed;
  struct stat named {};
  if (::fstatat(fd_, name->c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status::missing : Status::failed;
  }
  // Nothing but a regular file is ever opened here: opening a device may already do something.
  if (!S_ISREG(named.st_mode)) return Status::failed;
  const int fd = ::openat(fd_, name->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Status::missing : Status::failed;
  struct stat opened {};
  Status outcome = Status::failed;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    outcome = Status::failed;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    outcome = errno == EWOULDBLOCK ? Status::exists : Status::failed;
  } else if (::fstatat(fd_, name->c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
             named.st_ino != opened.st_ino) {
    outcome = Status::missing;
  } else {
    outcome = ::unlinkat(fd_, name->c_str(), 0) == 0 ? Status::ok : Status::failed;
  }
  ::close(fd);
  return outcome;
}

StoreFileSystem::Status FolderFileSystem::syncDirectory(const std::string& path) {
  if (path != folder_) return Status::failed;
  return ::fsync(fd_) == 0 ? Status::ok : Status::failed;
}

}  // namespace qs
