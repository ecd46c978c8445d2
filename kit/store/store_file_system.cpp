/*
 * Backs the store's file operations with PosixAt, whose path calls take a folder descriptor and a
 * path. The forwarded path calls pass AT_FDCWD, so a relative path is resolved against the
 * process's working directory and an absolute one is used as it stands. Only the folder sync is
 * spelled out here, with a descriptor that it opens and closes itself. The class has no fields, so
 * one instance serves all callers.
 */
#include "kit/store/store_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kit/store/posix_at.h"

namespace qs {

namespace {

class PosixStoreFileSystem final : public StoreFileSystem {
 public:
  ReadResult readFile(const std::string& path, std::size_t maxBytes) override {
    return PosixAt::readFile(AT_FDCWD, path.c_str(), maxBytes);
  }
  Status inspect(const std::string& path, bool followLink, Entry& entry) override {
    return PosixAt::inspect(AT_FDCWD, path.c_str(), followLink, entry);
  }
  Status listFolder(const std::string& path, std::vector<std::string>& names) override {
    return PosixAt::listFolder(AT_FDCWD, path.c_str(), names);
  }
  Status makeDirectory(const std::string& path, unsigned mode) override {
    return PosixAt::makeDirectory(AT_FDCWD, path.c_str(), mode);
  }
  Status createExclusive(const std::string& path, unsigned mode, Handle& handle) override {
    return PosixAt::createExclusive(AT_FDCWD, path.c_str(), mode, handle);
  }
  Status write(Handle handle, ByteView bytes) override { return PosixAt::write(handle, bytes); }
  Status sync(Handle handle) override { return PosixAt::sync(handle); }
  Status close(Handle handle) override { return PosixAt::close(handle); }
  Status rename(const std::string& from, const std::string& to) override {
    return PosixAt::rename(AT_FDCWD, from.c_str(), to.c_str());
  }
  Status renameNoReplace(const std::string& from, const std::string& to) override {
    return PosixAt::renameNoReplace(AT_FDCWD, from.c_str(), to.c_str());
  }
  Status remove(const std::string& path) override { return PosixAt::remove(AT_FDCWD, path.c_str()); }
  Status removeAbandoned(const std::string& path) override {
    return PosixAt::removeAbandoned(AT_FDCWD, path.c_str());
  }

  Status syncDirectory(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only ENOENT counts as missing: a regular file at the path makes O_DIRECTORY fail with
    // ENOTDIR, which is reported as failed.
    if (fd < 0) return errno == ENOENT ? Status::missing : Status::failed;
    // The result is kept until the descriptor is closed, so a failed sync does not leak it.
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? Status::ok : Status::failed;
  }
};

}  // namespace

std::shared_ptr<StoreFileSystem> posixStoreFileSystem() {
  // Built on the first call; the language makes that initialization happen once even when several
  // threads arrive together.
  static const std::shared_ptr<StoreFileSystem> instance = std::make_shared<PosixStoreFileSystem>();
  return instance;
}

}  // namespace qs
