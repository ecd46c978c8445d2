/*
 * Turns raw window property and /proc bytes into UTF-8 text and picks an application's id and name
 * from the results. Text is cut at the first NUL before it is converted.
 */
#include "platform/linux/window_text.h"

#include <fstream>
#include <iterator>

#include "kit/base/utf8.h"

namespace qs {
namespace {

std::string_view upToNul(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

}  // namespace

std::string windowTextFromUtf8(std::string_view bytes) { return toValidUtf8(upToNul(bytes)); }

// Latin-1 codes equal Unicode code points. The unsigned cast keeps 0xE9 as U+00E9 where char is
// signed.
std::string windowTextFromLatin1(std::string_view bytes) {
  std::string out;
  for (char c : upToNul(bytes)) appendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

// Expects two strings parted by a NUL, as in "xterm", NUL, "XTerm", NUL; the final NUL may be
// absent. An empty class name counts as no answer.
std::optional<WmClass> parseWmClass(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  WmClass result{windowTextFromLatin1(bytes.substr(0, nul)), windowTextFromLatin1(bytes.substr(nul + 1))};
  if (result.className.empty()) return std::nullopt;
  return result;
}

std::string processNameFromComm(std::string_view bytes) {
  std::string_view name = upToNul(bytes);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
  return toValidUtf8(name);
}

// The id is the first non-empty candidate in the order given, but the name comes only from the
// class or process name: "org.kde.kate" with class "kate" yields that id and the name "kate".
WindowApplication windowApplication(std::string_view gtkApplicationID, std::string_view kdeDesktopFile,
                                    std::string_view wmClassName, std::string_view processName) {
  WindowApplication app;
  for (std::string_view candidate : {gtkApplicationID, kdeDesktopFile, wmClassName, processName}) {
    if (!candidate.empty()) {
      app.id = std::string(candidate);
      break;
    }
  }
  app.name = std::string(wmClassName.empty() ? processName : wmClassName);
  return app;
}

// A process that has already exited reads as empty text, not as an error.
std::string processNameOf(std::int32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return processNameFromComm(bytes);
}

}  // namespace qs
