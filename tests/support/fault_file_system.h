#pragma once
// A file system in memory that can fail any single step or stop the process at any step, and that
// knows what has reached the disk: a power cut keeps only what a sync made durable.
//
// Every call of StoreFileSystem except readFile, inspect and listFolder is one step. failStep(n)
// makes the n-th step from now fail without effect (a failing write still writes half its bytes, as
// a full disk does).
// stopAtStep(n) makes the n-th step and every later one fail without effect, as if the process had
// died there. powerCut() then drops what was not durable:
//   - a file's contents are durable once the file was synced; a file never synced comes back empty;
//   - a folder entry (a creation, rename or removal) is durable once its folder was synced
//     (PowerCut::syncedOnly), or at once (PowerCut::allEntries, how journalling file systems often
//     behave; it shows renames of files whose contents were never synced).
// Outside programs are played by putFile and friends, which are neither counted nor fail; atStep(n)
// runs such an action right before the n-th step.
//
// Every folder and file belongs to the user running the test; folders have mode 0700. A file counts
// as in use (removeAbandoned leaves it) while a handle of it is open.
//
// Paths are absolute, without "." or ".." parts. Safe to use from several threads.
// Keeps of a disk: failing steps, partial writes and what a power cut leaves.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/store/store_file_system.h"

namespace qs {

class FaultFileSystem final : public StoreFileSystem {
 public:
  enum class PowerCut { syncedOnly, allEntries };

  FaultFileSystem() {
    dirs_.insert("/");
    durableDirs_.insert("/");
  }

  // --- what other programs and the test do; durable at once, never counted, never failing ---

  void addDirectories(const std::string& path) {
    std::lock_guard hold(lock_);
    addDirectoriesLocked(path);
  }

  void putFile(const std::string& path, Bytes bytes, unsigned mode = 0600) {
    std::lock_guard hold(lock_);
    addDirectoriesLocked(parentOf(path));
    auto node = std::make_shared<Inode>();
    node->data = std::move(bytes);
    node->durable = node->data;
    node->mode = mode;
    files_[path] = node;
    durableFiles_[path] = node;
  }

  std::optional<Bytes> fileBytes(const std::string& path) const {
    std::lock_guard hold(lock_);
    auto found = files_.find(path);
    if (found == files_.end()) return std::nullopt;
    return found->second->data;
  }

  std::optional<unsigned> fileMode(const std::string& path) const {
    std::lock_guard hold(lock_);
    auto found = files_.find(path);
    if (found == files_.end()) return std::nullopt;
    return found->second->mode;
  }

  bool hasDirectory(const std::string& path) const {
    std::lock_guard hold(lock_);
    return dirs_.count(path) != 0;
  }

  // The names of the files directly in a folder, sorted.
  std::vector<std::string> filesIn(const std::string& dir) const {
    std::lock_guard hold(lock_);
    std::vector<std::string> names;
    for (const auto& [path, node] : files_) {
      if (parentOf(path) == dir) names.push_back(path.substr(dir == "/" ? 1 : dir.size() + 1));
    }
    return names;
  }

  void eraseFile(const std::string& path) {
    std::lock_guard hold(lock_);
    files_.erase(path);
    durableFiles_.erase(path);
  }

  // Reads of the path fail while set (a permission or I/O problem).
  void setUnreadable(const std::string& path, bool on) {
    std::lock_guard hold(lock_);
    if (on) {
      unreadable_.insert(path);
    } else {
      unreadable_.erase(path);
    }
  }

  // --- faults ---

  void failStep(int n) {
    std::lock_guard hold(lock_);
    steps_ = 0;
    failAt_ = n;
    failErrno_ = 0;
  }
  // As failStep, and the failing step leaves `error` in errno, as a failing system call does (ENOSPC
  // for a full volume).
  void failStep(int n, int error) {
    std::lock_guard hold(lock_);
    steps_ = 0;
    failAt_ = n;
    failErrno_ = error;
  }
  void stopAtStep(int n) {
    std::lock_guard hold(lock_);
    steps_ = 0;
    stopAt_ = n;
  }
  // Runs the action (with no lock held) right before the n-th step from now.
  void atStep(int n, std::function<void()> action) {
    std::lock_guard hold(lock_);
    steps_ = 0;
    actionAt_ = n;
    action_ = std::move(action);
  }
  void resetSteps() {
    std::lock_guard hold(lock_);
    steps_ = 0;
  }
  // Steps since the last failStep, stopAtStep, atStep or resetSteps (or since creation).
  int steps() const {
    std::lock_guard hold(lock_);
    return steps_;
  }
  bool stopped() const {
    std::lock_guard hold(lock_);
    return stopped_;
  }

  // Drops everything not durable, forgets open files, and lets the next process run normally.
  void powerCut(PowerCut how) {
    std::lock_guard hold(lock_);
    if (how == PowerCut::allEntries) {
      durableDirs_ = dirs_;
      durableFiles_ = files_;
    }
    dirs_.clear();
    // Shorter paths first, so a folder is kept only when its parent was.
    std::vector<std::string> ordered(durableDirs_.begin(), durableDirs_.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (const auto& dir : ordered) {
      if (dir == "/" || dirs_.count(parentOf(dir)) != 0) dirs_.insert(dir);
    }
    durableDirs_ = dirs_;
    files_.clear();
    for (const auto& [path, node] : durableFiles_) {
      if (dirs_.count(parentOf(path)) == 0) continue;
      node->data = node->durable;
      files_[path] = node;
    }
    durableFiles_ = files_;
    handles_.clear();
    stopped_ = false;
    steps_ = 0;
    failAt_ = stopAt_ = actionAt_ = 0;
    action_ = nullptr;
  }

  // --- StoreFileSystem ---

  ReadResult readFile(const std::string& path, std::size_t maxBytes) override {
    std::lock_guard hold(lock_);
    ReadResult result;
    if (unreadable_.count(path) != 0 || dirs_.count(path) != 0) return result;
    auto found = files_.find(path);
    if (found == files_.end()) {
      result.status = Status::missing;
      return result;
    }
    if (found->second->data.size() > maxBytes) return result;
    result.status = Status::ok;
    result.bytes = found->second->data;
    result.owner = ::geteuid();
    result.mode = found->second->mode;
    return result;
  }

  Status inspect(const std::string& path, bool, Entry& entry) override {
    std::lock_guard hold(lock_);
    entry = Entry{};
    entry.owner = ::geteuid();
    if (dirs_.count(path) != 0) {
      entry.kind = Entry::Kind::folder;
      entry.mode = 0700;
      return Status::ok;
    }
    auto found = files_.find(path);
    if (found == files_.end()) return Status::missing;
    entry.kind = Entry::Kind::file;
    entry.mode = found->second->mode;
    return Status::ok;
  }

  Status listFolder(const std::string& path, std::vector<std::string>& names) override {
    {
      std::lock_guard hold(lock_);
      if (dirs_.count(path) == 0) return files_.count(path) != 0 ? Status::failed : Status::missing;
    }
    std::vector<std::string> found = filesIn(path);
    std::lock_guard hold(lock_);
    for (const auto& dir : dirs_) {
      if (dir != "/" && parentOf(dir) == path) found.push_back(dir.substr(path == "/" ? 1 : path.size() + 1));
    }
    names = std::move(found);
    return Status::ok;
  }

  Status makeDirectory(const std::string& path, unsigned) override {
    const Step s = step();
    if (s.fail) return Status::failed;
    if (dirs_.count(parentOf(path)) == 0) return Status::missing;
    if (dirs_.count(path) != 0 || files_.count(path) != 0) return Status::exists;
    dirs_.insert(path);
    return Status::ok;
  }

  Status createExclusive(const std::string& path, unsigned mode, Handle& handle) override {
    handle = -1;
    const Step s = step();
    if (s.fail) return Status::failed;
    if (dirs_.count(parentOf(path)) == 0) return Status::missing;
    if (dirs_.count(path) != 0 || files_.count(path) != 0) return Status::exists;
    auto node = std::make_shared<Inode>();
    node->mode = mode;
    files_[path] = node;
    handle = nextHandle_++;
    handles_[handle] = node;
    return Status::ok;
  }

  Status write(Handle handle, ByteView bytes) override {
    const Step s = step();
    auto found = handles_.find(handle);
    if (found == handles_.end()) return Status::failed;
    if (s.fail) {
      if (!stopped_) {
        found->second->data.insert(found->second->data.end(), bytes.begin(),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
      }
      return Status::failed;
    }
    found->second->data.insert(found->second->data.end(), bytes.begin(), bytes.end());
    return Status::ok;
  }

  Status sync(Handle handle) override {
    const Step s = step();
    if (s.fail) return Status::failed;
    auto found = handles_.find(handle);
    if (found == handles_.end()) return Status::failed;
    found->second->durable = found->second->data;
    return Status::ok;
  }

  Status close(Handle handle) override {
    const Step s = step();
    handles_.erase(handle);
    return s.fail ? Status::failed : Status::ok;
  }

  Status rename(const std::string& from, const std::string& to) override {
    return move(from, to, false);
  }

  Status renameNoReplace(const std::string& from, const std::string& to) override {
    return move(from, to, true);
  }

  Status remove(const std::string& path) override {
    const Step s = step();
    if (s.fail) return Status::failed;
    if (dirs_.count(path) != 0) return Status::failed;
    return files_.erase(path) != 0 ? Status::ok : Status::missing;
  }

  Status removeAbandoned(const std::string& path) override {
    const Step s = step();
    if (s.fail) return Status::failed;
    if (dirs_.count(path) != 0) return Status::failed;
    auto found = files_.find(path);
    if (found == files_.end()) return Status::missing;
    for (const auto& [handle, node] : handles_) {
      if (node == found->second) return Status::exists;
    }
    files_.erase(found);
    return Status::ok;
  }

  Status syncDirectory(const std::string& path) override {
    const Step s = step();
    if (s.fail) return Status::failed;
    if (dirs_.count(path) == 0) return Status::missing;
    for (auto it = durableFiles_.begin(); it != durableFiles_.end();) {
      it = parentOf(it->first) == path ? durableFiles_.erase(it) : std::next(it);
    }
    for (const auto& [child, node] : files_) {
      if (parentOf(child) == path) durableFiles_[child] = node;
    }
    for (auto it = durableDirs_.begin(); it != durableDirs_.end();) {
      it = *it != "/" && parentOf(*it) == path ? durableDirs_.erase(it) : std::next(it);
    }
    for (const auto& child : dirs_) {
      if (child != "/" && parentOf(child) == path) durableDirs_.insert(child);
    }
    return Status::ok;
  }

  static std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
  }

 private:
  struct Inode {
    Bytes data;     // what the running system sees
    Bytes durable;  // what a power cut leaves
    unsigned mode = 0;
  };

  struct Step {
    std::unique_lock<std::mutex> hold;
    bool fail = false;
  };

  // Counts one step and tells whether it must fail; holds the lock for the step's effect.
  Step step() {
    std::function<void()> action;
    {
      std::lock_guard hold(lock_);
      if (actionAt_ != 0 && steps_ + 1 == actionAt_) {
        action = std::move(action_);
        actionAt_ = 0;
      }
    }
    if (action) action();
    Step s{std::unique_lock(lock_)};
    ++steps_;
    if (stopAt_ != 0 && steps_ >= stopAt_) stopped_ = true;
    s.fail = stopped_ || (failAt_ != 0 && steps_ == failAt_);
    if (failAt_ != 0 && steps_ == failAt_ && failErrno_ != 0) errno = failErrno_;
    return s;
  }

  Status move(const std::string& from, const std::string& to, bool noReplace) {
    const Step s = step();
    if (s.fail) return Status::failed;
    auto source = files_.find(from);
    if (source == files_.end() || dirs_.count(parentOf(to)) == 0) return Status::missing;
    if (dirs_.count(to) != 0) return noReplace ? Status::exists : Status::failed;
    if (noReplace && files_.count(to) != 0) return Status::exists;
    auto node = source->second;
    files_.erase(source);
    files_[to] = node;
    return Status::ok;
  }

  void addDirectoriesLocked(const std::string& path) {
    if (path.empty() || dirs_.count(path) != 0) return;
    addDirectoriesLocked(parentOf(path));
    dirs_.insert(path);
    durableDirs_.insert(path);
  }

  mutable std::mutex lock_;
  std::set<std::string> dirs_;
  std::set<std::string> durableDirs_;
  std::map<std::string, std::shared_ptr<Inode>> files_;
  std::map<std::string, std::shared_ptr<Inode>> durableFiles_;
  std::map<Handle, std::shared_ptr<Inode>> handles_;
  std::set<std::string> unreadable_;
  Handle nextHandle_ = 3;
  int steps_ = 0;
  int failAt_ = 0;
  int failErrno_ = 0;
  int stopAt_ = 0;
  bool stopped_ = false;
  int actionAt_ = 0;
  std::function<void()> action_;
};

}  // namespace qs
