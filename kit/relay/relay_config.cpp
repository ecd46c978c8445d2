/*
 * Builds relay settings from raw input and checks settings that arrive ready-made. Building
 * filters and joins the entries, then puts the result through the same validators that a received
 * configuration meets.
 */
#include "kit/relay/relay_config.h"

#include "kit/base/utf8.h"
#include "kit/relay/relay.h"

namespace qs {

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  // "a" counts 1 and U+1F600 counts 2.
  forEachCodePoint(text, [&](char32_t c) { units += c > 0xFFFF ? 2 : 1; });
  return units;
}

std::optional<RelayConfig> RelayConfig::make(std::string_view server, std::string_view key, bool tls) {
  std::string joined;
  for (const auto& entry : Relay::serverList(server)) {
    // The false affects only the transport chosen, not whether the entry parses.
    if (!Relay::Endpoint::parse(entry, false)) continue;
    if (!joined.empty()) joined += ", ";
    joined += entry;
  }
  std::string normalized = Relay::normalizedKey(key);
  // Dropping bad entries is not enough: the joined text may be empty or too long.
  if (!isValidServer(joined) || !isValidKey(normalized)) return std::nullopt;
  return RelayConfig{std::move(joined), std::move(normalized), tls};
}

bool RelayConfig::isValidServer(std::string_view server) {
  const std::size_t length = utf16Length(server);
  if (length == 0 || length > maxServerLength) return false;
  if (Relay::hasForbiddenServerCharacters(server)) return false;
  std::size_t pieces = 0;
  std::size_t start = 0;
  // Running one step past the end treats the end as a separator, which closes the last entry.
  for (std::size_t i = 0; i <= server.size(); ++i) {
    if (i < server.size() && server[i] != ',' && server[i] != ';' && server[i] != ' ') continue;
    if (i > start) {
      // A sixth entry is refused here, duplicates included, whereas make cuts the list.
      if (++pieces > Relay::maxServers) return false;
      if (!Relay::Endpoint::parse(server.substr(start, i - start), false)) return false;
    }
    start = i + 1;
  }
  return pieces >= 1;
}

bool RelayConfig::isValidKey(std::string_view key) {
  const std::size_t length = utf16Length(key);
  return length >= 1 && length <= maxKeyLength && !Relay::hasForbiddenCharacters(key);
}

std::string RelayConfig::description() const {
  return "RelayConfig(server: " + server + ", key: <hidden>, tls: " + (tls ? "true" : "false") + ")";
}

std::ostream& operator<<(std::ostream& out, const RelayConfig& config) { return out << config.description(); }

}  // namespace qs
