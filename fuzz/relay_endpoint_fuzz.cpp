// Relay server texts, keys and pins on arbitrary bytes: every parser answers without failing
// unsafely, parsed entries keep their limits, and a configuration built from the text is valid.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/relay/relay.h"
#include "kit/relay/relay_config.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool preferTLS : {false, true}) {
    if (auto endpoint = qs::Relay::Endpoint::parse(text, preferTLS)) {
      check(!endpoint->host.empty() && endpoint->port != 0);
      check(endpoint->host.find('/') == std::string::npos);
    }
    check(qs::Relay::endpoints(text, preferTLS).size() <= qs::Relay::maxServers);
  }
  check(qs::Relay::serverList(text).size() <= qs::Relay::maxServers);
  const std::string key = qs::Relay::normalizedKey(text);
  check(qs::Relay::normalizedKey(key) == key);
  (void)qs::Relay::hasForbiddenCharacters(text);
  (void)qs::Relay::hasForbiddenServerCharacters(text);
  (void)qs::Relay::pin(text);
  if (auto bytes = qs::Relay::hexData(text)) check(bytes->size() <= 32);
  if (auto config = qs::RelayConfig::make(text, text, true)) {
    check(config->isValid());
    check(config->description().find("key: <hidden>,") != std::string::npos);
  }
  (void)qs::RelayConfig::isValidServer(text);
  (void)qs::RelayConfig::isValidKey(text);
  return 0;
}
