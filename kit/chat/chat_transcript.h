#pragma once
// Reads transcript text (as the host's renderer writes it) back into turns of typed blocks, for the
// device's conversation view. Total on any bytes: every line lands in some block, nothing throws, and
// results are valid UTF-8 (ill-formed input reads as U+FFFD). Pure; any thread.
//
// Deliberately lenient rather than an exact inverse of the renderer: an item the renderer wrote with
// an empty text comes back as "-" paragraph text, and backslash escapes stay in the text.

#include <string>
#include <string_view>
#include <vector>

namespace qs {

struct ChatTurn {
  struct Speaker {
    enum class Kind { assistant, user, terminal, unknown };
    Kind kind = Kind::unknown;
    std::string name;  // the assistant's display name, possibly empty; empty for the other kinds

    friend bool operator==(const Speaker&, const Speaker&) = default;
  };

  struct Block {
    enum class Kind { paragraph, heading, bullet, code, table, tool };
    Kind kind = Kind::paragraph;
    std::string text;    // every kind but table
    int level = 0;       // heading: 1 to 6
    int indent = 0;      // bullet: nesting steps of two spaces
    std::string marker;  // bullet: "•", or the number followed by "."
    std::vector<std::vector<std::string>> rows;  // table

    friend bool operator==(const Block&, const Block&) = default;
  };

  int id = 0;
  Speaker speaker;
  std::vector<Block> blocks;  // never empty in a parsed turn

  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

namespace ChatTranscript {

std::vector<ChatTurn> parse(std::string_view text);

}  // namespace ChatTranscript
}  // namespace qs
