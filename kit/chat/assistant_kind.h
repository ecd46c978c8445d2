#pragma once
// Which windows belong to an AI assistant, and which owners are web browsers or terminals, from three
// texts: the owner's application id, its process name and the window title. The tables hold other
// makers' identifiers and product words, all in lower case; inputs are lower-cased with ICU's root
// locale, so the answer is the same on every computer and device. Pure; any thread.
//
// The Linux rows (application ids and process names as X11 programs publish them) are appended to
// the macOS and Windows rows, so a device classifies any host's window list with the same tables.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/wire/mac_window.h"

namespace qs {

struct AssistantKind {
  enum class Surface { app, browser, terminal, editor };

  struct KnownApp {
    std::vector<std::string> identifiers;
    std::vector<std::string> processWords;
    std::string name;  // empty: an application that is never an assistant window
    Surface surface = Surface::app;
  };

  std::string name;
  Surface surface = Surface::app;

  friend bool operator==(const AssistantKind&, const AssistantKind&) = default;

  static std::optional<Surface> surfaceFromRaw(std::string_view raw);
  static std::string_view rawValue(Surface surface);

  static const std::unordered_set<std::string>& browserIDs();
  static const std::unordered_set<std::string>& terminalIDs();
  static const std::vector<std::string>& editorIDs();
  static const std::vector<KnownApp>& knownApps();
  static const std::vector<std::pair<std::string, std::string>>& siteKeywords();
  static const std::vector<std::pair<std::string, std::string>>& cliKeywords();

  static bool isBrowser(std::string_view id);
  static bool isTerminal(std::string_view id);
  // Whether keyword occurs in title as a whole word: no letter or number right before it, and none
  // right after it unless the keyword ends with a space. A keyword without letters ("✳") matches
  // anywhere. Both texts are expected in lower case; the comparison is exact.
  static bool matchesWord(std::string_view keyword, std::string_view title);
  static std::optional<AssistantKind> detect(std::string_view bundleID, std::string_view processName,
                                             std::string_view windowTitle);
};

// detect() over a window-list entry.
std::optional<AssistantKind> assistant(const MacWindow& window);
bool isAssistant(const MacWindow& window);

}  // namespace qs

template <>
struct std::hash<qs::AssistantKind> {
  std::size_t operator()(const qs::AssistantKind& kind) const noexcept;
};
