// ChatTranscript::parse on any bytes: never throws or aborts; turns are numbered in order, none is
// empty, every text is valid UTF-8 and heading levels stay within 1 to 6.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kit/base/utf8.h"
#include "kit/chat/chat_transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qs::ChatTurn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<ChatTurn> turns = qs::ChatTranscript::parse(text);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const ChatTurn& turn = turns[i];
    qs::fuzzCheck(turn.id == static_cast<int>(i) && !turn.blocks.empty());
    qs::fuzzCheck(qs::isValidUtf8(turn.speaker.name));
    for (const ChatTurn::Block& block : turn.blocks) {
      qs::fuzzCheck(qs::isValidUtf8(block.text) && qs::isValidUtf8(block.marker));
      if (block.kind == ChatTurn::Block::Kind::heading) qs::fuzzCheck(block.level >= 1 && block.level <= 6);
      for (const auto& row : block.rows) {
        for (const auto& cell : row) qs::fuzzCheck(qs::isValidUtf8(cell));
      }
    }
  }
  return 0;
}
