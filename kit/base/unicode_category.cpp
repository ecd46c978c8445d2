/*
 * Translates ICU's category constants into the project's own enum, so callers of the header need
 * no ICU type. The letter and number tests build on that translation, while the white-space test
 * asks ICU directly, because White_Space is a property that cuts across categories: a tab is a
 * control by category and white space all the same. No state is kept, and each function accepts
 * any 32-bit value.
 */
#include "kit/base/unicode_category.h"

#include <unicode/uchar.h>

namespace qs {

GeneralCategory generalCategory(char32_t c) {
  // Must come before the cast: UChar32 is signed, so 0xFFFFFFFF would reach ICU as -1.
  if (c > 0x10FFFF) return GeneralCategory::unassigned;
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER: return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR: return GeneralCategory::control;
    case U_FORMAT_CHAR: return GeneralCategory::format;
    case U_SURROGATE: return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
    // Takes U_UNASSIGNED, which includes noncharacters such as U+FFFF, and any value without a
    // case above.
    default: return GeneralCategory::unassigned;
  }
}

// The range test short-circuits, so ICU is asked only about values inside the code space.
bool isWhiteSpace(char32_t c) { return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Combining marks and letter numbers do not count: U+0301 (Mn) and U+2160, the Roman numeral one
// (Nl), both give false.
bool isLetter(char32_t c) {
  switch (generalCategory(c)) {
    case GeneralCategory::uppercaseLetter:
    case GeneralCategory::lowercaseLetter:
    case GeneralCategory::titlecaseLetter:
    case GeneralCategory::modifierLetter:
    case GeneralCategory::otherLetter:
      return true;
    default:
      return false;
  }
}

// Wider than the digits 0 to 9: U+00BD, one half, is No and gives true. The ideograph for one,
// U+4E00, is Lo, so it is a letter here and not a number.
bool isNumber(char32_t c) {
  switch (generalCategory(c)) {
    case GeneralCategory::decimalNumber:
    case GeneralCategory::letterNumber:
    case GeneralCategory::otherNumber:
      return true;
    default:
      return false;
  }
}

}  // namespace qs
