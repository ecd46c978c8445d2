/*
 * Works out per-user base folders as text, from an environment variable first and the home folder
 * second; nothing here creates a folder or checks that it exists.
 */
#include "kit/store/xdg_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qs {

namespace XdgFolders {

namespace {

std::optional<std::string> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable fails the same test, since its first character is the terminator.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> underHome(const char* variable, const char* fallback) {
  if (auto set = absoluteVariable(variable)) return set;
  // Looked up only when the variable did not settle it, so an absolute XDG_DATA_HOME works even
  // without a known home.
  auto h = home();
  if (!h) return std::nullopt;
  return *h + fallback;
}

}  // namespace

std::optional<std::string> home() {
  if (auto set = absoluteVariable("HOME")) return set;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer, so the text is copied out before returning.
  return std::string(found->pw_dir);
}

std::optional<std::string> configHome() { return underHome("XDG_CONFIG_HOME", "/.config"); }

std::optional<std::string> dataHome() { return underHome("XDG_DATA_HOME", "/.local/share"); }

}  // namespace XdgFolders

}  // namespace qs
