#pragma once
// Turns a chat tree, or a terminal's text, into the transcript text that goes to the device in
// `assistantText`: blocks joined by two line feeds, Markdown-like, with turn-marker lines (U+001E and
// who speaks next). Lengths and budgets count user-perceived characters (extended grapheme clusters),
// and the budget keeps the end of the conversation. Pure; any thread.
//
// Window text cannot forge a speaker: every U+001E in node texts and terminal text is removed before
// rendering, so the only marker lines are the ones the renderer writes for articles' speaker headings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/chat/chat_node.h"

namespace qs::ChatRenderer {

inline constexpr std::string_view turnMarker = "\x1e";

const std::vector<std::string>& toolWords();
const std::vector<std::string>& speakerSuffixes();
const std::vector<std::string>& userWords();

// A negative budget renders like 0: nothing.
std::string render(const ChatNode& root, long maxCharacters);
// The budget covers the terminal lines only, not the header and fences.
std::string renderTerminal(std::string_view text, long maxCharacters);

// The supporting steps, exposed for their tests.
ChatNode focus(const ChatNode& root);
int turnMarkerCount(const ChatNode& node);
// Of a speaker heading such as "Claude said:" or "You said:": (whether the user speaks, the name).
std::optional<std::pair<bool, std::string>> speaker(std::string_view heading);
void appendLines(const ChatNode& node, std::vector<std::string>& lines);
void renderList(const std::vector<ChatNode>& nodes, int depth, std::vector<std::string>& lines);
std::string inlineText(const ChatNode& node);
std::string wrapped(const ChatNode& node, std::string_view marker);
std::string escapeMarkdown(std::string_view text);
std::string plainText(const ChatNode& node);
void flushParagraph(std::string& paragraph, std::vector<std::string>& lines);
std::string trimTrailingBlanks(std::string_view line);

}  // namespace qs::ChatRenderer
