#include "host/platform/input_injector.h"

#include "kit/base/graphemes.h"
#include "kit/base/utf8.h"

namespace qs {

std::vector<std::string> InputInjector::chunks(std::size_t n, std::string_view text) {
  std::vector<std::string> pieces;
  if (n == 0) return pieces;
  // Repaired first, so that every piece is a byte prefix of what remains.
  std::string rest = toValidUtf8(text);
  std::string_view remaining = rest;
  while (!remaining.empty()) {
    std::string piece = cutToGraphemes(remaining, n);
    if (piece.empty()) break;
    remaining.remove_prefix(piece.size());
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace qs
