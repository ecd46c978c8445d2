#pragma once
// User-perceived characters (extended grapheme clusters, ICU's rules) of UTF-8 text: counting them
// and cutting a text at whole ones, so no emoji, flag or accented letter is ever split.
//
// Any bytes are accepted: the text is first made valid UTF-8 (each ill-formed subpart becomes one
// U+FFFD, as toValidUtf8 does), and every result is valid UTF-8. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qs {

std::size_t graphemeCount(std::string_view text);

// The first `limit` characters; a text with no more than that stays whole.
std::string cutToGraphemes(std::string_view text, std::size_t limit);

// The longest run of whole characters from the start whose UTF-8 form takes at most maxBytes bytes;
// a character that would pass the budget ends the text, even if a later, shorter one would fit.
std::string cutToUtf8Bytes(std::string_view text, std::size_t maxBytes);

}  // namespace qs
