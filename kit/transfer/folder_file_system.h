#pragma once
// The file operations of one folder, opened once without following a link, each step a *at() call on
// that descriptor, so a folder swapped for a link after the check cannot redirect a write. Paths
// must be the folder's path, or the folder's path, "/" and one plain name; anything else fails.
//
// A created file is locked until its handle closes, so removeAbandoned() of another engine sharing the
// folder leaves a part file in use alone.
//
// The descriptor keeps the folder it was opened on: a folder moved away stays reachable through it,
// and one removed stays an empty, deleted directory. isAtPath() tells whether the folder now at the
// path is still this one. readFile and makeDirectory are not offered (they fail). After a failed write, errno tells why
// (ENOSPC for a full volume). Safe to use from several threads.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/store/store_file_system.h"

namespace qs {

class FolderFileSystem final : public StoreFileSystem {
 public:
  // Absent when the folder cannot be opened as a directory (also when it is a link).
  static std::shared_ptr<FolderFileSystem> open(const std::string& folder);
  ~FolderFileSystem() override;
  FolderFileSystem(const FolderFileSystem&) = delete;
  FolderFileSystem& operator=(const FolderFileSystem&) = delete;

  const std::string& folder() const { return folder_; }
  int descriptor() const { return fd_; }
  // True while the directory at the path (not followed) is the one held: same device and inode.
  bool isAtPath() const;
  // renameNoReplace() of a file in `source` (the same path, another folder: one moved away) into
  // this folder.
  Status renameNoReplaceFrom(const FolderFileSystem& source, const std::string& from, const std::string& to);

  ReadResult readFile(const std::string& path, std::size_t maxBytes) override;
  Status inspect(const std::string& path, bool followLink, Entry& entry) override;
  Status listFolder(const std::string& path, std::vector<std::string>& names) override;
  Status makeDirectory(const std::string& path, unsigned mode) override;
  Status createExclusive(const std::string& path, unsigned mode, Handle& handle) override;
  Status write(Handle handle, ByteView bytes) override;
  Status sync(Handle handle) override;
  Status close(Handle handle) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status renameNoReplace(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status removeAbandoned(const std::string& path) override;
  Status syncDirectory(const std::string& path) override;

 private:
  FolderFileSystem(std::string folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  // The plain name inside the folder, or absent for a path elsewhere.
  std::optional<std::string> nameOf(const std::string& path) const;

  const std::string folder_;
  const int fd_;
};

}  // namespace qs
