/*
 * Tries three sources for the computer's name in turn, moving on when one gives nothing.
 * localHostName reads the whole file and hands its text to prettyHostName, which scans it line by
 * line and passes a matching value to unquoted. Nothing is cached, so each call reads afresh.
 */
#include "host/host_name.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace qs {

namespace {
constexpr std::string_view prettyKey = "PRETTY_HOSTNAME=";

// The value of a shell-style assignment: quotes removed, backslash escapes inside them resolved.
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Only double quotes honour the backslash: "a\"b" yields a"b, while single quotes keep it.
      // One at the very end is kept too.
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}
}  // namespace

std::string prettyHostName(std::string_view machineInfo) {
  std::string found;
  std::size_t start = 0;
  while (start <= machineInfo.size()) {
    std::size_t end = machineInfo.find('\n', start);
    if (end == std::string_view::npos) end = machineInfo.size();
    const std::string_view line = machineInfo.substr(start, end - start);
    // The last assignment wins, even an empty one, which sends localHostName on to the kernel's
    // name.
    if (line.substr(0, prettyKey.size()) == prettyKey) found = unquoted(line.substr(prettyKey.size()));
    start = end + 1;
  }
  return found;
}

std::string localHostName(const std::filesystem::path& machineInfo) {
  if (std::ifstream in(machineInfo); in) {
    std::stringstream text;
    text << in.rdbuf();
    std::string pretty = prettyHostName(text.str());
    if (!pretty.empty()) return pretty;
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) == 0 && name[0] != '\0') return std::string(name);
  return std::string(fallbackHostName);
}

}  // namespace qs
