/*
 * Turns the owner's server text into endpoints and checks keys, pins and certificates. The text is
 * split into distinct entries first, and each entry is then parsed by itself, so a bad one is
 * dropped without harming the others. Parsing peels an entry from the outside in: blanks, scheme,
 * pin, then host and port; the transport is chosen last, when all of these are known. The
 * functions share no state, and the character tests at the end serve callers that validate whole
 * texts.
 */
#include "kit/relay/relay.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "kit/base/base64.h"
#include "kit/base/graphemes.h"
#include "kit/base/hex.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"
#include "kit/crypto/hash.h"

namespace qs::Relay {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the length does not
// change.
std::string asciiLowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLowered(text.substr(0, prefix.size())) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Decimal digits only (no sign, no blanks), 1 to 65535.
std::optional<std::uint16_t> portNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value from overflowing on long input: it is at most 65535
    // before the next step, hence at most 655359 after it. Leading zeros pass, so "0080" is 80.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool validHost(std::string_view host) {
  if (host.empty() || host.find('/') != std::string_view::npos) return false;
  bool blank = false;
  forEachCodePoint(host, [&](char32_t c) { blank = blank || isWhiteSpace(c); });
  if (blank) return false;
  return graphemeCount(host) <= maxHostLength;
}

bool isForbidden(char32_t c, bool allowSpace) {
  // The exemption covers U+0020 alone; tabs, line breaks and no-break spaces stay forbidden.
  if (allowSpace && c == U' ') return false;
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xFFF0 && c <= 0xFFFF);
}

bool anyForbidden(std::string_view text, bool allowSpace) {
  bool found = false;
  forEachCodePoint(text, [&](char32_t c) { found = found || isForbidden(c, allowSpace); });
  return found;
}

}  // namespace

std::string trimmed(std::string_view text) { return trimCodePoints(text, [](char32_t c) { return isWhiteSpace(c); }); }

bool Endpoint::isAddressLiteral(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  unsigned char buffer[sizeof(struct in6_addr)];
  // An IPv6 address may name its interface after "%" (a link-local one must): still a literal.
  const auto percent = host.find('%');
  if (percent != std::string_view::npos) {
    const std::string address(host.substr(0, percent));
    // Something must follow the "%", so "fe80::1%" is no literal, and an IPv4 address with a zone
    // is none either.
    return percent + 1 < host.size() && ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
  }
  const std::string terminated(host);
  return ::inet_pton(AF_INET, terminated.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, terminated.c_str(), buffer) == 1;
}

bool Endpoint::defaultsToTLS(std::string_view host) {
  if (isAddressLiteral(host)) return false;
  const std::string lower = asciiLowered(host);
  return !(lower == "localhost" || endsWith(lower, ".local") || endsWith(lower, ".localhost"));
}

std::optional<Endpoint> Endpoint::parse(std::string_view original, bool preferTLS) {
  std::string text = trimmed(original);

  enum class Scheme { none, tls, plain };
  Scheme scheme = Scheme::none;
  // Every prefix is tried in turn, so with stacked schemes the last one cut decides.
  for (const auto& [prefix, meaning] : {std::pair{std::string_view("tls://"), Scheme::tls},
                                        std::pair{std::string_view("tcp://"), Scheme::plain},
                                        std::pair{std::string_view("plain://"), Scheme::plain}}) {
    if (startsWithNoCase(text, prefix)) {
      text.erase(0, prefix.size());
      scheme = meaning;
    }
  }

  std::optional<Pin> pinned;
  // The pin has to go before the colons are counted, since a hexadecimal pin may contain colons
  // itself.
  if (const auto hash = text.find('#'); hash != std::string::npos) {
    const std::string_view fragment = std::string_view(text).substr(hash + 1);
    constexpr std::string_view pinPrefix = "sha256=";
    if (!startsWithNoCase(fragment, pinPrefix)) return std::nullopt;
    pinned = pin(fragment.substr(pinPrefix.size()));
    // A malformed pin refuses the entry instead of falling back to an unpinned connection.
    if (!pinned) return std::nullopt;
    // The fragment is a view into text, so it must not be used after this erase.
    text.erase(hash);
  }

  std::string host;
  std::uint16_t port = defaultPort;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    // For "[::1]:8080" the bracket closes at index 4, which gives the host "::1" and the rest
    // ":8080".
    host = text.substr(1, close - 1);
    const std::string_view rest = std::string_view(text).substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      const auto number = portNumber(rest.substr(1));
      if (!number) return std::nullopt;
      port = *number;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon means host:port. An empty port, as in "host:", refuses the entry.
    const auto colon = text.find(':');
    const auto number = portNumber(std::string_view(text).substr(colon + 1));
    if (!number) return std::nullopt;
    host = text.substr(0, colon);
    port = *number;
  } else {
    // No colon, or several without brackets: "::1:8080" is taken whole as a host on the default
    // port.
    host = text;
  }
  if (!validHost(host)) return std::nullopt;

  Transport transport;
  if (pinned) {
    transport = Transport::pinnedTo(*pinned);
  } else if (scheme == Scheme::tls) {
    transport = Transport::systemTrust();
  } else if (scheme == Scheme::plain) {
    transport = Transport::plain();
  } else if (preferTLS || defaultsToTLS(host)) {
    transport = Transport::systemTrust();
  } else {
    transport = Transport::plain();
  }
  // The untrimmed text takes part in Endpoint's equality, so two spellings of one address compare
  // unequal.
  return Endpoint{std::move(host), port, transport, std::string(original)};
}

std::vector<std::string> serverList(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  auto finish = [&] {
    // Skipping empty pieces lets a run of separators such as ", " act as one.
    if (!current.empty() && std::find(pieces.begin(), pieces.end(), current) == pieces.end()) {
      pieces.push_back(current);
    }
    current.clear();
  };
  forEachCodePoint(text, [&](char32_t c) {
    if (c == U',' || c == U';' || isWhiteSpace(c)) {
      finish();
    } else {
      appendUtf8(current, c);
    }
  });
  // The last entry has no separator after it to close it.
  finish();
  // The limit applies after duplicates are removed but before anything is parsed, so an unusable
  // entry still takes one of the places.
  if (pieces.size() > maxServers) pieces.resize(maxServers);
  return pieces;
}

std::vector<Endpoint> endpoints(std::string_view text, bool preferTLS) {
  std::vector<Endpoint> out;
  for (const auto& entry : serverList(text)) {
    if (auto endpoint = Endpoint::parse(entry, preferTLS)) out.push_back(std::move(*endpoint));
  }
  return out;
}

std::string normalizedKey(std::string_view key) {
  return keepCodePoints(key, [](char32_t c) { return !(isWhiteSpace(c) || c == 0x200B || c == 0xFEFF); });
}

bool isAllowedScalar(char32_t c) { return !isForbidden(c, false); }
bool hasForbiddenCharacters(std::string_view text) { return anyForbidden(text, false); }
bool hasForbiddenServerCharacters(std::string_view text) { return anyForbidden(text, true); }

std::optional<Pin> pin(std::string_view text) {
  const std::string compact = keepCodePoints(text, [](char32_t c) { return c != U':' && !isWhiteSpace(c); });
  std::optional<Bytes> bytes;
  // The two forms cannot be confused: 32 bytes take 64 hexadecimal digits but only 44 Base64
  // characters, and 64 characters of Base64 give more than 32 bytes, which the size test refuses.
  if (compact.size() == 64) bytes = hexData(compact);
  if (!bytes) bytes = base64Decode(compact);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Pin out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<Bytes> hexData(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  return hexDecode(text);
}

bool matchesPin(ByteView certificateDer, const Pin& pin) {
  const auto digest = sha256(certificateDer);
  // A digest that could not be computed counts as no match.
  return digest && std::equal(digest->begin(), digest->end(), pin.begin());
}

}  // namespace qs::Relay
