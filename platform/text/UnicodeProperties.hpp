#pragma once

// Unicode properties of single scalars, from the Unicode character database of ICU.
// A "character" property in the callers' sense ("its first scalar has ...") is asked of
// firstScalar(text) (Utf8.hpp).

#include <optional>

namespace platform::text {

enum class GeneralCategory {
    uppercaseLetter,      // Lu
    lowercaseLetter,      // Ll
    titlecaseLetter,      // Lt
    modifierLetter,       // Lm
    otherLetter,          // Lo
    nonspacingMark,       // Mn
    spacingMark,          // Mc
    enclosingMark,        // Me
    decimalNumber,        // Nd
    letterNumber,         // Nl
    otherNumber,          // No
    connectorPunctuation, // Pc
    dashPunctuation,      // Pd
    openPunctuation,      // Ps
    closePunctuation,     // Pe
    initialPunctuation,   // Pi
    finalPunctuation,     // Pf
    otherPunctuation,     // Po
    mathSymbol,           // Sm
    currencySymbol,       // Sc
    modifierSymbol,       // Sk
    otherSymbol,          // So
    spaceSeparator,       // Zs
    lineSeparator,        // Zl
    paragraphSeparator,   // Zp
    control,              // Cc
    format,               // Cf
    surrogate,            // Cs
    privateUse,           // Co
    unassigned,           // Cn, and every value above U+10FFFF
};

[[nodiscard]] GeneralCategory generalCategory(char32_t scalar) noexcept;

// General-category groups.
[[nodiscard]] bool isLetter(char32_t scalar) noexcept;      // L*
[[nodiscard]] bool isMark(char32_t scalar) noexcept;        // M*
[[nodiscard]] bool isNumber(char32_t scalar) noexcept;      // N*
[[nodiscard]] bool isPunctuation(char32_t scalar) noexcept; // P*
[[nodiscard]] bool isSymbol(char32_t scalar) noexcept;      // S*

// Binary properties.
[[nodiscard]] bool hasWhiteSpaceProperty(char32_t scalar) noexcept;     // White_Space, line breaks included
[[nodiscard]] bool isAlphabetic(char32_t scalar) noexcept;              // Alphabetic
[[nodiscard]] bool isEmoji(char32_t scalar) noexcept;                   // Emoji (digits and # included)
[[nodiscard]] bool isEmojiPresentation(char32_t scalar) noexcept;       // Emoji_Presentation
[[nodiscard]] bool hasGraphemeExtendProperty(char32_t scalar) noexcept; // Grapheme_Extend

// Whether the scalar has a numeric type (decimal, digit or numeric), and its numeric value:
// 5 for "5", "５" and "٥", 0.5 for "½", 10000 for "万"; nullopt when it has none.
[[nodiscard]] bool hasNumericType(char32_t scalar) noexcept;
[[nodiscard]] std::optional<double> numericValue(char32_t scalar) noexcept;

} // namespace platform::text
