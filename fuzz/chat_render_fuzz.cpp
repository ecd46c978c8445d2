// A chat tree decoded from the input, rendered under a budget from the input, then parsed back. The
// transcript stays within the budget plus one repaired speaker line; a turn marker appears only where
// the renderer starts a block (window text can never forge one); parsing it never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kit/base/graphemes.h"
#include "kit/chat/chat_node.h"
#include "kit/chat/chat_renderer.h"
#include "kit/chat/chat_transcript.h"

namespace {

constexpr int maxDepth = 12;
constexpr int maxChildren = 5;
constexpr std::size_t maxText = 48;
// The longest marker line: U+001E, "assistant:", a name of at most 40 characters; plus its separator.
constexpr std::size_t repairedMarkerAllowance = 1 + 10 + 40 + 2;

qs::ChatNode decode(qs::FuzzInput& in, int depth, int& nodesLeft) {
  qs::ChatNode node;
  --nodesLeft;
  node.role = static_cast<qs::ChatNode::Role>(in.byte() % 18);
  const std::uint8_t flags = in.byte();
  node.hidden = (flags & 1) != 0;
  node.level = static_cast<std::int8_t>(in.byte());
  const qs::ByteView text = in.bytes(in.byte() % maxText);
  node.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
  const int children = depth < maxDepth ? (flags >> 1) % (maxChildren + 1) : 0;
  for (int i = 0; i < children && nodesLeft > 0 && !in.done(); ++i) {
    node.children.push_back(decode(in, depth + 1, nodesLeft));
  }
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qs::FuzzInput in(data, size);
  const long budget = static_cast<std::int16_t>(in.byte() | (in.byte() << 8));
  const bool terminal = (in.byte() & 1) != 0;
  int nodesLeft = 400;
  std::string out;
  if (terminal) {
    const qs::ByteView text = in.bytes(size);
    out = qs::ChatRenderer::renderTerminal(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                           budget);
    qs::fuzzCheck(out.rfind("\x1eterminal\n\n```\n", 0) == 0);
    qs::fuzzCheck(out.find('\x1e', 1) == std::string::npos);
  } else {
    const qs::ChatNode root = decode(in, 0, nodesLeft);
    out = qs::ChatRenderer::render(root, budget);
    qs::fuzzCheck(qs::graphemeCount(out) <= static_cast<std::size_t>(budget < 0 ? 0 : budget) + repairedMarkerAllowance);
    for (std::size_t at = out.find('\x1e'); at != std::string::npos; at = out.find('\x1e', at + 1)) {
      qs::fuzzCheck(at == 0 || (at >= 2 && out.compare(at - 2, 2, "\n\n") == 0));
    }
  }
  (void)qs::ChatTranscript::parse(out);
  return 0;
}
