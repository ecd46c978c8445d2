#pragma once
// What a relay access token says about itself: "<tag>.<Base64url claims>.<signature>". Only the
// claims are read, to show the owner whom the token was issued for and until when. The signature and
// the "host" claim are not checked here: the relay, which holds the issuer's key, decides, and the
// claims are only shown (cleaned, as plain text). Pure; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::Relay {

struct TokenInfo {
  std::string label;                  // "sub", as issued: clean it before showing it
  std::int64_t expires = 0;           // "exp": seconds since 1970-01-01 00:00:00 UTC
  std::optional<std::string> hostID;  // "host", when it is a string

  // Absent for a plain key or any token whose claims cannot be read.
  static std::optional<TokenInfo> read(std::string_view token);
  // True when the expiry is at or before `nowSeconds` (Unix time).
  bool isExpired(std::int64_t nowSeconds) const { return expires <= nowSeconds; }
  bool isExpired() const;

  friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

}  // namespace qs::Relay
