/*
 * Works out the line for a typed key in a fixed order: text that does not read as a token gets the
 * hint, an expired token the expiry notice, and any other token its label and end date.
 */
#include "app/relay_key_line.h"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "kit/base/text_cleaning.h"
#include "kit/relay/relay_token.h"

namespace qs {

std::string RelayKeyLine::mediumDate(std::int64_t seconds, const std::string& locale, const std::string& zone) {
  const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  // ICU may give no formatter; the bare number of seconds then stands in for the date.
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, where));
  if (!format) return std::to_string(seconds);
  // The formatter takes ownership of the zone.
  if (!zone.empty()) format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  icu::UnicodeString text;
  // UDate counts milliseconds: 86400 seconds become 86400000, which is 2 January 1970 in UTC.
  format->format(static_cast<UDate>(seconds) * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

RelayKeyLine RelayKeyLine::of(std::string_view key, std::int64_t nowSeconds, const std::string& locale,
                              const std::string& zone) {
  const auto token = Relay::TokenInfo::read(key);
  if (!token) return RelayKeyLine{std::string(hintText), false};
  if (token->isExpired(nowSeconds)) return RelayKeyLine{std::string(expiredText), true};
  std::string text(tokenPrefix);
  text += cleanText(token->label);
  text += validUntil;
  text += mediumDate(token->expires, locale, zone);
  text += '.';
  return RelayKeyLine{std::move(text), false};
}

}  // namespace qs
