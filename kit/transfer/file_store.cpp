/*
 * Locates and prepares the download folder and looks after part files until they get their final
 * names. createTemp() makes a file with a random UUID name and partSuffix, and moveIntoPlace()
 * renames it to the first free variant of the wanted name. isPartFileName() ties these together:
 * it matches the form that createTemp() writes, so removeLeftovers() can find old part files and
 * moveToFreeName() can keep received files out of that form.
 */
#include "kit/transfer/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kit/store/xdg_folders.h"
#include "kit/transfer/file_names.h"

namespace qs::FileStore {

namespace {

constexpr std::size_t maxUserDirsBytes = 64 * 1024;
constexpr std::string_view downloadKey = "XDG_DOWNLOAD_DIR";
constexpr std::size_t uuidTextLength = 36;

// The carriage return is cut only at the end, so lines ending in CR LF parse too.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The folder of one user-dirs.dirs line as xdg-user-dirs reads it: a double-quoted value starting
// with "$HOME" or "/", backslash escaping the next character. "$HOME" alone (or "$HOME/") means
// the entry is switched off.
std::optional<std::string> downloadEntry(std::string_view line, const std::string& home) {
  line = trimmed(line);
  if (line.substr(0, downloadKey.size()) != downloadKey) return std::nullopt;
  line = trimmed(line.substr(downloadKey.size()));
  // A longer key with the same beginning stops here, because the next character is not "=".
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = trimmed(line.substr(1));
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      // Whatever follows the closing quote is ignored.
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view homeWord = "$HOME";
  // With home "/home/user", the value "$HOME//Files" gives "/home/user/Files". "$HOMEWORK" is
  // refused, since only a slash may follow the word.
  if (value.substr(0, homeWord.size()) == homeWord) {
    std::string rest = value.substr(homeWord.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (rest.empty()) return std::nullopt;
    return home + "/" + rest;
  }
  if (value.empty() || value.front() != '/') return std::nullopt;
  return value;
}

// Dashes after 4, 6, 8 and 10 bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
// isPartFileName() accepts upper-case digits only, so the case here must stay in step with it.
std::string uuidText(const std::uint8_t (&raw)[16]) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[raw[i] >> 4];
    text += digits[raw[i] & 0x0F];
  }
  return text;
}

}  // namespace

// Only works out the path and creates nothing. Without a home folder there is no answer; a missing
// config folder, an unreadable file or no usable entry leads to "Downloads" in the home folder.
std::optional<std::string> downloadFolder() {
  const auto home = XdgFolders::home();
  if (!home) return std::nullopt;
  std::optional<std::string> downloads;
  if (const auto config = XdgFolders::configHome()) {
    const auto file = posixStoreFileSystem()->readFile(*config + "/user-dirs.dirs", maxUserDirsBytes);
    if (file.status == StoreFileSystem::Status::ok) {
      const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
      std::size_t start = 0;
      // A last line without a newline is read too: end becomes text.size(), and the next start
      // lies beyond it and ends the loop.
      while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // The last entry wins, as for xdg-user-dirs.
        if (auto entry = downloadEntry(text.substr(start, end - start), *home)) downloads = std::move(entry);
        start = end + 1;
      }
    }
  }
  if (!downloads) downloads = *home + "/Downloads";
  return *downloads + "/" + std::string(subfolderName);
}

std::optional<Failure> prepare(const std::string& folder) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is refused even when it points to a folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Failure::folder(folderCannotBeCreatedText);
    // create_directories also reports success when a folder, or a link to one, appeared in the
    // meantime, so the result is examined again.
    if (::lstat(folder.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      return Failure::folder(folderNotUsableText);
    }
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) return Failure::folder(folderIsLinkText);
  if (!S_ISDIR(st.st_mode)) return Failure::folder(folderNotAFolderText);
  return std::nullopt;
}

Result<Temp, Failure> createTemp(StoreFileSystem& files, const std::string& folder, RandomSource& random) {
  std::uint8_t raw[16] = {};
  // Without random bytes no file is created; there is no fallback to a predictable name.
  if (!random.fill(raw)) return Failure::io(cannotCreateText);
  // A version 4 UUID.
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard UUID variant: 0xFF turns into 0xBF.
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
  Temp temp;
  temp.path = folder + "/" + uuidText(raw) + std::string(partSuffix);
  // Mode 0600 gives access to the file's owner alone.
  if (files.createExclusive(temp.path, 0600, temp.handle) != StoreFileSystem::Status::ok) {
    return Failure::io(cannotCreateText);
  }
  return temp;
}

namespace {

// Tries the name and its numbered variants with `rename(target)`.
template <typename Rename>
Result<std::string, Failure> moveToFreeName(const std::string& folder, const std::string& name, Rename rename) {
  // A received name of the part-file form would be taken for a leftover and deleted later.
  const int first = isPartFileName(name) ? 2 : 1;
  // n = 1 stands for the plain name and 2 for the first numbered one. Starting at 2 is enough to
  // leave the part-file form, because the added mark changes the length that isPartFileName()
  // requires.
  for (int n = first; n <= maxNumbered; ++n) {
    std::string target = folder + "/" + FileNames::numbered(name, n);
    switch (rename(target)) {
      case StoreFileSystem::Status::ok:
        return target;
      // Continues the for loop with the next number. Only a taken name gets here; other failures
      // end the search at once.
      case StoreFileSystem::Status::exists:
        continue;
      default:
        return Failure::io(cannotSaveText);
    }
  }
  return Failure::io(tooManyNamesText);
}

}  // namespace

Result<std::string, Failure> moveIntoPlace(StoreFileSystem& files, const std::string& temp,
                                           const std::string& folder, const std::string& name) {
  // The rename itself reports a taken name, so no separate check can go stale before the move.
  return moveToFreeName(folder, name, [&](const std::string& target) { return files.renameNoReplace(temp, target); });
}

Result<std::string, Failure> moveIntoPlace(FolderFileSystem& files, const FolderFileSystem& source,
                                           const std::string& temp, const std::string& folder,
                                           const std::string& name) {
  return moveToFreeName(folder, name,
                        [&](const std::string& target) { return files.renameNoReplaceFrom(source, temp, target); });
}

std::optional<std::uint64_t> freeSpace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct statvfs vfs {};
  const int rc = ::fstatvfs(fd, &vfs);
  ::close(fd);
  // Memory file systems such as ramfs report no size at all.
  if (rc != 0 || vfs.f_blocks == 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1,000 blocks of
  // 4,096 bytes give 4,096,000. An absent result means unknown, not full.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

int markQuarantine(int fd) {
  // fsetxattr needs a null-terminated name, which a string_view does not promise, hence the copy.
  // The attribute belongs to the open file, so it stays through a later rename.
  const std::string name(originAttribute);
  if (::fsetxattr(fd, name.c_str(), originValue.data(), originValue.size(), 0) != 0) return errno;
  return 0;
}

// Does what it can: if the folder cannot be listed nothing happens, and a file that cannot be
// removed does not stop the rest.
void removeLeftovers(StoreFileSystem& files, const std::string& folder) {
  std::vector<std::string> names;
  if (files.listFolder(folder, names) != StoreFileSystem::Status::ok) return;
  for (const auto& name : names) {
    // A name a peer could choose (say "x.quillspan-part") is never of this exact form.
    if (isPartFileName(name)) (void)files.removeAbandoned(folder + "/" + name);
  }
}

bool isPartFileName(std::string_view name) {
  // The length is tested first, because substr throws when its start lies past the end and the
  // loop below indexes 36 characters.
  if (name.size() != uuidTextLength + partSuffix.size() || name.substr(uuidTextLength) != partSuffix) {
    return false;
  }
  for (std::size_t i = 0; i < uuidTextLength; ++i) {
    const char c = name[i];
    // Positions of the dashes that uuidText() writes. The version and variant digits are not
    // checked.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace qs::FileStore
