#pragma once
// Relay addresses: the texts by which the owner names relay servers, and what they parse into.
//
// A server text holds up to five entries separated by ",", ";" or white space. One entry is
// [scheme://]host[:port][#sha256=pin] with the host in brackets when it is an IPv6 literal that
// carries a port. Schemes: "tls://" for TLS, "tcp://" and "plain://" for plain TCP. Without a
// scheme, TLS is used for every host except IP literals (as inet_pton reads them: "127.1" is a
// name), "localhost" and names ending in ".local" or ".localhost"; both ends of the protocol parse
// alike, so an implicit plain connection stays plain. A pin makes the connection TLS accepted only
// for a leaf certificate whose DER SHA-256 equals the pin.
//
// White space is Unicode White_Space (line breaks included). Every parser here is pure, safe on any
// text and reports failure only as an absent value. Any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/bytes.h"

namespace qs::Relay {

inline constexpr std::uint16_t defaultPort = 47810;
inline constexpr std::uint16_t defaultUDPPort = 47811;
inline constexpr std::size_t datagramHeaderLength = 17;
inline constexpr std::size_t maxServers = 5;
inline constexpr std::string_view accountLimitReason = "account-limit";
// A host name longer than this (in user-perceived characters) is refused.
inline constexpr std::size_t maxHostLength = 253;

// Prefix of the text a host signs when it registers: it keeps registration signatures apart from
// every other signature the identity makes. The relay verifies with the same bytes.
inline constexpr std::string_view registrationLabel = "quillspan-relay-register|";
static_assert(registrationLabel.size() == 25);

// The version tag that opens a relay access token, as the relay service issues them.
inline constexpr std::string_view tokenVersionTag = "qr1";

using Pin = std::array<std::uint8_t, 32>;

struct Transport {
  enum class Kind { pinned, none, system };
  Kind kind = Kind::none;
  Pin pin{};  // meaningful only for pinned

  static Transport pinnedTo(const Pin& pin) { return {Kind::pinned, pin}; }
  static Transport plain() { return {Kind::none, {}}; }
  static Transport systemTrust() { return {Kind::system, {}}; }
  bool usesTls() const { return kind != Kind::none; }

  friend bool operator==(const Transport& a, const Transport& b) {
    return a.kind == b.kind && (a.kind != Kind::pinned || a.pin == b.pin);
  }
};

struct Endpoint {
  std::string host;  // name or IP literal, without brackets
  std::uint16_t port = defaultPort;
  Transport transport;
  std::string text;  // the entry as given, before trimming

  // Absent when the entry cannot be parsed.
  static std::optional<Endpoint> parse(std::string_view text, bool preferTLS);
  // The implicit TLS rule: false for IP literals, "localhost", ".local" and ".localhost" names.
  static bool defaultsToTLS(std::string_view host);
  // True when the host reads as an IPv4 or IPv6 literal (inet_pton), an IPv6 one also with a zone
  // ("fe80::1%eth0").
  static bool isAddressLiteral(std::string_view host);

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// At most maxServers distinct entries (exact comparison), in order.
std::vector<std::string> serverList(std::string_view text);
// The endpoints of the server list's entries that parse, in order.
std::vector<Endpoint> endpoints(std::string_view text, bool preferTLS);

// The key without White_Space, U+200B and U+FEFF, wherever they stand.
std::string normalizedKey(std::string_view key);

bool isAllowedScalar(char32_t c);
// True when the text holds a forbidden scalar (control, invisible or spacing characters).
bool hasForbiddenCharacters(std::string_view text);
// The same with the ordinary space allowed.
bool hasForbiddenServerCharacters(std::string_view text);

// 64 hexadecimal digits (colons and white space ignored) or standard Base64 of 32 bytes.
std::optional<Pin> pin(std::string_view text);
// Pairs of hexadecimal digits of either case, at most 64 characters; "" is no bytes.
std::optional<Bytes> hexData(std::string_view text);
// Whether the SHA-256 of the certificate's DER bytes equals the pin.
bool matchesPin(ByteView certificateDer, const Pin& pin);

// Trimming of White_Space at both ends.
std::string trimmed(std::string_view text);

}  // namespace qs::Relay
