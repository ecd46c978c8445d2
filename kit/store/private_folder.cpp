/*
 * Judges whether a folder may hold the store's files, by kind, owner and permission bits. The
 * constructor fixes the chain of folders once; check() walks it from the base down and stops at
 * the first one that fails, and prepare() adds creation between two checks. Reports and file
 * refusals share lock_, which guards the memory of what was already logged.
 */
#include "kit/store/private_folder.h"

#include <unistd.h>

#include "kit/base/diagnostic_log.h"
#include "kit/store/atomic_file.h"

namespace qs {

namespace {

using Status = StoreFileSystem::Status;
using Entry = StoreFileSystem::Entry;

// Mode 0755 passes, while 0775 fails because 0775 & 0022 leaves 0020.
constexpr unsigned othersMayWrite = 0022;
constexpr unsigned othersMayAccess = 0077;

constexpr std::string_view notAFolder = "is not a folder";
constexpr std::string_view foreignOwner = "belongs to another user";
constexpr std::string_view openToWrites = "can be changed by other users";
constexpr std::string_view openToOthers = "is open to other users";
constexpr std::string_view notChecked = "cannot be checked";

// The character after the prefix must be a slash: "/a/b" is above "/a/b/c" but not above "/a/bc".
bool isAtOrAbove(const std::string& base, const std::string& path) {
  if (base.empty()) return false;
  if (base == path || base == "/") return true;
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

}  // namespace

PrivateFolder::PrivateFolder(std::string path, std::string base, std::shared_ptr<StoreFileSystem> files,
                             std::string owner)
    : path_(std::move(path)), files_(std::move(files)), owner_(std::move(owner)) {
  if (!isAtOrAbove(base, path_)) base = AtomicFile::parentOf(path_);
  // Climbs to the base, putting each parent in front: "/h/s/x" with base "/h" gives "/h", "/h/s",
  // "/h/s/x".
  for (std::string folder = path_;; folder = AtomicFile::parentOf(folder)) {
    chain_.insert(chain_.begin(), folder);
    if (folder == base || folder == "/" || folder == ".") break;
  }
}

PrivateFolder::State PrivateFolder::check() {
  const unsigned user = ::geteuid();
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    const std::string& folder = chain_[i];
    Entry entry;
    const Status found = files_->inspect(folder, i == 0, entry);
    std::string_view why;
    // Every folder before this one has already passed, so prepare() creates only below checked
    // folders.
    if (found == Status::missing) return State::missing;
    if (found != Status::ok) {
      why = notChecked;
    } else if (entry.kind != Entry::Kind::folder) {
      why = notAFolder;
    } else if (entry.owner != user) {
      why = foreignOwner;
    } else if ((entry.mode & othersMayWrite) != 0) {
      why = openToWrites;
    } else {
      continue;
    }
    report(folder, why);
    return State::unsafe;
  }
  std::lock_guard hold(lock_);
  // Forgetting the last report lets the same fault be logged again if it returns.
  reportedFolder_.clear();
  return State::ready;
}

bool PrivateFolder::prepare() {
  switch (check()) {
    case State::ready:
      return true;
    case State::unsafe:
      return false;
    case State::missing:
      break;
  }
  return AtomicFile::makeDirectories(*files_, path_, folderMode) && check() == State::ready;
}

bool PrivateFolder::isPrivate(const std::string& file, const StoreFileSystem::ReadResult& read) {
  std::string_view why;
  if (read.owner != ::geteuid()) {
    why = foreignOwner;
  } else if ((read.mode & othersMayAccess) != 0) {
    why = openToOthers;
  } else {
    return true;
  }
  const std::string line = owner_ + ": " + file + " " + std::string(why) + "; it is not used";
  std::lock_guard hold(lock_);
  // The line holds both path and reason, so a file is logged again only for a different reason.
  if (reportedFiles_.insert(line).second) diagnosticLog(line);
  return false;
}

void PrivateFolder::report(const std::string& folder, std::string_view why) {
  const std::string line = owner_ + ": the folder " + folder + " " + std::string(why) + "; the store is unavailable";
  std::lock_guard hold(lock_);
  if (line == reportedFolder_) return;
  reportedFolder_ = line;
  diagnosticLog(line);
}

}  // namespace qs
