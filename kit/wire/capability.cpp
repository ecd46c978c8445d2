/*
 * Searches a capability list word by word; an empty list contains nothing.
 */
#include "kit/wire/capability.h"

#include <algorithm>

namespace qs::Capability {

bool listed(const std::vector<std::string>& words, std::string_view word) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == word; });
}

}  // namespace qs::Capability
