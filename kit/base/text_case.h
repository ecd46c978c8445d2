#pragma once
// Full Unicode case mapping with ICU's root locale, the same on every device whatever its language:
// "ß" upper-cases to "SS", "i" to "I" (never the Turkish "İ"). Any bytes; ill-formed UTF-8 reads as
// U+FFFD. Any thread.

#include <string>
#include <string_view>

namespace qs {

std::string upperCased(std::string_view text);
std::string lowerCased(std::string_view text);

}  // namespace qs
