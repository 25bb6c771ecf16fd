/*
 * Answers questions about single scalars from ICU's character data. The public queries reject
 * values above U+10FFFF before calling ICU and report them as unassigned, false or without a
 * value. The category lookup translates ICU's constants into the project's enum, while the group
 * tests bypass that enum and compare bit masks. There is no state, so calls may come in any order.
 */
#include "platform/text/UnicodeProperties.hpp"

#include <unicode/uchar.h>

namespace platform::text {

namespace {

// UChar32 is signed, so a value from 0x80000000 up would turn negative; call inRange first.
UChar32 toIcu(char32_t scalar) noexcept {
    return static_cast<UChar32>(scalar);
}

// Surrogates, U+D800 to U+DFFF, pass this test and get their own category from ICU.
bool inRange(char32_t scalar) noexcept {
    return scalar <= 0x10FFFF;
}

} // namespace

GeneralCategory generalCategory(char32_t scalar) noexcept {
    if (!inRange(scalar)) return GeneralCategory::unassigned;
    // Mapping by name keeps the enum independent of ICU's numbering, so its entries can be
    // reordered freely.
    switch (u_charType(toIcu(scalar))) {
    case U_UPPERCASE_LETTER:
        return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER:
        return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER:
        return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER:
        return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER:
        return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK:
        return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK:
        return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK:
        return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER:
        return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER:
        return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER:
        return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION:
        return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION:
        return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION:
        return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION:
        return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION:
        return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION:
        return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION:
        return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL:
        return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL:
        return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL:
        return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL:
        return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR:
        return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR:
        return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR:
        return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR:
        return GeneralCategory::control;
    case U_FORMAT_CHAR:
        return GeneralCategory::format;
    case U_SURROGATE:
        return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR:
        return GeneralCategory::privateUse;
    // U_UNASSIGNED has no case of its own and ends here.
    default:
        return GeneralCategory::unassigned;
    }
}

namespace {

// U_GET_GC_MASK gives a single bit for the scalar's category, and a group mask is the union of its
// categories' bits, so one AND tests the whole group. The bit of "," lies in U_GC_P_MASK but not
// in U_GC_S_MASK.
bool inGroup(char32_t scalar, uint32_t mask) noexcept {
    return inRange(scalar) && (U_GET_GC_MASK(toIcu(scalar)) & mask) != 0;
}

} // namespace

bool isLetter(char32_t scalar) noexcept {
    return inGroup(scalar, U_GC_L_MASK);
}
bool isMark(char32_t scalar) noexcept {
    return inGroup(scalar, U_GC_M_MASK);
}
bool isNumber(char32_t scalar) noexcept {
    return inGroup(scalar, U_GC_N_MASK);
}
bool isPunctuation(char32_t scalar) noexcept {
    return inGroup(scalar, U_GC_P_MASK);
}
bool isSymbol(char32_t scalar) noexcept {
    return inGroup(scalar, U_GC_S_MASK);
}

// Wider than the separator categories: tab and line feed are control characters by category but
// have this property.
bool hasWhiteSpaceProperty(char32_t scalar) noexcept {
    return inRange(scalar) && u_hasBinaryProperty(toIcu(scalar), UCHAR_WHITE_SPACE);
}

// Wider than isLetter: the Roman numeral "Ⅷ" is a letter number by category, yet alphabetic.
bool isAlphabetic(char32_t scalar) noexcept {
    return inRange(scalar) && u_hasBinaryProperty(toIcu(scalar), UCHAR_ALPHABETIC);
}

bool isEmoji(char32_t scalar) noexcept {
    return inRange(scalar) && u_hasBinaryProperty(toIcu(scalar), UCHAR_EMOJI);
}

// Narrower than isEmoji: the digit "1" has the Emoji property but not this one.
bool isEmojiPresentation(char32_t scalar) noexcept {
    return inRange(scalar) && u_hasBinaryProperty(toIcu(scalar), UCHAR_EMOJI_PRESENTATION);
}

bool hasGraphemeExtendProperty(char32_t scalar) noexcept {
    return inRange(scalar) && u_hasBinaryProperty(toIcu(scalar), UCHAR_GRAPHEME_EXTEND);
}

// Differs from isNumber, which goes by category: "万" is a letter there but has a numeric type.
bool hasNumericType(char32_t scalar) noexcept {
    return inRange(scalar) && u_getIntPropertyValue(toIcu(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::optional<double> numericValue(char32_t scalar) noexcept {
    if (!inRange(scalar)) return std::nullopt;
    const double value = u_getNumericValue(toIcu(scalar));
    // ICU returns this sentinel exactly, so == is reliable. A test for negative values would not
    // do, as U+0F33 has the value -0.5.
    if (value == U_NO_NUMERIC_VALUE) return std::nullopt;
    return value;
}

} // namespace platform::text
