#pragma once
// The POSIX steps of StoreFileSystem, each relative to a directory descriptor (AT_FDCWD for plain
// paths), so the process-wide backend and a backend bound to one opened folder share one
// implementation. Reads and creations never follow a symbolic link in the last part of the path.
// A created file is locked (flock) until its handle closes, which is how removeAbandoned tells a
// file in use from one a crash left behind.

#include <cstddef>
#include <string>
#include <vector>

#include "kit/store/store_file_system.h"

namespace qs::PosixAt {

using Status = StoreFileSystem::Status;
using Handle = StoreFileSystem::Handle;

// `missing` for ENOENT and ENOTDIR, `failed` otherwise; reads errno.
Status openFailure();

StoreFileSystem::ReadResult readFile(int dir, const char* path, std::size_t maxBytes);
Status inspect(int dir, const char* path, bool followLink, StoreFileSystem::Entry& entry);
Status listFolder(int dir, const char* path, std::vector<std::string>& names);
Status makeDirectory(int dir, const char* path, unsigned mode);
Status createExclusive(int dir, const char* path, unsigned mode, Handle& handle);
Status write(Handle handle, ByteView bytes);
Status sync(Handle handle);
Status close(Handle handle);
Status rename(int dir, const char* from, const char* to);
Status renameNoReplace(int dir, const char* from, const char* to);
// The same from one folder into another (on the same volume).
Status renameNoReplace(int fromDir, const char* from, int toDir, const char* to);
Status remove(int dir, const char* path);
Status removeAbandoned(int dir, const char* path);

}  // namespace qs::PosixAt
