#pragma once
// The one rule for texts that come from outside (a device's name, a remote address, a file name, a
// display's name or id, texts of the device models) before they are logged or shown: control
// characters and invisible formatting and direction characters are removed, so a cleaned text stays
// on one line and cannot reorder or hide what is shown around it; then, where a length applies, the
// text is cut at whole user-perceived characters.
//
// Any bytes are accepted and the result is always valid UTF-8: an ill-formed UTF-8 subpart reads as
// U+FFFD, which is itself removed. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qs {

// U+0000..U+001F, U+007F..U+009F, U+00AD, U+061C, U+200B..U+200F, U+2028..U+202E, U+2060..U+206F,
// U+FEFF and U+FFF9..U+FFFF.
bool isRemovedByTextCleaning(char32_t c);

// The text without the removed scalars; every other scalar stays, in order.
std::string cleanText(std::string_view text);

// cleanText, then the first `limit` user-perceived characters (extended grapheme clusters); a shorter
// text stays whole.
std::string cleanAndCut(std::string_view text, std::size_t limit);

}  // namespace qs
