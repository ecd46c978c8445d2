/*
 * Checks how a window's bundle identifier, process name and title are turned into an assistant
 * name plus the surface it runs on. A table of windows goes through the raw string call and
 * through the two window helpers, which must agree. The remaining tests pin what that table relies
 * on: lower-case lookup lists, the whole-word rule for titles, the text form of a surface, and
 * equality with hashing.
 */
#include "kit/chat/assistant_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

namespace qs {
namespace {

using Surface = AssistantKind::Surface;

// One window and the kind it must give. An empty string stands for a piece of information the
// window does not supply.
struct DetectCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Also carries Linux application ids, such as "org.kde.konsole", which go through the same
  // lookup.
  const char* bundleID;
  const char* process;
  const char* title;
  // The surface takes part in the comparison: "gemini" in an editor title must give Gemini CLI on
  // the editor surface, while in a browser title it gives Gemini on the browser surface.
  std::optional<AssistantKind> expected;
};

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, Classifies) {
  const DetectCase& c = GetParam();
  EXPECT_EQ(AssistantKind::detect(c.bundleID, c.process, c.title), c.expected);
  // The window takes the bundle identifier last, while detect takes it first. All three are
  // strings, so a swapped pair would still compile and only show up as wrong results.
  const MacWindow window{7, c.process, c.title, c.bundleID};
  EXPECT_EQ(assistant(window), c.expected);
  EXPECT_EQ(isAssistant(window), c.expected.has_value());
}

const AssistantKind claudeCode{"Claude Code", Surface::terminal};

// The rows also fix precedence. The identifier "chatgpt" beats the process name "claude", and a
// title keyword counts for nothing in an application that is not listed. An editor needs a keyword
// in its title, except Cursor, which is recognised by its identifier even with an empty title.
// "llm chat" matches and "run llm" does not, because that keyword includes its trailing space.
INSTANTIATE_TEST_SUITE_P(
    Table, DetectTest,
    ::testing::Values(
        DetectCase{"SafariClaude", "com.apple.Safari", "Safari", "Claude \u2013 New chat",
                   AssistantKind{"Claude", Surface::browser}},
        DetectCase{"KeywordFollowedByLetter", "com.apple.Safari", "Safari", "claudette recipes", std::nullopt},
        DetectCase{"HyphensAreBoundaries", "com.google.Chrome", "", "my-chatgpt-notes",
                   AssistantKind{"ChatGPT", Surface::browser}},
        DetectCase{"DigitFollows", "com.google.Chrome", "", "chatgpt2", std::nullopt},
        DetectCase{"BrowserIgnoresProcessName", "org.mozilla.firefox", "claude", "Weather", std::nullopt},
        DetectCase{"StarNeedsNoBoundary", "com.apple.Terminal", "", "\u2733 Fix the tests", claudeCode},
        DetectCase{"LlmWithSpace", "com.apple.Terminal", "", "llm chat", AssistantKind{"llm", Surface::terminal}},
        DetectCase{"LlmAtEnd", "com.apple.Terminal", "", "run llm", std::nullopt},
        DetectCase{"FirstCliKeywordWins", "com.apple.Terminal", "", "claude code", claudeCode},
        DetectCase{"RaycastExcluded", "com.raycast.macos", "claude", "ChatGPT", std::nullopt},
        DetectCase{"AtlasByProcessName", "", "ChatGPT Atlas", "", AssistantKind{"ChatGPT Atlas", Surface::app}},
        DetectCase{"AtlasShortProcessName", "", "Atlas", "", AssistantKind{"ChatGPT Atlas", Surface::app}},
        DetectCase{"VSCodeGemini", "com.microsoft.VSCode", "Code", "gemini \u2013 project",
                   AssistantKind{"Gemini CLI", Surface::editor}},
        DetectCase{"VSCodeNothing", "com.microsoft.VSCode", "Code", "main.cpp \u2013 project", std::nullopt},
        DetectCase{"CursorFromTable", "com.todesktop.230313mzl4w4u92", "", "", AssistantKind{"Cursor", Surface::editor}},
        DetectCase{"IdentifierBeforeProcessWord", "chatgpt", "claude", "", AssistantKind{"ChatGPT", Surface::app}},
        DetectCase{"UnknownApplication", "org.example.notes", "notes", "claude", std::nullopt},
        // The published identifiers of the three terminals named by their application.
        DetectCase{"Ghostty", "com.mitchellh.ghostty", "", "codex", AssistantKind{"Codex CLI", Surface::terminal}},
        DetectCase{"KittyMac", "net.kovidgoyal.kitty", "", "aider", AssistantKind{"Aider", Surface::terminal}},
        DetectCase{"WezTerm", "com.github.wez.wezterm", "", "goose", AssistantKind{"Goose", Surface::terminal}},
        // Linux application ids.
        DetectCase{"FirefoxEsr", "firefox-esr", "firefox-esr", "Claude \u2014 Mozilla Firefox",
                   AssistantKind{"Claude", Surface::browser}},
        DetectCase{"Chromium", "Chromium", "chromium", "Gemini - Chromium", AssistantKind{"Gemini", Surface::browser}},
        DetectCase{"GnomeTerminal", "gnome-terminal-server", "", "claude: ~/src", claudeCode},
        DetectCase{"Konsole", "org.kde.konsole", "", "\u2733 Refactor", claudeCode},
        DetectCase{"Xterm", "XTerm", "", "gemini", AssistantKind{"Gemini CLI", Surface::terminal}},
        DetectCase{"CodeOss", "code-oss", "", "opencode", AssistantKind{"opencode", Surface::editor}},
        // Case folding uses the root locale: a Turkish dotted capital does not turn into plain "i".
        DetectCase{"RootLocaleLowerCase", "com.apple.Safari", "", "GEM\u0130N\u0130", std::nullopt}),
    [](const ::testing::TestParamInfo<DetectCase>& p) { return std::string(p.param.name); });

TEST(AssistantKindTest, TablesAreLowerCaseAndSized) {
  // Lookups fold what they are given to lower case, so an entry with a capital would never match.
  const auto expectLowerCase = [](const std::string& text) {
    // Only ASCII capitals are rejected, so a symbol keyword such as U+2733 passes.
    for (const char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;
  };
  for (const auto& id : AssistantKind::browserIDs()) expectLowerCase(id);
  for (const auto& id : AssistantKind::terminalIDs()) expectLowerCase(id);
  for (const auto& app : AssistantKind::knownApps()) {
    for (const auto& id : app.identifiers) expectLowerCase(id);
    for (const auto& word : app.processWords) expectLowerCase(word);
  }
  // Only the keyword is checked here; the name paired with it is display text and may hold
  // capitals, as "ChatGPT" does.
  for (const auto& [keyword, name] : AssistantKind::siteKeywords()) expectLowerCase(keyword);
  for (const auto& [keyword, name] : AssistantKind::cliKeywords()) expectLowerCase(keyword);
  // The sizes are exact, so adding or removing a table entry fails here until the number is
  // changed with it.
  EXPECT_EQ(AssistantKind::browserIDs().size(), 18u + 6u);
  EXPECT_EQ(AssistantKind::terminalIDs().size(), 17u + 11u);
  EXPECT_EQ(AssistantKind::knownApps().size(), 16u);
  EXPECT_EQ(AssistantKind::siteKeywords().size(), 16u);
  EXPECT_EQ(AssistantKind::cliKeywords().size(), 12u);
  // The query is folded before the lookup: "Firefox-ESR" has to find an entry that the loops above
  // require to be lower case.
  EXPECT_TRUE(AssistantKind::isBrowser("Firefox-ESR"));
  EXPECT_TRUE(AssistantKind::isTerminal("Kitty"));
  EXPECT_FALSE(AssistantKind::isTerminal("code"));
  // An empty identifier is ordinary input: the Atlas rows above pass one and must still be
  // classified as an app by process name.
  EXPECT_FALSE(AssistantKind::isBrowser(""));
}

// In "claudeclaude claude" the occurrence at 0 is followed by a letter and the one at 6 is
// preceded by one, so only the one at 13 counts. The boundary is asked for only where the
// keyword's own edge is a letter or digit: "llm " matches before "x", and the star matches between
// two letters.
TEST(AssistantKindTest, WholeWordRule) {
  struct Case {
    const char* keyword;
    const char* title;
    bool matches;
  };
  const Case cases[] = {
      {"claude", "claude", true},
      {"claude", "x claude y", true},
      {"claude", "claudeclaude claude", true},  // search goes on after a rejected occurrence
      {"claude", "\u00e9claude", false},        // a letter outside ASCII precedes
      {"claude", "claude\u0661", false},        // an Arabic-Indic digit follows
      {"le chat", "le chat", true},
      {"le chat", "le chats", false},
      {"llm ", "llm x", true},
      {"llm ", "llmx ", false},
      {"\u2733", "a\u2733b", true},
      {"claude", "", false},
  };
  for (const Case& c : cases) {
    // Titles are given in lower case already, so these rows say nothing about case folding.
    EXPECT_EQ(AssistantKind::matchesWord(c.keyword, c.title), c.matches) << c.keyword << " in " << c.title;
  }
}

TEST(AssistantKindTest, SurfaceRawValues) {
  // The surfaces are listed by hand; a new one must be added here to have its round trip checked.
  for (const Surface s : {Surface::app, Surface::browser, Surface::terminal, Surface::editor}) {
    EXPECT_EQ(AssistantKind::surfaceFromRaw(AssistantKind::rawValue(s)), s);
  }
  // Parsing the raw form is exact, unlike the identifier lookups, so a capital makes it fail.
  EXPECT_EQ(AssistantKind::surfaceFromRaw("Browser"), std::nullopt);
  EXPECT_EQ(AssistantKind::surfaceFromRaw(""), std::nullopt);
}

TEST(AssistantKindTest, HashSeparatesNameAndSurface) {
  // The repeated Claude app entry collapses only if equal values also hash alike, leaving three of
  // the four.
  const std::unordered_set<AssistantKind> kinds = {
      {"Claude", Surface::app}, {"Claude", Surface::browser}, {"Claude", Surface::app}, {"Gemini", Surface::app}};
  EXPECT_EQ(kinds.size(), 3u);
}

}  // namespace
}  // namespace qs
