/*
 * Checks how transcript text is split into speaker turns and how each turn's lines become typed
 * blocks. A marker line opens a turn, and text before the first marker belongs to an unknown
 * speaker. The block table uses unmarked text through one helper, so its rows test line rules
 * alone. The other tests cover marker names, turn numbering and input that yields nothing.
 */
#include "kit/chat/chat_transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

using Block = ChatTurn::Block;
using Speaker = ChatTurn::Speaker;
using Kind = Speaker::Kind;

const std::string RS = "\x1e";

// Unused fields must stay zero or empty, since blocks are compared as a whole.
Block paragraph(std::string s) { return Block{Block::Kind::paragraph, std::move(s), 0, 0, {}, {}}; }
Block heading(int level, std::string s) { return Block{Block::Kind::heading, std::move(s), level, 0, {}, {}}; }
Block bullet(int indent, std::string marker, std::string s) {
  return Block{Block::Kind::bullet, std::move(s), 0, indent, std::move(marker), {}};
}
Block code(std::string s) { return Block{Block::Kind::code, std::move(s), 0, 0, {}, {}}; }
Block tool(std::string s) { return Block{Block::Kind::tool, std::move(s), 0, 0, {}, {}}; }
Block table(std::vector<std::vector<std::string>> rows) { return Block{Block::Kind::table, {}, 0, 0, {}, std::move(rows)}; }

// The blocks of a text that is expected to give one turn of an unknown speaker.
std::vector<Block> blocksOf(const std::string& text) {
  const std::vector<ChatTurn> turns = ChatTranscript::parse(text);
  // Guards the index below. The failure is recorded without ending the test, because the fatal
  // ASSERT macros cannot be used in a function that returns a value.
  if (turns.size() != 1 || turns[0].speaker.kind != Kind::unknown) {
    ADD_FAILURE() << "not one unknown turn: " << text;
    return {};
  }
  return turns[0].blocks;
}

// The name starts after the first colon, so "Le Chat: beta" keeps its own. Matching is
// case-sensitive: "User" opens a turn, but with an unknown speaker, and an unrecognised word is
// not kept as a name.
TEST(ChatTranscriptTest, Speakers) {
  struct Case {
    std::string marker;
    Speaker speaker;
  };
  const Case cases[] = {
      {"user", {Kind::user, ""}},
      {"terminal", {Kind::terminal, ""}},
      {"assistant:Claude", {Kind::assistant, "Claude"}},
      {"assistant:Le Chat: beta", {Kind::assistant, "Le Chat: beta"}},
      {"assistant", {Kind::assistant, ""}},
      {"assistant:", {Kind::assistant, ""}},
      {"narrator", {Kind::unknown, ""}},
      {"User", {Kind::unknown, ""}},
  };
  for (const Case& c : cases) {
    const std::vector<ChatTurn> turns = ChatTranscript::parse(RS + c.marker + "\n\nHello");
    ASSERT_EQ(turns.size(), 1u) << c.marker;
    EXPECT_EQ(turns[0], (ChatTurn{0, c.speaker, {paragraph("Hello")}})) << c.marker;
  }
}

// Ids are given only to turns that have blocks. The first user marker is followed at once by
// another marker, so the assistant turn gets 1 and no number is skipped.
TEST(ChatTranscriptTest, TurnsAndIds) {
  const std::vector<ChatTurn> turns =
      ChatTranscript::parse("before\n" + RS + "user\n" + RS + "assistant:A\nanswer\n\n" + RS + "user\nagain");
  const std::vector<ChatTurn> expected = {
      {0, {Kind::unknown, ""}, {paragraph("before")}},
      {1, {Kind::assistant, "A"}, {paragraph("answer")}},  // the user marker right before it made no turn
      {2, {Kind::user, ""}, {paragraph("again")}},
  };
  EXPECT_EQ(turns, expected);
}

TEST(ChatTranscriptTest, Blocks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Block> blocks;
  };
  // Two leading spaces make one indent step, rounded down, so five give 2. "12)" is stored as
  // "12.", but a number of four digits is plain text. A table's separator row is dropped, and a
  // bar without a space after it starts no table. A code block loses its language word but keeps
  // its empty last line, hence the final line break in "  int x;\n".
  const Case cases[] = {
      {"LinesJoin", "one\ntwo", {paragraph("one\ntwo")}},
      {"BlankSplits", "one\n\n \t\ntwo", {paragraph("one"), paragraph("two")}},
      {"Heading", "  #### Title  ", {heading(4, "Title")}},
      {"SevenHashes", "####### x", {paragraph("####### x")}},
      {"NoSpaceAfterHash", "#NoSpace", {paragraph("#NoSpace")}},
      {"TableWithSeparator", "| a | b |\n| --- | :-: |\n| 1 | 2 |", {table({{"a", "b"}, {"1", "2"}})}},
      {"NoSpaceAfterBar", "|---|---|", {paragraph("|---|---|")}},
      {"RowClosesParagraph", "text\n| a |\nmore", {paragraph("text"), table({{"a"}}), paragraph("more")}},
      {"NestedBullet", "  - nested", {bullet(1, "\u2022", "nested")}},
      {"OddIndentRoundsDown", "     - x", {bullet(2, "\u2022", "x")}},
      {"ParenNumber", "12) twelve", {bullet(0, "12.", "twelve")}},
      {"FourDigits", "1234. x", {paragraph("1234. x")}},
      {"ArabicIndicDigits", "\u0661\u0662. x", {bullet(0, "\u0661\u0662.", "x")}},
      {"ToolLine", "> Ran tests", {tool("Ran tests")}},
      {"CodeWithLanguage", "```cpp\n  int x;\n\n```\nafter", {code("  int x;\n"), paragraph("after")}},
      {"UnclosedFenceSwallowsMarkers", "```\na\n" + RS + "user\nb", {code("a\n" + RS + "user\nb")}},
      {"EmptyItemText", "- ", {paragraph("-")}},
      {"EscapesStay", "2\\*3", {paragraph("2\\*3")}},
      {"InvalidUtf8", "a\xff", {paragraph("a\uFFFD")}},
  };
  // Rows are checked without stopping, so one run reports every mismatch by name.
  for (const Case& c : cases) EXPECT_EQ(blocksOf(c.text), c.blocks) << c.name;
}

TEST(ChatTranscriptTest, NothingGivesNoTurns) {
  EXPECT_TRUE(ChatTranscript::parse("").empty());
  EXPECT_TRUE(ChatTranscript::parse("\n \n\t\n").empty());
  // Markers with no text under them count as nothing, even the last one.
  EXPECT_TRUE(ChatTranscript::parse(RS + "user\n" + RS + "assistant").empty());
}

}  // namespace
}  // namespace qs
