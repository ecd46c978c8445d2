/*
 * Turns a ChatNode tree, or the raw text of a terminal, into a Markdown-like transcript cut to a
 * number of characters. render() removes turn markers from the input, narrows the tree with
 * focus(), lets appendLines() collect blocks, drops adjacent repeats and keeps the newest blocks
 * that fit. Each entry of the shared lines vector is one block, which may itself span several text
 * lines. appendLines(), appendParagraphOf() and renderList() call each other for nested content,
 * while inlineText() and plainText() produce escaped and raw text. Lines that start with
 * turnMarker name the speaker, and later steps recognise them by that prefix alone.
 */
#include "kit/chat/chat_renderer.h"

#include <algorithm>
#include <vector>

#include "kit/base/graphemes.h"
#include "kit/base/text_case.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"
#include "kit/chat/chat_text.h"

namespace qs::ChatRenderer {
namespace {

using Role = ChatNode::Role;
using namespace chat_text;

// Three U+02BC MODIFIER LETTER APOSTROPHE stand in for a fence inside code, one for a backtick in
// inline code, so neither can close its span early.
constexpr std::string_view modifierApostrophe = "\u02bc";
constexpr std::string_view fenceStandIn = "\u02bc\u02bc\u02bc";
// Replaces "|" inside table cells, where a real bar would start another column.
constexpr std::string_view brokenBar = "\u00a6";
constexpr std::string_view userLine = "user";
constexpr std::string_view assistantPrefix = "assistant:";
constexpr std::string_view terminalLine = "terminal";
constexpr std::size_t longestToolLabel = 80;
// Counted in graphemes: a prefix of 40 can still be a speaker, one of 41 is ordinary heading text.
constexpr std::size_t longestSpeakerPrefix = 40;

bool isInline(Role role) {
  return role == Role::text || role == Role::strong || role == Role::emphasis || role == Role::link;
}

// Decides where code goes: without a line break it joins the surrounding paragraph in backticks,
// otherwise appendLines() gives it a fenced block of its own.
bool isSingleLineCode(const ChatNode& node) {
  return node.role == Role::code && plainText(node).find('\n') == std::string::npos;
}

// Must run before any marker line is built. A marker character in the chat's own text could
// otherwise pass for a change of speaker.
std::string withoutTurnMarkers(std::string_view text) {
  return keepCodePoints(text, [](char32_t c) { return c != turnMarkerScalar; });
}

ChatNode withoutTurnMarkers(const ChatNode& node) {
  ChatNode out{node.role, withoutTurnMarkers(node.text), node.level, node.hidden, {}};
  out.children.reserve(node.children.size());
  for (const ChatNode& child : node.children) out.children.push_back(withoutTurnMarkers(child));
  return out;
}

// Children take precedence: a node's own text is used only when it has none. Children whose role
// has no inline form add nothing, because inlineText() returns an empty string for them.
std::string childrenInline(const ChatNode& node) {
  if (node.children.empty()) return escapeMarkdown(node.text);
  std::string out;
  for (const ChatNode& child : node.children) out += inlineText(child);
  return out;
}

// The user's name is dropped, while an assistant's follows the prefix without a space: {false,
// "Ada"} gives turnMarker and then "assistant:Ada".
std::string markerLine(const std::pair<bool, std::string>& who) {
  return std::string(turnMarker) + (who.first ? std::string(userLine) : std::string(assistantPrefix) + who.second);
}

// Returns at least one piece and keeps empty ones: "a\n" split at a line break gives "a" and "",
// and an empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, from)) {
    pieces.emplace_back(text.substr(from, at - from));
    from = at + 1;
  }
  pieces.emplace_back(text.substr(from));
  return pieces;
}

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

// Index of the first retained line when lines are kept from the end while their costs fit the budget.
std::size_t firstRetained(const std::vector<std::string>& lines, long maxCharacters, std::size_t separatorCost) {
  long total = 0;
  // With lines of 4, 3 and 2 characters, a separator cost of 2 and a budget of 9, the last costs 4
  // and the middle one 5, which makes exactly 9. The first would bring it to 15, so the result is
  // 1. Stopping at the first line that does not fit keeps the retained part contiguous; if even
  // the last line is too long, the result is lines.size() and nothing is kept.
  for (std::size_t i = lines.size(); i > 0; --i) {
    const long cost = static_cast<long>(graphemeCount(lines[i - 1]) + separatorCost);
    if (total + cost > maxCharacters) return i;
    total += cost;
  }
  return 0;
}

void appendParagraphOf(const ChatNode& node, std::vector<std::string>& lines) {
  std::string paragraph;
  for (const ChatNode& child : node.children) {
    if (isInline(child.role) || child.role == Role::marker || isSingleLineCode(child)) {
      paragraph += inlineText(child);
    } else {
      // The text gathered so far has to go out before the block, or it would appear after content
      // that follows it in the tree.
      flushParagraph(paragraph, lines);
      appendLines(child, lines);
    }
  }
  // A childless inline node is its own paragraph; the loop above had nothing to visit.
  if (node.children.empty() && isInline(node.role)) paragraph = inlineText(node);
  flushParagraph(paragraph, lines);
}

// A row must stay on one text line with a fixed number of bars, so line breaks become spaces and
// bars are replaced.
std::string tableCell(const ChatNode& cell) {
  return trimWhiteSpace(replaceAll(replaceAll(plainText(cell), "\n", " "), "|", brokenBar));
}

}  // namespace

// Compared with the start of a lower-cased button label, so entries must be lower case. The
// trailing space makes a word complete: "ran " accepts "Ran tests" but not "Ranked results".
// Entries without it also accept longer endings.
const std::vector<std::string>& toolWords() {
  static const std::vector<std::string> words = {
      "ran ",      "read ",     "edited ",  "wrote ",      "created ", "searched ", "used ",
      "called ",   "thought ",  "running ", "reading ",    "editing ", "searching ", "writing ",
      "thinking",  "fetched ",  "listed ",  "updated ",    "deleted ", "worked for", "explored "};
  return words;
}

// The leading space belongs to the suffix, so cutting it off leaves the name without a trailing
// blank. Entries are matched against lower-cased text.
const std::vector<std::string>& speakerSuffixes() {
  static const std::vector<std::string> suffixes = {
      " said",  " responded", " replied", " wrote", " hat gesagt", " hast gesagt", " hat geantwortet",
      " sagte", " antwortete", " a dit",  " dijo",  " ha detto"};
  return suffixes;
}

const std::vector<std::string>& userWords() {
  static const std::vector<std::string> words = {"you", "du", "sie", "ich", "user", "me",
                                                 "vous", "t\u00fa", "tu", "usted", "i"};
  return words;
}

std::string render(const ChatNode& root, long maxCharacters) {
  const ChatNode clean = withoutTurnMarkers(root);
  std::vector<std::string> all;
  appendLines(focus(clean), all);

  std::vector<std::string> lines;
  for (std::string& line : all) {
    // Only neighbours are compared, so A, A, B, A becomes A, B, A. Doing this before the cut keeps
    // repeats from using up the budget.
    if (lines.empty() || lines.back() != line) lines.push_back(std::move(line));
  }

  // The 2 stands for the blank line that join() puts between blocks.
  const std::size_t first = firstRetained(lines, maxCharacters, 2);
  std::vector<std::string> retained(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
  // The speaker of the retained part must survive the cut, even though its marker line no longer fits.
  if (first > 0 && !retained.empty() && !startsWith(retained.front(), turnMarker)) {
    // Walks back from the cut to the nearest earlier marker line, which is the speaker of the
    // first retained block. The line is added on top of the budget, so the result can run past
    // maxCharacters.
    for (std::size_t i = first; i > 0; --i) {
      if (startsWith(lines[i - 1], turnMarker)) {
        retained.insert(retained.begin(), lines[i - 1]);
        break;
      }
    }
  }
  return join(retained, "\n\n");
}

std::string renderTerminal(std::string_view text, long maxCharacters) {
  // "\r\n" is reduced first because trimTrailingBlanks() removes only spaces and tabs; a leftover
  // "\r" would also keep a blank line from counting as empty.
  std::vector<std::string> lines = split(replaceAll(withoutTurnMarkers(text), "\r\n", "\n"), '\n');
  for (std::string& line : lines) line = trimTrailingBlanks(line);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Each line costs its characters plus 1 for the line break. The speaker line and the fences are
  // not counted, so the result is longer than the budget by that frame.
  const std::size_t first = firstRetained(lines, maxCharacters, 1);
  const std::vector<std::string> retained(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
  const std::string body = replaceAll(join(retained, "\n"), fence, fenceStandIn);
  return std::string(turnMarker) + std::string(terminalLine) + "\n\n" + std::string(fence) + "\n" + body + "\n" +
         std::string(fence);
}

// Narrows the tree to the deepest node that still holds every turn marker, which leaves out
// siblings such as a side list. For a root with a list and a group of two articles, the total is
// 2: the group has 2 and is entered, each article has only 1, so the group is returned. Without
// any marker the whole root is kept.
ChatNode focus(const ChatNode& root) {
  const int total = turnMarkerCount(root);
  if (total == 0) return root;
  const ChatNode* current = &root;
  while (current->role != Role::article) {
    const auto next = std::find_if(current->children.begin(), current->children.end(),
                                   [&](const ChatNode& child) { return turnMarkerCount(child) == total; });
    if (next == current->children.end()) break;
    current = &*next;
  }
  return *current;
}

// Counts places in the tree where a turn begins, not marker characters in the text. A visible
// heading does not count even if it reads like a speaker line.
int turnMarkerCount(const ChatNode& node) {
  int count = node.role == Role::article ? 1 : 0;
  if (node.role == Role::heading && node.hidden && speaker(node.text)) ++count;
  for (const ChatNode& child : node.children) count += turnMarkerCount(child);
  return count;
}

// "You said: hi" has the prefix "You said" of 8 graphemes; the suffix " said" takes 5, which
// leaves "You", and its lower-case form is in userWords(), so the result is {true, "You"}. Any
// other prefix of 1 to 40 graphemes is taken as an assistant's name.
std::optional<std::pair<bool, std::string>> speaker(std::string_view heading) {
  const std::string text = toValidUtf8(heading);
  std::size_t colon = text.find(':');
  const std::size_t wide = text.find("\uff1a");
  // The full-width colon counts as well, and whichever of the two comes first ends the prefix.
  if (wide != std::string::npos && (colon == std::string::npos || wide < colon)) colon = wide;
  if (colon == std::string::npos) return std::nullopt;
  const std::string prefix = trimWhiteSpace(text.substr(0, colon));
  const std::size_t length = graphemeCount(prefix);
  if (length == 0 || length > longestSpeakerPrefix) return std::nullopt;
  std::string name = prefix;
  const std::string lower = lowerCased(prefix);
  for (const std::string& suffix : speakerSuffixes()) {
    if (endsWith(lower, suffix)) {
      // The match is made on lower-cased text but the cut on the original, to keep its capitals.
      // Counting graphemes avoids relying on byte lengths, which lower-casing can change.
      const std::size_t cut = graphemeCount(suffix);
      name = cutToGraphemes(prefix, length > cut ? length - cut : 0);
      break;
    }
  }
  const std::string lowerName = lowerCased(name);
  const bool isUser = std::find(userWords().begin(), userWords().end(), lowerName) != userWords().end();
  return std::make_pair(isUser, name);
}

void appendLines(const ChatNode& node, std::vector<std::string>& lines) {
  // Hidden nodes are dropped with their children, except that a heading naming a speaker becomes a
  // marker line.
  if (node.hidden) {
    if (node.role != Role::heading) return;
    if (const auto who = speaker(node.text)) lines.push_back(markerLine(*who));
    return;
  }
  switch (node.role) {
    case Role::code: {
      const std::string s = trimLineBreaks(plainText(node));
      if (s.empty()) return;
      lines.push_back(std::string(fence) + "\n" + replaceAll(s, fence, fenceStandIn) + "\n" + std::string(fence));
      return;
    }
    case Role::heading: {
      const std::string s = trimWhiteSpaceAndLineBreaks(childrenInline(node));
      if (s.empty()) return;
      // Markdown has six heading levels, so 0 becomes 1 and 9 becomes 6.
      const int level = std::max(1, std::min(node.level, 6));
      lines.push_back(std::string(static_cast<std::size_t>(level), '#') + " " + replaceAll(s, "\n", " "));
      return;
    }
    case Role::list: {
      std::vector<std::string> items;
      renderList(node.children, 0, items);
      if (!items.empty()) lines.push_back(join(items, "\n"));
      return;
    }
    case Role::button: {
      const std::string s = trimWhiteSpaceAndLineBreaks(node.text);
      // Buttons are left out unless they are short and start with a tool word; 80 graphemes still
      // pass.
      if (graphemeCount(s) > longestToolLabel) return;
      const std::string lower = lowerCased(s);
      for (const std::string& word : toolWords()) {
        if (startsWith(lower, word)) {
          lines.push_back("> " + escapeMarkdown(s));
          return;
        }
      }
      return;
    }
    case Role::status:
    case Role::input:
    case Role::image:
      return;
    case Role::table: {
      std::vector<const ChatNode*> rows;
      for (const ChatNode& child : node.children) {
        if (child.role == Role::row) {
          rows.push_back(&child);
          continue;
        }
        for (const ChatNode& grandchild : child.children) {
          if (grandchild.role == Role::row) rows.push_back(&grandchild);
        }
      }
      if (rows.empty()) return;
      std::vector<std::string> rowLines;
      for (const ChatNode* row : rows) {
        std::vector<std::string> cells;
        for (const ChatNode& cell : row->children) cells.push_back(tableCell(cell));
        rowLines.push_back("| " + join(cells, " | ") + " |");
      }
      lines.push_back(join(rowLines, "\n"));
      return;
    }
    default:
      appendParagraphOf(node, lines);
      return;
  }
}

void renderList(const std::vector<ChatNode>& nodes, int depth, std::vector<std::string>& lines) {
  int number = 0;
  // Two spaces for each level. The clamp matters because a negative depth cast to size_t would ask
  // for an enormous string.
  const std::string indent(static_cast<std::size_t>(std::max(depth, 0)) * 2, ' ');
  for (const ChatNode& node : nodes) {
    if (node.hidden) continue;
    // A list placed directly among the items is rendered one level deeper and takes no number of
    // its own.
    if (node.role == Role::list) {
      renderList(node.children, depth + 1, lines);
      continue;
    }
    ++number;
    std::string markerText;
    const auto marker = std::find_if(node.children.begin(), node.children.end(),
                                     [](const ChatNode& child) { return child.role == Role::marker; });
    if (marker != node.children.end()) markerText = trimWhiteSpace(marker->text);
    // Only a marker that starts with a number character makes a numbered item; a dot or a letter
    // gives "- ".
    const bool numbered = !markerText.empty() && isNumber(decodeUtf8At(markerText, 0).codePoint);

    std::string paragraph;
    std::vector<std::string> blocks;
    std::vector<const ChatNode*> nested;
    for (const ChatNode& child : node.children) {
      if (isInline(child.role) || isSingleLineCode(child)) {
        paragraph += inlineText(child);
      } else if (child.role == Role::list) {
        nested.push_back(&child);
      } else if (child.role != Role::marker) {
        std::vector<std::string> sub;
        appendLines(child, sub);
        // A speaker heading inside a list item is not a turn boundary: its marker would land mid-block.
        std::erase_if(sub, [](const std::string& line) { return startsWith(line, turnMarker); });
        std::size_t from = 0;
        // If the item has no inline text yet, its first block moves up beside the bullet, which
        // would otherwise stand alone. Fences and headings stay below, since they need a line of
        // their own.
        if (paragraph.empty() && !sub.empty() && !startsWith(sub.front(), fence) && !startsWith(sub.front(), "#")) {
          paragraph = sub.front();
          from = 1;
        }
        blocks.insert(blocks.end(), sub.begin() + static_cast<std::ptrdiff_t>(from), sub.end());
      }
    }

    std::string bullet = "- ";
    if (numbered) {
      // "3." is kept as it is, so a list that starts at 3 stays that way. A bare "3" has no
      // delimiter, and the item's own count is used instead: "1." for the first item.
      bullet = (endsWith(markerText, ".") || endsWith(markerText, ")")) ? markerText : std::to_string(number) + ".";
      bullet += " ";
    }
    lines.push_back(indent + bullet + replaceAll(trimWhiteSpaceAndLineBreaks(paragraph), "\n", " "));
    for (const std::string& block : blocks) {
      // Blocks were rendered as if at the top level, so each of their text lines is moved under
      // the item's text; otherwise Markdown would end the item at the first one.
      for (const std::string& piece : split(block, '\n')) lines.push_back(indent + "  " + piece);
    }
    // Nested lists follow the item's text and blocks, wherever they stood among its children.
    for (const ChatNode* list : nested) renderList(list->children, depth + 1, lines);
  }
}

// Only inline roles produce text here. Callers send the others through appendLines(), or their
// content is left out.
std::string inlineText(const ChatNode& node) {
  switch (node.role) {
    case Role::strong:
      return wrapped(node, "**");
    case Role::emphasis:
      return wrapped(node, "*");
    case Role::code: {
      const std::string s = plainText(node);
      if (s.empty()) return {};
      // Appended rather than `"`" + …`: g++ 12's -O3 misreads that form as an overlapping copy.
      std::string out = "`";
      // Code is not backslash-escaped, because Markdown shows backslashes inside a code span
      // literally.
      out += replaceAll(s, "`", modifierApostrophe);
      out += '`';
      return out;
    }
    case Role::link:
      return childrenInline(node);
    case Role::text:
    case Role::marker:
      return escapeMarkdown(node.text);
    default:
      return {};
  }
}

// Markdown does not accept emphasis marks with a space on their inner side, so outer spaces move
// outside: " hi " with "**" becomes " **hi** ". Blank content is returned without marks, which
// would otherwise show up as bare asterisks.
std::string wrapped(const ChatNode& node, std::string_view marker) {
  const std::string inner = childrenInline(node);
  const std::string core = trimWhiteSpace(inner);
  if (core.empty()) return inner;
  const std::size_t lead = inner.find_first_not_of(' ');
  const std::size_t trail = inner.find_last_not_of(' ');
  return inner.substr(0, lead) + std::string(marker) + core + std::string(marker) + inner.substr(trail + 1);
}

// Can go byte by byte, since no byte of a multi-byte UTF-8 character equals one of these ASCII
// characters.
std::string escapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '*' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// Raw text without escaping, for code and table cells. Controls and images give nothing, so the
// label of a button inside a code block does not end up in the code.
std::string plainText(const ChatNode& node) {
  switch (node.role) {
    case Role::button:
    case Role::status:
    case Role::input:
    case Role::image:
      return {};
    default:
      break;
  }
  if (node.children.empty()) return node.text;
  std::string out;
  for (const ChatNode& child : node.children) out += plainText(child);
  return out;
}

// Clears the paragraph even when it was blank, so the caller can go on appending to the same
// string.
void flushParagraph(std::string& paragraph, std::vector<std::string>& lines) {
  std::string trimmed = trimWhiteSpaceAndLineBreaks(paragraph);
  if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  paragraph.clear();
}

// Leading blanks stay, which preserves the indentation of terminal output. A line of blanks
// becomes empty, and renderTerminal() relies on that to drop blank lines at the end.
std::string trimTrailingBlanks(std::string_view line) {
  const std::size_t end = line.find_last_not_of(" \t");
  return std::string(end == std::string_view::npos ? std::string_view{} : line.substr(0, end + 1));
}

}  // namespace qs::ChatRenderer
