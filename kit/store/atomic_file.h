#pragma once
// Whole-file writes that a crash at any moment leaves either entirely old or entirely new: the
// bytes go to a fresh temporary file beside the target, are synced, and only then take the
// target's name, after which the folder is synced. A reader never sees a torn file and a write
// reported as done survives a power cut.

#include <functional>
#include <string>

#include "kit/base/bytes.h"
#include "kit/store/store_file_system.h"

namespace qs {

namespace AtomicFile {

enum class Mode {
  replace,     // the new file takes the place of whatever is there
  createOnly,  // the new file appears only if nothing is there yet; nothing is ever replaced
};

enum class Result {
  written,
  exists,    // createOnly found the name taken; nothing changed
  conflict,  // beforeCommit said no; nothing changed
  failed,    // the target may be old or new (only a failed folder sync leaves it new)
};

// beforeCommit runs after the temporary file is durable and right before it takes the target's
// name; returning false abandons the write (a last check that the target did not change meanwhile).
Result write(StoreFileSystem& files, const std::string& path, ByteView bytes, Mode mode,
             unsigned permissions, const std::function<bool()>& beforeCommit = {});

// The folder part of a path ("." for a bare name).
std::string parentOf(const std::string& path);

// Creates the folder and its missing parents with the given mode, syncing the parent of each one
// it creates so that the new entries themselves survive a power cut. True when the folder exists.
bool makeDirectories(StoreFileSystem& files, const std::string& path, unsigned mode);

}  // namespace AtomicFile

}  // namespace qs
