#pragma once
// The download folder on disk: where it is, checking or making it, part files, free space, the
// origin mark of received files, the exclusive move of a finished file into place and the removal of
// part files left by earlier runs. No state in memory; every operation is a plain function.
//
// Part files are named "<UUID>.quillspan-part" (upper-case UUID) and created exclusively, mode 0600.
// Finished files only ever arrive under their name through a rename that never replaces anything, so
// two engines picking one name at the same moment are safe: one wins, the other takes the next
// number. Received files keep mode 0600, so none is ever executable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/result.h"
#include "kit/crypto/random_source.h"
#include "kit/store/store_file_system.h"
#include "kit/transfer/folder_file_system.h"

namespace qs::FileStore {

inline constexpr std::string_view partSuffix = ".quillspan-part";
inline constexpr std::string_view subfolderName = "Quillspan";
// Desktops show where a downloaded file came from through this attribute; there is no quarantine
// on Linux.
inline constexpr std::string_view originAttribute = "user.xdg.origin.url";
inline constexpr std::string_view originValue = "quillspan:received-file";

inline constexpr std::string_view folderCannotBeCreatedText = "The download folder cannot be created.";
inline constexpr std::string_view folderNotUsableText = "The download folder is not usable.";
inline constexpr std::string_view folderIsLinkText = "The download folder is a link.";
inline constexpr std::string_view folderNotAFolderText = "The download folder is not a folder.";
inline constexpr std::string_view cannotCreateText = "The file cannot be created in the download folder.";
inline constexpr std::string_view cannotSaveText = "The file cannot be saved in the download folder.";
inline constexpr std::string_view tooManyNamesText = "Too many files with this name.";
inline constexpr int maxNumbered = 9999;

struct Failure {
  enum class Kind { folder, io, noSpace };
  Kind kind = Kind::io;
  // Shown to users and sent to peers; empty for noSpace.
  std::string text;

  static Failure folder(std::string_view text) { return {Kind::folder, std::string(text)}; }
  static Failure io(std::string_view text) { return {Kind::io, std::string(text)}; }
  static Failure noSpace() { return {Kind::noSpace, {}}; }

  friend bool operator==(const Failure&, const Failure&) = default;
};

struct Temp {
  StoreFileSystem::Handle handle = -1;
  std::string path;
};

// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME" alone names no folder), else
// ~/Downloads; then "Quillspan". Absent when no home folder is known. Not created here.
std::optional<std::string> downloadFolder();

// Makes sure the folder exists (creating missing parents) and is a real directory, not a link.
std::optional<Failure> prepare(const std::string& folder);

// A fresh part file in the folder, named from the random source.
Result<Temp, Failure> createTemp(StoreFileSystem& files, const std::string& folder, RandomSource& random);

// Renames the part file to the name, or to its first free numbered variant, never replacing an
// existing file; the final path on success. On failure the part file stays where it was.
Result<std::string, Failure> moveIntoPlace(StoreFileSystem& files, const std::string& temp,
                                           const std::string& folder, const std::string& name);
// The same for a part file in `source`, a folder moved away from the path since the file was made:
// the file goes into `files`, the folder now at the path (on the same volume only).
Result<std::string, Failure> moveIntoPlace(FolderFileSystem& files, const FolderFileSystem& source,
                                           const std::string& temp, const std::string& folder,
                                           const std::string& name);

// Bytes available to this user on the volume that holds the path; absent when the system does not say.
std::optional<std::uint64_t> freeSpace(const std::string& path);

// Sets the origin attribute on an open file; returns the errno of a failure (0 on success), which
// callers ignore: file systems without user attributes still receive files.
int markQuarantine(int fd);

// Deletes every regular file of the exact part-file form in the folder that no engine holds open;
// everything else, links included, is left alone. Reports nothing.
void removeLeftovers(StoreFileSystem& files, const std::string& folder);

// Whether the name has the exact form of a part file ("<UPPER-CASE UUID>.quillspan-part").
bool isPartFileName(std::string_view name);

}  // namespace qs::FileStore
