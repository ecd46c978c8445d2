/*
 * Replaces or creates whole files through a temporary file and a rename, and also creates folders
 * and clears leftover temporaries. write() takes its names from temporaryName(), and
 * isTemporaryName() must accept just that form, because sweepTemporaries() offers every match for
 * removal. Disk access goes through the caller's StoreFileSystem, and the only state kept here is
 * an atomic counter.
 */
#include "kit/store/atomic_file.h"

#include <unistd.h>

#include <atomic>
#include <vector>

namespace qs {

namespace AtomicFile {

namespace {

using Status = StoreFileSystem::Status;

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::size_t keptNameBytes = 64;

// Unique within the process; the pid keeps two processes on one folder apart. The target's name is
// cut so that a target of the longest allowed name still leaves room for the suffix.
std::string temporaryName(const std::string& path) {
  // Only distinct values matter, not their order against other memory, so relaxed counting is
  // enough. Process 12 at count 3 writes "/a/b.item" through "/a/.b.item.tmp-12-3".
  static std::atomic<unsigned long long> counter{0};
  return parentOf(path) + "/." + baseName(path).substr(0, keptNameBytes) + std::string(temporaryMark) +
         std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool isTemporaryName(std::string_view name) {
  // The last mark is taken, since the target's own name may contain one. In ".b.item.tmp-12-3" it
  // is at 7, so the kept name has 7 - 1 = 6 bytes; the test for mark < 1 comes first to keep that
  // subtraction from wrapping.
  const auto mark = name.rfind(temporaryMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string_view::npos || mark < 1 ||
      mark - 1 > keptNameBytes) {
    return false;
  }
  const std::string_view numbers = name.substr(mark + temporaryMark.size());
  const auto dash = numbers.find('-');
  return dash != std::string_view::npos && allDigits(numbers.substr(0, dash)) && allDigits(numbers.substr(dash + 1));
}

bool sweepTemporaries(StoreFileSystem& files, const std::string& folder) {
  std::vector<std::string> names;
  if (files.listFolder(folder, names) != Status::ok) return false;
  bool clean = true;
  bool removed = false;
  for (const auto& name : names) {
    if (!isTemporaryName(name)) continue;
    switch (files.removeAbandoned(folder + "/" + name)) {
      case Status::ok:
        removed = true;
        break;
      case Status::exists:   // its writer is still at work
      case Status::missing:  // gone meanwhile
        break;
      case Status::failed:
        clean = false;
        break;
    }
  }
  // One sync after the loop covers all the removals.
  if (removed && files.syncDirectory(folder) != Status::ok) clean = false;
  return clean;
}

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
  // Missing means the parent is not there. For "/a/b/c" with only "/a" present, the recursion
  // creates b and syncs "/a", then this level creates c and syncs "/a/b".
  if (made == Status::missing) {
    if (!makeDirectories(files, parentOf(path), mode)) return false;
    made = files.makeDirectory(path, mode);
    // Another process may have created the folder between the two attempts.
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
  // Each attempt draws a new counter value, so a name already taken, perhaps by a leftover of an
  // earlier process with the same pid, is simply skipped. Other errors end the loop at once.
  for (int attempt = 0; attempt < 8 && created == Status::exists; ++attempt) {
    temporary = temporaryName(path);
    created = files.createExclusive(temporary, permissions, handle);
  }
  if (created != Status::ok) return Result::failed;

  // The handle stays open up to the rename, so no sweep takes the temporary file for abandoned.
  const bool durable = files.write(handle, bytes) == Status::ok && files.sync(handle) == Status::ok;
  // For use before the rename only: the target has not been touched yet, and the temporary name
  // still belongs to this write.
  auto abandon = [&](Result result) {
    files.close(handle);
    files.remove(temporary);
    return result;
  };
  if (!durable) return abandon(Result::failed);
  if (beforeCommit && !beforeCommit()) return abandon(Result::conflict);

  const Status committed = mode == Mode::replace ? files.rename(temporary, path)
                                                 : files.renameNoReplace(temporary, path);
  if (committed != Status::ok) return abandon(committed == Status::exists ? Result::exists : Result::failed);
  // The bytes were synced, so a late close error can only be reported, never undone.
  const bool closed = files.close(handle) == Status::ok;
  // The folder sync comes first in the condition, so it runs even when the close failed.
  return files.syncDirectory(parentOf(path)) == Status::ok && closed ? Result::written : Result::failed;
}

}  // namespace AtomicFile

}  // namespace qs
