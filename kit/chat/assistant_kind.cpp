/*
 * Classifies a window by table lookup, with detect() doing the work behind assistant() and
 * isAssistant(). It lower-cases its three texts once, then tries the application id against
 * browsers, terminals and known apps, then the process name, then the editors. The first stage
 * that recognises the owner decides, so the order of the stages is part of the result. Browsers,
 * terminals and editors also need a keyword in the title, which matchesWord() looks for, while a
 * known app is settled without its title. The larger tables are function-local statics, built on
 * the first call and shared read-only afterwards.
 */
#include "kit/chat/assistant_kind.h"

#include <algorithm>
#include <array>
#include <functional>

#include "kit/base/text_case.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"

namespace qs {
namespace {

using Surface = AssistantKind::Surface;

// Read in both directions by surfaceFromRaw() and rawValue(). A new Surface needs a row here and a
// larger array size; without the row it would turn into an empty text and could not be read back.
constexpr std::array<std::pair<Surface, std::string_view>, 4> surfaceNames = {{
    {Surface::app, "app"},
    {Surface::browser, "browser"},
    {Surface::terminal, "terminal"},
    {Surface::editor, "editor"},
}};

bool isLetterOrNumber(char32_t c) { return isLetter(c) || isNumber(c); }

// Table order breaks ties: the earliest row whose keyword matches wins, wherever the words stand
// in the title. With cliKeywords(), "ollama amp" gives "Amp", because the "amp" row comes before
// the "ollama" row.
std::optional<AssistantKind> firstKeyword(const std::vector<std::pair<std::string, std::string>>& keywords,
                                          std::string_view title, Surface surface) {
  for (const auto& [keyword, name] : keywords) {
    if (AssistantKind::matchesWord(keyword, title)) return AssistantKind{name, surface};
  }
  return std::nullopt;
}

// Compares whole entries, not substrings, so "code" does not match "code-oss".
bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// The comparison is exact and case-sensitive: "editor" is found, "Editor" and an empty text are
// absent.
std::optional<Surface> AssistantKind::surfaceFromRaw(std::string_view raw) {
  for (const auto& [surface, name] : surfaceNames) {
    if (name == raw) return surface;
  }
  return std::nullopt;
}

// The view points at a string literal, so it stays valid for the whole run. A value without a row
// gives an empty view.
std::string_view AssistantKind::rawValue(Surface surface) {
  for (const auto& [s, name] : surfaceNames) {
    if (s == surface) return name;
  }
  return {};
}

// Entries must be lower case, because both isBrowser() and detect() lower-case the id before
// looking it up; an entry with a capital letter would match nothing.
const std::unordered_set<std::string>& AssistantKind::browserIDs() {
  static const std::unordered_set<std::string> ids = {
      "com.apple.safari", "com.google.chrome", "company.thebrowser.browser", "company.thebrowser.dia",
      "org.mozilla.firefox", "com.microsoft.edgemac", "com.brave.browser", "com.vivaldi.vivaldi",
      "com.operasoftware.opera", "app.zen-browser.zen", "chrome", "msedge", "firefox", "brave", "opera",
      "vivaldi", "arc", "zen",
      // Linux
      "firefox-esr", "chromium", "google-chrome", "microsoft-edge", "brave-browser", "vivaldi-stable"};
  return ids;
}

const std::unordered_set<std::string>& AssistantKind::terminalIDs() {
  static const std::unordered_set<std::string> ids = {
      "com.apple.terminal", "com.googlecode.iterm2", "dev.warp.warp-stable", "com.mitchellh.ghostty",
      "net.kovidgoyal.kitty", "org.alacritty", "com.github.wez.wezterm", "co.zeit.hyper", "windowsterminal",
      "powershell", "pwsh", "cmd", "conhost", "openconsole", "wezterm-gui", "alacritty", "warp",
      // Linux
      "gnome-terminal-server", "org.gnome.terminal", "kgx", "org.gnome.console", "konsole", "org.kde.konsole",
      "xfce4-terminal", "tilix", "terminator", "xterm", "kitty"};
  return ids;
}

const std::vector<std::string>& AssistantKind::editorIDs() {
  static const std::vector<std::string> ids = {"com.microsoft.vscode", "code", "dev.zed.zed", "zed",
                                               // Linux
                                               "code-oss"};
  return ids;
}

// Identifiers and process words are compared as whole texts, which is why "chatgpt atlas" can have
// its own row beside "chatgpt". The last row has an empty name and no process words: it matches by
// identifier only and makes detect() answer "no assistant".
const std::vector<AssistantKind::KnownApp>& AssistantKind::knownApps() {
  static const std::vector<KnownApp> apps = {
      {{"com.anthropic.claudefordesktop", "claude"}, {"claude"}, "Claude", Surface::app},
      {{"com.openai.chat", "chatgpt"}, {"chatgpt"}, "ChatGPT", Surface::app},
      {{"com.openai.codex", "codex"}, {"codex"}, "Codex", Surface::app},
      {{"com.openai.atlas"}, {"chatgpt atlas", "atlas"}, "ChatGPT Atlas", Surface::app},
      {{"ai.perplexity.mac", "perplexity"}, {"perplexity"}, "Perplexity", Surface::app},
      {{"com.microsoft.copilot-mac", "com.microsoft.copilot", "copilot"},
       {"copilot", "microsoft copilot"},
       "Copilot",
       Surface::app},
      {{"com.google.gemini", "gemini"}, {"gemini", "google gemini"}, "Gemini", Surface::app},
      {{"com.todesktop.230313mzl4w4u92", "cursor"}, {"cursor"}, "Cursor", Surface::editor},
      {{"com.exafunction.windsurf", "windsurf"}, {"windsurf"}, "Windsurf", Surface::editor},
      {{"ai.mistral.lechat"}, {"le chat"}, "Le Chat", Surface::app},
      {{"ai.x.grok", "grok"}, {"grok"}, "Grok", Surface::app},
      {{"com.deepseek.chat"}, {"deepseek"}, "DeepSeek", Surface::app},
      {{"ai.elementlabs.lmstudio", "lm studio"}, {"lm studio"}, "LM Studio", Surface::app},
      {{"com.electron.ollama", "ollama", "ollama app"}, {"ollama"}, "Ollama", Surface::app},
      {{"com.quora.poe.electron", "poe"}, {"poe"}, "Poe", Surface::app},
      {{"com.raycast.macos"}, {}, "", Surface::app},
  };
  return apps;
}

const std::vector<std::pair<std::string, std::string>>& AssistantKind::siteKeywords() {
  static const std::vector<std::pair<std::string, std::string>> keywords = {
      {"claude", "Claude"},         {"chatgpt", "ChatGPT"},
      {"gemini", "Gemini"},         {"perplexity", "Perplexity"},
      {"copilot", "Copilot"},       {"grok", "Grok"},
      {"deepseek", "DeepSeek"},     {"le chat", "Le Chat"},
      {"notebooklm", "NotebookLM"}, {"ai studio", "Google AI Studio"},
      {"poe", "Poe"},               {"duck.ai", "Duck.ai"},
      {"hugging", "HuggingChat"},   {"meta ai", "Meta AI"},
      {"kagi assistant", "Kagi Assistant"}, {"t3 chat", "T3 Chat"},
  };
  return keywords;
}

const std::vector<std::pair<std::string, std::string>>& AssistantKind::cliKeywords() {
  static const std::vector<std::pair<std::string, std::string>> keywords = {
      {"claude", "Claude Code"}, {"\u2733", "Claude Code"}, {"codex", "Codex CLI"},
      {"gemini", "Gemini CLI"},  {"aider", "Aider"},        {"opencode", "opencode"},
      {"copilot", "Copilot CLI"}, {"cursor-agent", "Cursor Agent"}, {"amp", "Amp"},
      {"goose", "Goose"},        {"ollama", "Ollama"},     {"llm ", "llm"},
  };
  return keywords;
}

bool AssistantKind::isBrowser(std::string_view id) { return browserIDs().count(lowerCased(id)) != 0; }

bool AssistantKind::isTerminal(std::string_view id) { return terminalIDs().count(lowerCased(id)) != 0; }

// Works on code points, so the neighbours tested are whole characters and not bytes of a UTF-8
// sequence. For "amp" in "example amp", the hit at 2 is refused because "x" stands before it; the
// search resumes at 5, finds 8, and accepts it between a space and the end of the title.
bool AssistantKind::matchesWord(std::string_view keyword, std::string_view title) {
  const std::u32string k = codePoints(keyword);
  const std::u32string t = codePoints(title);
  // An empty keyword matches every title. The return also keeps the loop below from running with a
  // step of zero.
  if (k.empty()) return true;
  if (std::none_of(k.begin(), k.end(), isLetter)) return t.find(k) != std::u32string::npos;
  // The closing space already ends the word, so whatever follows it belongs to the next word and
  // is not tested.
  const bool endsWithSpace = k.back() == U' ';
  for (std::size_t at = t.find(k); at != std::u32string::npos; at = t.find(k, at + k.size())) {
    if (at > 0 && isLetterOrNumber(t[at - 1])) continue;
    if (endsWithSpace) return true;
    const std::size_t after = at + k.size();
    if (after < t.size() && isLetterOrNumber(t[after])) continue;
    return true;
  }
  return false;
}

std::optional<AssistantKind> AssistantKind::detect(std::string_view bundleID, std::string_view processName,
                                                   std::string_view windowTitle) {
  const std::string b = lowerCased(bundleID);
  const std::string p = lowerCased(processName);
  const std::string t = lowerCased(windowTitle);
  // Browsers and terminals return here even when no keyword matches, so neither the known apps nor
  // the process name can turn an ordinary tab or shell into an assistant.
  if (browserIDs().count(b) != 0) return firstKeyword(siteKeywords(), t, Surface::browser);
  if (terminalIDs().count(b) != 0) return firstKeyword(cliKeywords(), t, Surface::terminal);
  // Every row's identifiers are tried before any process word, so an id match in a late row beats
  // a process name match in an early one.
  for (const KnownApp& row : knownApps()) {
    if (!contains(row.identifiers, b)) continue;
    // Returning, rather than going on to the next row, keeps the process name and editor stages
    // from overruling an app listed as no assistant.
    if (row.name.empty()) return std::nullopt;
    return AssistantKind{row.name, row.surface};
  }
  // Reached when no table row knows the id, for instance when it is empty. An empty id with the
  // process name "Cursor" is lower-cased to "cursor" and gives that row's name with
  // Surface::editor.
  for (const KnownApp& row : knownApps()) {
    if (contains(row.processWords, p)) return AssistantKind{row.name, row.surface};
  }
  // Editors come last and count only when the title holds a command-line keyword; otherwise
  // firstKeyword() returns nothing.
  if (contains(editorIDs(), b)) return firstKeyword(cliKeywords(), t, Surface::editor);
  return std::nullopt;
}

std::optional<AssistantKind> assistant(const MacWindow& window) {
  return AssistantKind::detect(window.bundleID, window.app, window.title);
}

bool isAssistant(const MacWindow& window) { return assistant(window).has_value(); }

}  // namespace qs

// Hashes the same two fields that operator== compares, so equal kinds get equal hashes. The shifts
// make the result depend on which hash belongs to the name and which to the surface. std::hash
// values may differ between runs, so the result is not fit for storing.
std::size_t std::hash<qs::AssistantKind>::operator()(const qs::AssistantKind& kind) const noexcept {
  const std::size_t h = std::hash<std::string>{}(kind.name);
  const std::size_t s = std::hash<std::string_view>{}(qs::AssistantKind::rawValue(kind.surface));
  return h ^ (s + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
