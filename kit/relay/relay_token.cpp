/*
 * Reads the claims of a dotted token without checking its signature: read() cuts the normalized
 * text into three parts, decodes the middle one as a JSON object and gives nothing unless both
 * "exp" and "sub" can be read.
 */
#include "kit/relay/relay_token.h"

#include <vector>

#include "kit/base/base64.h"
#include "kit/base/strict_json.h"
#include "kit/relay/relay.h"

namespace qs::Relay {

std::optional<TokenInfo> TokenInfo::read(std::string_view token) {
  const std::string text = normalizedKey(token);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t dot = text.find('.'); ; dot = text.find('.', start)) {
    // For "a.b.c" the parts start at 0, 2 and 4. They are views into text, which must outlive
    // them.
    parts.push_back(std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || parts[0] != tokenVersionTag) return std::nullopt;

  std::string claims(parts[1]);
  // Turns the Base64url alphabet into the standard one; the padding that follows brings six
  // characters up to eight with "==".
  for (char& c : claims) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (claims.size() % 4 != 0) claims.push_back('=');
  const auto decoded = base64Decode(claims);
  if (!decoded) return std::nullopt;

  auto reader = JsonObjectReader::parse(*decoded);
  if (!reader) return std::nullopt;
  const auto expires = reader->int64("exp");
  const auto label = reader->text("sub");
  if (!expires || !label) return std::nullopt;
  std::optional<std::string> host;
  // A "host" of another type is passed over and does not fail the read.
  if (const auto* value = reader->json().contains("host") ? &reader->json()["host"] : nullptr;
      value != nullptr && value->is_string()) {
    host = value->get<std::string>();
  }
  return TokenInfo{*label, *expires, std::move(host)};
}

bool TokenInfo::isExpired() const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return isExpired(now.count());
}

}  // namespace qs::Relay
