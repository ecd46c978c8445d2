#pragma once
// The file operations the access log is built from. The store's own month files are opened only
// with O_NOFOLLOW and O_CLOEXEC, so a symbolic link planted in the folder is never written through.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/bytes.h"

namespace qs::AccessLogFiles {

// A file's whole contents; absent when it cannot be opened or read (a folder, a missing file).
std::optional<Bytes> readWhole(const std::string& path);

// The pieces between line feeds, keeping empty ones. `terminated` tells whether the bytes ended
// with a line feed; that final empty piece is not in `lines`.
struct Lines {
  std::vector<std::string_view> lines;
  bool terminated = true;
};
Lines splitLines(ByteView bytes);

// The system's text for an errno value.
std::string errorText(int error);

// Creates the folder and its missing parents with mode 0700, ignoring errors.
void makeFolder(const std::string& path);

// A month file opened for appending, write only, never through a symbolic link, closed on exec;
// created with mode 0600 when `create` is set. -1 with errno set when it cannot be opened.
int openForAppend(const std::string& path, bool create);

// Writes every byte, retrying short and interrupted writes. Returns 0 or the errno of the failed
// call; `written` tells how many bytes reached the file.
int writeAll(int descriptor, std::string_view bytes, std::size_t& written);

}  // namespace qs::AccessLogFiles
