/*
 * Normalizes Chinese text in a fixed chain of passes, each taking the whole string the one before
 * it returned. The order carries meaning: several passes remove or insert characters that a later
 * one looks for, so moving one changes the result. Passes that look at neighbours split the text
 * into characters first, while plain substitutions work on the UTF-8 bytes. Two separate
 * predicates classify a text without changing it.
 */
#include "audio/tts/cosyvoice3/CosyVoice3ChineseNormalizer.hpp"

#include <array>
#include <vector>

#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::CosyVoice3ChineseNormalizer {
namespace {

using platform::text::CharacterSet;

// Continues behind each match in the source, so inserted text is not searched again. `from` must
// not be empty: the search would match at the same position forever.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

// A character is a string of one or more bytes; full-width digits take several in UTF-8, fail the
// size test and stay unspelled.
bool isAsciiDigit(const std::string& character) {
    return character.size() == 1 && character[0] >= '0' && character[0] <= '9';
}

// Digits one by one. A "." between two digits is a decimal point and is read "点": read as a
// sentence stop it would cut a number in two ("3.14" spoken as "三。一四").
std::string spellDigits(const std::string& text) {
    static constexpr std::array<std::string_view, 10> kNumerals{"零", "一", "二", "三", "四",
                                                                "五", "六", "七", "八", "九"};
    // Neighbours are read from the input, not from `out`, where digits are already numerals. So
    // both points of "1.2.3" count as decimal points: "一点二点三".
    const auto characters = platform::text::characters(text);
    std::string out;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        if (isAsciiDigit(c)) {
            out += kNumerals[static_cast<std::size_t>(c[0] - '0')];
        } else if (c == "." && i > 0 && i + 1 < characters.size() && isAsciiDigit(characters[i - 1]) &&
                   isAsciiDigit(characters[i + 1])) {
            out += "点";
        } else {
            out += c;
        }
    }
    return out;
}

// Null stands for the edge of the text, so a space at either end is not kept.
bool isAsciiNonSpace(const std::string* character) {
    if (character == nullptr || *character == " ") return false;
    // In UTF-8 every byte of a non-ASCII scalar is 0x80 or above.
    for (const char byte : *character)
        if (static_cast<unsigned char>(byte) >= 0x80) return false;
    return true;
}

// A space survives only between two ASCII characters that are not spaces themselves.
std::string dropSpaces(const std::string& text) {
    const auto characters = platform::text::characters(text);
    std::string out;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (characters[i] != " ") {
            out += characters[i];
            continue;
        }
        // In a run of spaces each one has another space beside it, so the whole run goes: two
        // spaces between "hello" and "world" give "helloworld".
        const std::string* before = i > 0 ? &characters[i - 1] : nullptr;
        const std::string* after = i + 1 < characters.size() ? &characters[i + 1] : nullptr;
        if (isAsciiNonSpace(before) && isAsciiNonSpace(after)) out += ' ';
    }
    return out;
}

bool isTrailingMark(const std::string& character) {
    return character == "，" || character == "," || character == "、";
}

std::string finalMark(const std::string& text) {
    auto characters = platform::text::characters(text);
    // Text that does not end in a comma mark is returned as it is; no full stop is added to it.
    if (characters.empty() || !isTrailingMark(characters.back())) return text;
    while (!characters.empty() && isTrailingMark(characters.back())) characters.pop_back();
    std::string out;
    for (const auto& c : characters) out += c;
    return out + "。";
}

} // namespace

bool containsCJK(std::string_view text) {
    for (const char32_t scalar : platform::text::unicodeScalars(text))
        if (scalar >= 0x4E00 && scalar <= 0x9FFF) return true;
    return false;
}

std::string normalize(std::string_view input) {
    // Line breaks go before the trim, so that spaces or tabs in front of a final break end up at
    // the edge and are trimmed too.
    std::string text = replacingAll(std::string(input), "\n", "");
    text = platform::text::trimmingCharacters(text, CharacterSet::whitespaces());
    text = replacingAll(std::move(text), "²", "平方");
    text = replacingAll(std::move(text), "³", "立方");
    // Has to come before "." is replaced, or the decimal point would already be a sentence stop.
    text = spellDigits(text);
    text = replacingAll(std::move(text), ".", "。");
    // Has to come before dropSpaces, which would turn "甲 - 乙" into "甲-乙" and leave nothing to
    // match.
    text = replacingAll(std::move(text), " - ", "，");
    // The digits are numerals by now, so the space in "iPhone 15" has a non-ASCII neighbour and
    // goes.
    text = dropSpaces(text);
    for (const std::string_view bracket : {"（", "）", "【", "】", "`"})
        text = replacingAll(std::move(text), bracket, "");
    // Comes after dropSpaces, which would delete this space between Chinese characters.
    text = replacingAll(std::move(text), "——", " ");
    // Runs last so that it sees marks laid bare by a dropped bracket: "你好，）" ends as "你好。".
    return finalMark(text);
}

bool isPunctuationOnly(std::string_view text) {
    // Built once, on the first call; the language makes that initialization safe across threads.
    static const CharacterSet kAllowed = CharacterSet::punctuationCharacters()
                                             .united(CharacterSet::symbols())
                                             .united(CharacterSet::whitespaces());
    return platform::text::containsOnlyScalars(text, kAllowed);
}

} // namespace corvandeli::CosyVoice3ChineseNormalizer
