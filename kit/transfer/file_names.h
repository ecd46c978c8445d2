#pragma once
// Turns a file name that a peer or a local path offers into a name that is safe to create in the
// download folder, or refuses it; forms the numbered variants that avoid overwriting. Plain
// functions of their input, safe on any bytes: ill-formed UTF-8 is refused like a control character.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::FileNames {

// The characters that may not appear in a name.
inline constexpr std::string_view forbidden = "<>:\"|?*";

// The last component of the name when every test passes; absent otherwise. The result never holds a
// separator or control character, is not "." or "..", is at most FileLimits::maxNameBytes long and
// is a suffix of the input.
std::optional<std::string> sanitize(std::string_view name);

// Whether the name is a device name that other systems cannot create ("CON", "com1.txt", "COM²").
bool isReserved(std::u32string_view scalars);

// "report.pdf", 2 -> "report (2).pdf"; "Makefile", 4 -> "Makefile (4)"; n below 2 -> the name.
std::string numbered(std::string_view name, int n);

}  // namespace qs::FileNames
