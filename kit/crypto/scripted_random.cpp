/*
 * Copies out the next script bytes and advances offset_ only after checking against remaining(),
 * so the offset never passes the script's end.
 */
#include "kit/crypto/scripted_random.h"

#include <algorithm>

namespace qs {

bool ScriptedRandom::fill(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return false;
  std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(offset_), out.size(), out.begin());
  offset_ += out.size();
  return true;
}

}  // namespace qs
