#pragma once
// The handful of file operations the preferences file, the item store and the integrity secret are
// built from. Each is one system call (or close to it), so a test double can fail any single step
// or cut the process off between two steps and then drop whatever had not reached the disk.
//
// All operations are synchronous, report their outcome in the return value and never throw.
// The POSIX backend is safe to use from several threads at once. Its file reads and creations never
// follow a symbolic link in the last part of a path: the store writes its files by renaming, so a
// link there was put in place by someone else.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/bytes.h"

namespace qs {

class StoreFileSystem {
 public:
  enum class Status {
    ok,
    missing,  // the path (or a folder on the way) does not exist
    exists,   // the target of a no-replace step already exists
    failed,   // anything else; the caller must not assume the step had or had no effect
  };

  struct ReadResult {
    Status status = Status::failed;
    Bytes bytes;
    // Of the file read (when ok).
    unsigned owner = 0;
    unsigned mode = 0;  // the permission bits
  };

  struct Entry {
    enum class Kind { folder, file, other };  // `other` also for a symbolic link that is not followed
    Kind kind = Kind::other;
    unsigned owner = 0;
    unsigned mode = 0;  // the permission bits, with set-id and sticky bits
  };

  // An open file for writing. -1 is no file.
  using Handle = int;

  virtual ~StoreFileSystem() = default;

  // The whole regular file. A file larger than maxBytes, or anything that is not a regular file
  // (a symbolic link too), is `failed`, so that a stray device or a huge file never ends up in
  // memory. No copy of the bytes is left behind in buffers the call used.
  virtual ReadResult readFile(const std::string& path, std::size_t maxBytes) = 0;

  // What is at the path. A symbolic link in the last part is followed only when `followLink` says so.
  virtual Status inspect(const std::string& path, bool followLink, Entry& entry) = 0;
  // The names in a folder (without "." and ".."), in no particular order.
  virtual Status listFolder(const std::string& path, std::vector<std::string>& names) = 0;

  // One folder (not its parents). `exists` when it is already there (of whatever kind).
  virtual Status makeDirectory(const std::string& path, unsigned mode) = 0;

  // Creates a new file for writing; `exists` when the path is taken. The mode is applied exactly,
  // whatever the process's umask says. While the handle is open the file counts as in use, so
  // removeAbandoned() leaves it alone.
  virtual Status createExclusive(const std::string& path, unsigned mode, Handle& handle) = 0;
  // Writes all bytes (retrying short writes).
  virtual Status write(Handle handle, ByteView bytes) = 0;
  virtual Status sync(Handle handle) = 0;
  // Closes the handle in every case; `failed` reports a delayed write error.
  virtual Status close(Handle handle) = 0;

  // Atomically puts `from` in the place of `to`, replacing what was there.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Atomically puts `from` at `to` only when `to` does not exist yet (`exists` otherwise, with
  // `from` left in place). Never replaces anything.
  virtual Status renameNoReplace(const std::string& from, const std::string& to) = 0;
  // Removes a file; `missing` when there was none.
  virtual Status remove(const std::string& path) = 0;
  // Removes a regular file (a symbolic link is not followed) that no handle holds open any more, as
  // a file left by a writer that died; `exists` when it is still in use, `failed` when it is no
  // regular file.
  virtual Status removeAbandoned(const std::string& path) = 0;
  // Makes the folder's entries (creations, renames, removals) durable.
  virtual Status syncDirectory(const std::string& path) = 0;
};

// The real file system.
std::shared_ptr<StoreFileSystem> posixStoreFileSystem();

}  // namespace qs
