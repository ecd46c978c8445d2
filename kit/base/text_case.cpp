/*
 * Case mapping in three steps: the bytes are made valid UTF-8, ICU maps them as UTF-16, and the
 * result is converted back to UTF-8.
 */
#include "kit/base/text_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "kit/base/utf8.h"

namespace qs {
namespace {

icu::UnicodeString unicode(std::string_view text) {
  const std::string valid = toValidUtf8(text);
  // StringPiece only points into valid, which must therefore live until fromUTF8 has copied the
  // text.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string upperCased(std::string_view text) { return utf8(unicode(text).toUpper(icu::Locale::getRoot())); }

std::string lowerCased(std::string_view text) { return utf8(unicode(text).toLower(icu::Locale::getRoot())); }

}  // namespace qs
