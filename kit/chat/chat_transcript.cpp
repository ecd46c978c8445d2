/*
 * Parses a transcript in one pass over its lines. Paragraph lines and table rows collect in
 * pending buffers until something ends them; flush() then turns them into a block, while the other
 * kinds of line become blocks at once. A turn-marker line closes the turn under the speaker read
 * earlier and sets the speaker for what follows. The order is therefore fixed: flush the buffers,
 * end the turn, then change the speaker.
 */
#include "kit/chat/chat_transcript.h"

#include <utility>

#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"
#include "kit/chat/chat_text.h"

namespace qs::ChatTranscript {
namespace {

using namespace chat_text;
using Block = ChatTurn::Block;
using Speaker = ChatTurn::Speaker;

constexpr std::string_view bulletMarker = "\u2022";
// Counted in code points, not bytes. The limit keeps a sentence that opens with a year, such as
// "2024. ", from becoming a list item.
constexpr std::size_t longestItemNumber = 3;

// Returns views into `text`, which must outlive them. A text ending in a line feed yields a last
// empty line, which run() treats as a blank one.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', from)) {
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += pieces[i];
  }
  return out;
}

// `rest` is the marker line without its marker. "assistant:Ann: B" gives the name "Ann: B", since
// only the first colon separates; without a colon the name is empty.
Speaker speakerOf(std::string_view rest) {
  if (rest == "user") return {Speaker::Kind::user, {}};
  if (rest == "terminal") return {Speaker::Kind::terminal, {}};
  if (startsWith(rest, "assistant")) {
    const std::size_t colon = rest.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    return {Speaker::Kind::assistant, std::string(name)};
  }
  return {Speaker::Kind::unknown, {}};
}

// Splits only at a pipe with a space on both sides, so "a|b" stays one cell. The last cell is
// added after the loop, so there is at least one.
std::vector<std::string> cellsOf(std::string_view inner) {
  std::vector<std::string> cells;
  std::size_t from = 0;
  for (std::size_t at = inner.find(" | "); at != std::string_view::npos; at = inner.find(" | ", from)) {
    cells.push_back(trimWhiteSpace(inner.substr(from, at - from)));
    from = at + 3;
  }
  cells.push_back(trimWhiteSpace(inner.substr(from)));
  return cells;
}

// Recognises rows such as "| --- | :-: |", which only divide the header from the body. One empty
// cell or one other character keeps the row as data.
bool isSeparatorRow(const std::vector<std::string>& cells) {
  for (const std::string& cell : cells) {
    if (cell.empty() || cell.find_first_not_of("-:") != std::string::npos) return false;
  }
  return true;
}

class Parser {
 public:
  std::vector<ChatTurn> run(std::string_view text) {
    const std::vector<std::string_view> all = lines(text);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string line = toValidUtf8(all[i]);
      // Tested on the untrimmed line: the marker counts only as the very first character.
      if (startsWith(line, turnMarker)) {
        flush();
        endTurn();
        speaker_ = speakerOf(std::string_view(line).substr(turnMarker.size()));
        continue;
      }
      const std::string trimmed = trimWhiteSpace(line);
      if (startsWith(trimmed, fence)) {
        flush();
        std::vector<std::string> code;
        // Lines inside the fence are kept untrimmed and are not interpreted, so blank lines and
        // even turn markers stay code. A fence that is never closed takes everything up to the end
        // of the text.
        for (++i; i < all.size(); ++i) {
          std::string inside = toValidUtf8(all[i]);
          if (startsWith(trimWhiteSpace(inside), fence)) break;
          code.push_back(std::move(inside));
        }
        blocks_.push_back(Block{Block::Kind::code, join(code), 0, 0, {}, {}});
        continue;
      }
      if (trimmed.empty()) {
        flush();
        continue;
      }
      // heading() and numbered() flush only once they have matched, so a failed try leaves the
      // pending paragraph whole.
      if (heading(trimmed)) continue;
      if (startsWith(trimmed, "> ")) {
        flush();
        blocks_.push_back(Block{Block::Kind::tool, trimmed.substr(2), 0, 0, {}, {}});
        continue;
      }
      if (startsWith(trimmed, "| ") && endsWith(trimmed, "|")) {
        tableRow(trimmed);
        continue;
      }
      // trimmed is not empty, so the line holds something besides spaces.
      const int indent = static_cast<int>(line.find_first_not_of(' ') / 2);
      if (startsWith(trimmed, "- ")) {
        flush();
        // Two leading spaces make one nesting step, rounded down: four or five spaces give indent
        // 2.
        blocks_.push_back(Block{Block::Kind::bullet, trimmed.substr(2), 0, indent, std::string(bulletMarker), {}});
        continue;
      }
      if (numbered(trimmed, indent)) continue;
      // A paragraph line ends an open table but must not call flush(), which would also cut the
      // paragraph into one block per line.
      if (!pendingRows_.empty()) blocks_.push_back(Block{Block::Kind::table, {}, 0, 0, {}, std::move(pendingRows_)});
      pendingRows_.clear();
      pendingLines_.push_back(trimmed);
    }
    flush();
    endTurn();
    // Moves the result out of the member, so a Parser serves for one run; parse() makes a new one
    // each time.
    return std::move(turns_);
  }

 private:
  bool heading(const std::string& trimmed) {
    // Here n is both the count of '#' and the index of the character after them: "## Plan" gives
    // level 2 and the text "Plan". A line of nothing but '#' gives npos and stays paragraph text.
    const std::size_t n = trimmed.find_first_not_of('#');
    if (n == 0 || n == std::string::npos || n > 6 || trimmed[n] != ' ') return false;
    flush();
    blocks_.push_back(Block{Block::Kind::heading, trimmed.substr(n + 1), static_cast<int>(n), 0, {}, {}});
    return true;
  }

  // The counterpart of the paragraph step in run(): a row ends an open paragraph but leaves
  // earlier rows pending. Together they ensure that lines and rows are never pending at the same
  // time.
  void tableRow(const std::string& trimmed) {
    if (!pendingLines_.empty()) {
      blocks_.push_back(Block{Block::Kind::paragraph, join(pendingLines_), 0, 0, {}, {}});
      pendingLines_.clear();
    }
    // Drops the outer pipes: "| a | b |" leaves " a | b ", which splits into "a" and "b".
    std::vector<std::string> cells = cellsOf(std::string_view(trimmed).substr(1, trimmed.size() - 2));
    if (!isSeparatorRow(cells)) pendingRows_.push_back(std::move(cells));
  }

  bool numbered(const std::string& trimmed, int indent) {
    std::size_t digits = 0;
    std::size_t pos = 0;
    // `digits` counts code points while `pos` counts bytes; the two differ when a number character
    // takes several bytes.
    while (pos < trimmed.size()) {
      const Utf8Step step = decodeUtf8At(trimmed, pos);
      if (!isNumber(step.codePoint)) break;
      ++digits;
      pos += step.length;
    }
    if (digits == 0 || digits > longestItemNumber) return false;
    // The length test guards both reads after it. "12) Milk" passes with pos 2 and gives the text
    // "Milk" and the marker "12.", as a closing parenthesis is turned into a full stop.
    if (pos + 1 >= trimmed.size() || (trimmed[pos] != '.' && trimmed[pos] != ')') || trimmed[pos + 1] != ' ') {
      return false;
    }
    flush();
    blocks_.push_back(
        Block{Block::Kind::bullet, trimmed.substr(pos + 2), 0, indent, trimmed.substr(0, pos) + ".", {}});
    return true;
  }

  // Has to run before another block is pushed, or the pending text would end up behind it.
  void flush() {
    if (!pendingLines_.empty()) {
      blocks_.push_back(Block{Block::Kind::paragraph, join(pendingLines_), 0, 0, {}, {}});
      pendingLines_.clear();
    }
    if (!pendingRows_.empty()) {
      blocks_.push_back(Block{Block::Kind::table, {}, 0, 0, {}, std::move(pendingRows_)});
      pendingRows_.clear();
    }
  }

  // A marker with no content before the next one leaves no turn, so ids run from 0 without gaps.
  void endTurn() {
    if (blocks_.empty()) return;
    turns_.push_back(ChatTurn{static_cast<int>(turns_.size()), speaker_, std::move(blocks_)});
    // A moved-from vector has no guaranteed content; clearing it gives the next turn a known empty
    // start.
    blocks_.clear();
  }

  std::vector<ChatTurn> turns_;
  // Text before the first marker is filed under this default, the unknown speaker.
  Speaker speaker_;
  std::vector<Block> blocks_;
  std::vector<std::string> pendingLines_;
  std::vector<std::vector<std::string>> pendingRows_;
};

}  // namespace

std::vector<ChatTurn> parse(std::string_view text) {
  if (text.empty()) return {};
  return Parser().run(text);
}

}  // namespace qs::ChatTranscript
