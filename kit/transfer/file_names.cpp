/*
 * Refuses a doubtful name instead of repairing it. sanitize() decodes the UTF-8 once, checks the
 * whole path, then cuts out the last component and tests that alone for its edges, characters,
 * length and device names. numbered() does no checks of its own.
 */
#include "kit/transfer/file_names.h"

#include <vector>

#include "kit/base/utf8.h"
#include "kit/transfer/file_limits.h"

namespace qs::FileNames {

namespace {

// Besides control characters, this covers line separators, the byte order mark and the marks that
// change text direction, which can make a name display in another order than it is stored.
bool isRefusedScalar(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == 0xFFFD ||
         c == 0xFFFE || c == 0xFFFF;
}

bool isSeparator(char32_t c) { return c == U'/' || c == U'\\'; }

bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

}  // namespace

std::optional<std::string> sanitize(std::string_view name) {
  if (name.size() > FileLimits::maxInputNameBytes) return std::nullopt;
  // Scalars with the byte offset each starts at, so the result can be cut from the input.
  std::u32string scalars;
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < name.size();) {
    const Utf8Step step = decodeUtf8At(name, pos);
    if (!step.valid || isRefusedScalar(step.codePoint)) return std::nullopt;
    scalars.push_back(step.codePoint);
    starts.push_back(pos);
    pos += step.length;
  }
  // Network paths and drive letters would name another place on other systems.
  if (scalars.size() >= 2) {
    if (isSeparator(scalars[0]) && isSeparator(scalars[1])) return std::nullopt;
    if (isAsciiLetter(scalars[0]) && scalars[1] == U':') return std::nullopt;
  }
  std::size_t componentStart = 0;
  // Runs one step past the end so that the last component is tested for ".." as well. For
  // "docs/a.txt" componentStart ends at 5; for "docs/" it equals the size, which leaves an empty
  // last component that is refused below.
  for (std::size_t i = 0; i <= scalars.size(); ++i) {
    if (i < scalars.size() && !isSeparator(scalars[i])) continue;
    if (i - componentStart == 2 && scalars[componentStart] == U'.' && scalars[componentStart + 1] == U'.') {
      return std::nullopt;
    }
    if (i < scalars.size()) componentStart = i + 1;
  }
  const std::u32string_view last = std::u32string_view(scalars).substr(componentStart);
  if (last.empty() || last == U".") return std::nullopt;
  for (char32_t edge : {last.front(), last.back()}) {
    if (edge == U' ' || edge == U'.') return std::nullopt;
  }
  for (char32_t c : last) {
    if (c < 0x80 && forbidden.find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
  }
  // Turns a scalar index into a byte offset: in "é/a.txt" the last component starts at scalar 2
  // but at byte 3.
  const std::size_t byteStart = componentStart < starts.size() ? starts[componentStart] : name.size();
  std::string result(name.substr(byteStart));
  if (result.size() > FileLimits::maxNameBytes) return std::nullopt;
  if (isReserved(last)) return std::nullopt;
  return result;
}

bool isReserved(std::u32string_view scalars) {
  // Only the part before the first dot counts, without trailing spaces and in upper case, so "nul
  // .tar.gz" is compared as "NUL".
  std::u32string stem(scalars.substr(0, scalars.find(U'.')));
  while (!stem.empty() && stem.back() == U' ') stem.pop_back();
  for (char32_t& c : stem) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  }
  for (std::u32string_view device : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"}) {
    if (stem == device) return true;
  }
  // Port names have exactly one digit, so "COM1" is reserved and "COM10" is not.
  if (stem.size() != 4) return false;
  const std::u32string_view prefix = std::u32string_view(stem).substr(0, 3);
  if (prefix != U"COM" && prefix != U"LPT") return false;
  const char32_t digit = stem[3];
  return (digit >= U'0' && digit <= U'9') || digit == U'\u00B9' || digit == U'\u00B2' || digit == U'\u00B3';
}

std::string numbered(std::string_view name, int n) {
  if (n < 2) return std::string(name);
  const std::string mark = " (" + std::to_string(n) + ")";
  const std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".profile" becomes ".profile (2)", while "a.tar.gz"
  // becomes "a.tar (2).gz".
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + mark;
  return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

}  // namespace qs::FileNames
