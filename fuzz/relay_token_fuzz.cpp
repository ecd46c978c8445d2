// Relay access tokens on arbitrary bytes: reading never fails unsafely, and a token that reads has
// the version tag in front.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/relay/relay.h"
#include "kit/relay/relay_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = qs::Relay::TokenInfo::read(text)) {
    if (qs::Relay::normalizedKey(text).rfind(qs::Relay::tokenVersionTag, 0) != 0) __builtin_trap();
    (void)info->isExpired(0);
  }
  return 0;
}
