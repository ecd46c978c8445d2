#pragma once
// Text a US keyboard layout has no keys for, for the typing tests: German, Cyrillic and emoji among
// plain letters (more characters off the layout than the keymap has spare key codes).

#include <cstddef>
#include <string>

#include "kit/base/graphemes.h"

namespace qs {

// `count` characters (graphemes) of it.
inline std::string offLayoutText(std::size_t count) {
  const std::string sample =
      "Gr\u00fc\u00dfe aus K\u00f6ln, \u00c4rger \u00fcber \u00d6l! "
      "\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 "
      "\u043c\u044f\u0433\u043a\u0438\u0445 \u0431\u0443\u043b\u043e\u043a, \u0434\u0430 "
      "\u0432\u044b\u043f\u0435\u0439 \u0447\u0430\u044e. \U0001F600\U0001F680\U0001F389\U0001F44D ok ";
  std::string text;
  while (graphemeCount(text) < count) text += sample;
  return cutToGraphemes(text, count);
}

}  // namespace qs
