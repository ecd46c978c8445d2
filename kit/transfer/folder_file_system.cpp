/*
 * Performs file operations inside one directory through the descriptor that open() takes and the
 * destructor closes. Callers pass full paths; nameOf() reduces each to a bare entry name, which
 * PosixAt resolves against the descriptor, so the folder's path is not walked again. Calls on the
 * folder itself compare the path with folder_ instead, while write, sync and close need only a
 * handle. Both members are const, so calls share no changing state here.
 */
#include "kit/transfer/folder_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/store/posix_at.h"

namespace qs {

std::shared_ptr<FolderFileSystem> FolderFileSystem::open(const std::string& folder) {
  // O_NOFOLLOW covers only the last component; links earlier in the path are still followed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<FolderFileSystem>(new FolderFileSystem(folder, fd));
}

FolderFileSystem::~FolderFileSystem() { ::close(fd_); }

bool FolderFileSystem::isAtPath() const {
  struct stat held {}, named {};
  // lstat does not follow a link, so even a link leading to the held folder gives false. Inode
  // numbers are unique only within one device, hence both are compared.
  if (::fstat(fd_, &held) != 0 || ::lstat(folder_.c_str(), &named) != 0) return false;
  return S_ISDIR(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

StoreFileSystem::Status FolderFileSystem::renameNoReplaceFrom(const FolderFileSystem& source, const std::string& from,
                                                              const std::string& to) {
  // Each path is checked against its own folder and resolved on its own descriptor, so two folders
  // opened at the same path stay distinct.
  const auto a = source.nameOf(from), b = nameOf(to);
  if (!a || !b) return Status::failed;
  return PosixAt::renameNoReplace(source.fd_, a->c_str(), fd_, b->c_str());
}

std::optional<std::string> FolderFileSystem::nameOf(const std::string& path) const {
  // The length test comes first so that index folder_.size() is in range. For folder "/a/b",
  // "/a/b/c" gives "c", "/a/b/" is too short, and "/a/bc/d" fails because index 4 holds 'c'.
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
  if (path == folder_) return PosixAt::inspect(fd_, ".", true, entry);
  const auto name = nameOf(path);
  if (!name) return Status::failed;
  return PosixAt::inspect(fd_, name->c_str(), followLink, entry);
}

StoreFileSystem::Status FolderFileSystem::listFolder(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  if (path != folder_) return Status::failed;
  return PosixAt::listFolder(fd_, ".", names);
}

StoreFileSystem::Status FolderFileSystem::makeDirectory(const std::string&, unsigned) { return Status::failed; }

StoreFileSystem::Status FolderFileSystem::createExclusive(const std::string& path, unsigned mode, Handle& handle) {
  // Set before the path is checked, so a refused path leaves no earlier descriptor in the caller's
  // variable.
  handle = -1;
  const auto name = nameOf(path);
  if (!name) return Status::failed;
  return PosixAt::createExclusive(fd_, name->c_str(), mode, handle);
}

StoreFileSystem::Status FolderFileSystem::write(Handle handle, ByteView bytes) { return PosixAt::write(handle, bytes); }

StoreFileSystem::Status FolderFileSystem::sync(Handle handle) { return PosixAt::sync(handle); }

StoreFileSystem::Status FolderFileSystem::close(Handle handle) { return PosixAt::close(handle); }

StoreFileSystem::Status FolderFileSystem::rename(const std::string& from, const std::string& to) {
  const auto a = nameOf(from), b = nameOf(to);
  if (!a || !b) return Status::failed;
  return PosixAt::rename(fd_, a->c_str(), b->c_str());
}

StoreFileSystem::Status FolderFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  const auto a = nameOf(from), b = nameOf(to);
  if (!a || !b) return Status::failed;
  return PosixAt::renameNoReplace(fd_, a->c_str(), b->c_str());
}

StoreFileSystem::Status FolderFileSystem::remove(const std::string& path) {
  const auto name = nameOf(path);
  if (!name) return Status::failed;
  return PosixAt::remove(fd_, name->c_str());
}

StoreFileSystem::Status FolderFileSystem::removeAbandoned(const std::string& path) {
  const auto name = nameOf(path);
  if (!name) return Status::failed;
  return PosixAt::removeAbandoned(fd_, name->c_str());
}

StoreFileSystem::Status FolderFileSystem::syncDirectory(const std::string& path) {
  if (path != folder_) return Status::failed;
  return ::fsync(fd_) == 0 ? Status::ok : Status::failed;
}

}  // namespace qs
