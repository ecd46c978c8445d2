#pragma once
// The line under the relay key field: what the typed text is. A plain key (or nothing) gets the
// general hint; a relay access token names whom it was issued for and until when, or that it has
// expired. The date is ICU's medium date without time, in the given locale and time zone (never
// glibc's locale), so the line reads the same whatever the process's C locale is.

#include <cstdint>
#include <string>
#include <string_view>

namespace qs {

struct RelayKeyLine {
  static constexpr std::string_view hintText = "Key or relay token; server names use TLS automatically.";
  static constexpr std::string_view expiredText = "This relay token has expired.";
  static constexpr std::string_view tokenPrefix = "Relay token for ";
  static constexpr std::string_view validUntil = ", valid until ";

  std::string text;
  bool expired = false;  // shown in red

  // `locale` such as "en_US", `zone` an Olson name such as "UTC"; empty takes ICU's default.
  static RelayKeyLine of(std::string_view key, std::int64_t nowSeconds, const std::string& locale = {},
                         const std::string& zone = {});
  // The medium date of `seconds` (Unix time) without time.
  static std::string mediumDate(std::int64_t seconds, const std::string& locale, const std::string& zone);

  friend bool operator==(const RelayKeyLine&, const RelayKeyLine&) = default;
};

}  // namespace qs
