#pragma once
// The character classes and small text steps the transcript renderer and parser share, so both
// sides of the format trim and match alike. White space is tab and the space separators (Zs); line
// breaks are LF, VT, FF, CR, NEL, U+2028 and U+2029. Results are valid UTF-8.

#include <string>
#include <string_view>

namespace qs::chat_text {

// Starts a turn-marker line.
inline constexpr std::string_view turnMarker = "\x1e";
inline constexpr char32_t turnMarkerScalar = U'\x1e';
inline constexpr std::string_view fence = "```";

bool isWhiteSpace(char32_t c);
bool isLineBreak(char32_t c);

std::string trimWhiteSpace(std::string_view text);
std::string trimLineBreaks(std::string_view text);
std::string trimWhiteSpaceAndLineBreaks(std::string_view text);

std::string replaceAll(std::string_view text, std::string_view what, std::string_view with);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

}  // namespace qs::chat_text
