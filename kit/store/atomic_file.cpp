#include "kit/store/atomic_file.h"

#include <unistd.h>

#include <atomic>

namespace qs {

namespace AtomicFile {

namespace {

using Status = StoreFileSystem::Status;

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Unique within the process; the pid keeps two processes on one folder apart. The target's name is
// cut so that a target of the longest allowed name still leaves room for the suffix.
std::string temporaryName(const std::string& path) {
  static std::atomic<unsigned long long> counter{0};
  return parentOf(path) + "/." + baseName(path).substr(0, 64) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool makeDirectories(StoreFileSystem& files, const std::string& path, unsigned mode) {
  if (path.empty() || path == "/" || path == ".") return true;
  Status made = files.makeDirectory(path, mode);
  if (made == Status::exists) return true;
  if (made == Status::missing) {
    if (!makeDirectories(files, parentOf(path), mode)) return false;
    made = files.makeDirectory(path, mode);
    if (made == Status::exists) return true;
  }
  if (made != Status::ok) return false;
  return files.syncDirectory(parentOf(path)) == Status::ok;
}

Result write(StoreFileSystem& files, const std::string& path, ByteView bytes, Mode mode,
             unsigned permissions, const std::function<bool()>& beforeCommit) {
  std::string temporary;
  StoreFileSystem::Handle handle = -1;
  Status created = Status::exists;
  for (int attempt = 0; attempt < 8 && created == Status::exists; ++attempt) {
    temporary = temporaryName(path);
    created = files.createExclusive(temporary, permissions, handle);
  }
  if (created != Status::ok) return Result::failed;

  bool durable = files.write(handle, bytes) == Status::ok && files.sync(handle) == Status::ok;
  durable = files.close(handle) == Status::ok && durable;
  if (!durable) {
    files.remove(temporary);
    return Result::failed;
  }
  if (beforeCommit && !beforeCommit()) {
    files.remove(temporary);
    return Result::conflict;
  }

  Status committed = mode == Mode::replace ? files.rename(temporary, path)
                                           : files.renameNoReplace(temporary, path);
  if (committed != Status::ok) {
    files.remove(temporary);
    return committed == Status::exists ? Result::exists : Result::failed;
  }
  return files.syncDirectory(parentOf(path)) == Status::ok ? Result::written : Result::failed;
}

}  // namespace AtomicFile

}  // namespace qs
