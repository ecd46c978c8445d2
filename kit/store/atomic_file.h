#pragma once
// Whole-file writes that a crash at any moment leaves either entirely old or entirely new: the
// bytes go to a fresh temporary file beside the target, are synced, and only then take the
// target's name, after which the folder is synced. A reader never sees a torn file and a write
// reported as done survives a power cut.
//
// A writer that dies before the rename leaves its temporary file behind (".<target name>.tmp-<pid>-<n>",
// the target's name cut to 64 bytes). The file stays in use while its writer holds it open, also
// across the rename; sweepTemporaries() removes only those no writer holds any more.

#include <functional>
#include <string>
#include <string_view>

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
  failed,    // the target may be old or new (only a failure after the rename leaves it new: closing
             // the synced temporary file, or the folder sync)
};

// beforeCommit runs after the temporary file is durable and right before it takes the target's
// name; returning false abandons the write (a last check that the target did not change meanwhile).
Result write(StoreFileSystem& files, const std::string& path, ByteView bytes, Mode mode,
             unsigned permissions, const std::function<bool()>& beforeCommit = {});

// Whether a file name has the form of a temporary file of write().
bool isTemporaryName(std::string_view name);

// Removes the abandoned temporary files of write() from the folder (regular files only, symbolic
// links neither followed nor removed) and syncs the folder when it removed any. False when the
// folder could not be listed or an abandoned file could not be removed.
bool sweepTemporaries(StoreFileSystem& files, const std::string& folder);

// The folder part of a path ("." for a bare name).
std::string parentOf(const std::string& path);

// Creates the folder and its missing parents with the given mode, syncing the parent of each one
// it creates so that the new entries themselves survive a power cut. True when the folder exists.
bool makeDirectories(StoreFileSystem& files, const std::string& path, unsigned mode);

}  // namespace AtomicFile

}  // namespace qs
