#pragma once
// The keys of a Mac keyboard that the system can press, each with its macOS virtual key code (the
// number that travels in key messages). Codes 52, 54, 60, 62, 64..95, 102, 104, 106, 108, 112, 113
// and everything above 126 name no key. `returnKey` and `deleteKey` stand for the keys named return
// and delete (words C++ reserves); `deleteKey` erases backwards, `forwardDelete` forwards.

#include <array>
#include <cstdint>
#include <optional>

namespace qs {

enum class MacKey : std::uint16_t {
  a = 0, s = 1, d = 2, f = 3, h = 4, g = 5, z = 6, x = 7, c = 8, v = 9, isoSection = 10, b = 11, q = 12,
  w = 13, e = 14, r = 15, y = 16, t = 17, n1 = 18, n2 = 19, n3 = 20, n4 = 21, n6 = 22, n5 = 23,
  equal = 24, n9 = 25, n7 = 26, minus = 27, n8 = 28, n0 = 29, rightBracket = 30, o = 31, u = 32,
  leftBracket = 33, i = 34, p = 35, returnKey = 36, l = 37, j = 38, quote = 39, k = 40, semicolon = 41,
  backslash = 42, comma = 43, slash = 44, n = 45, m = 46, period = 47, tab = 48, space = 49, grave = 50,
  deleteKey = 51,
  escape = 53, command = 55, shift = 56, capsLock = 57, option = 58, control = 59, rightOption = 61,
  function = 63,
  f5 = 96, f6 = 97, f7 = 98, f3 = 99, f8 = 100, f9 = 101, f11 = 103, f10 = 109, f12 = 111, home = 115,
  pageUp = 116, forwardDelete = 117, f4 = 118, end = 119, f2 = 120, pageDown = 121, f1 = 122,
  insert = 114, printScreen = 105, scrollLock = 107, contextMenu = 110,
  left = 123, right = 124, down = 125, up = 126,
};

// Every key, in declaration order.
extern const std::array<MacKey, 85> allMacKeys;

constexpr std::uint16_t rawValue(MacKey key) { return static_cast<std::uint16_t>(key); }
std::optional<MacKey> macKeyFromRaw(std::uint16_t code);

}  // namespace qs
