#pragma once
// Unicode properties of single code points (ICU's data): the general category and the White_Space
// property. A value above U+10FFFF is unassigned and has no property.

namespace qs {

enum class GeneralCategory {
  uppercaseLetter,       // Lu
  lowercaseLetter,       // Ll
  titlecaseLetter,       // Lt
  modifierLetter,        // Lm
  otherLetter,           // Lo
  nonspacingMark,        // Mn
  spacingMark,           // Mc
  enclosingMark,         // Me
  decimalNumber,         // Nd
  letterNumber,          // Nl
  otherNumber,           // No
  connectorPunctuation,  // Pc
  dashPunctuation,       // Pd
  openPunctuation,       // Ps
  closePunctuation,      // Pe
  initialPunctuation,    // Pi
  finalPunctuation,      // Pf
  otherPunctuation,      // Po
  mathSymbol,            // Sm
  currencySymbol,        // Sc
  modifierSymbol,        // Sk
  otherSymbol,           // So
  spaceSeparator,        // Zs
  lineSeparator,         // Zl
  paragraphSeparator,    // Zp
  control,               // Cc
  format,                // Cf
  surrogate,             // Cs
  privateUse,            // Co
  unassigned,            // Cn
};

GeneralCategory generalCategory(char32_t c);

// The White_Space property: tab, line feed and the other C0 spacing controls, NEL, every Zs, U+2028,
// U+2029. Not U+200B (zero-width space) nor U+FEFF.
bool isWhiteSpace(char32_t c);

inline bool isSpaceSeparator(char32_t c) { return generalCategory(c) == GeneralCategory::spaceSeparator; }
inline bool isControl(char32_t c) { return generalCategory(c) == GeneralCategory::control; }
inline bool isFormat(char32_t c) { return generalCategory(c) == GeneralCategory::format; }
// Any letter category (Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t c);
// Any number category (Nd, Nl, No).
bool isNumber(char32_t c);

}  // namespace qs
