/*
 * Turns the content of a say-as element into English words. The entry point normalises the kind,
 * repairs and trims the content, and passes it to one reader per kind. The readers pull integers
 * or digits out of the text and build phrases from the public cardinal, ordinal and year
 * functions, which rest on a single spell-out formatter. Readers that need a number hand the text
 * back when they find no usable one, whereas the digit readers just give an empty string. Nothing
 * changes between calls; the static patterns are built on first use and then only read.
 */
#include "audio/tts/g2p/SayAsInterpreter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "platform/text/CharacterProperties.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/NumberSpellOut.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using platform::text::RegularExpression;

// Indexed by the number itself. Slot 0 is only a filler, as ordinalWords looks here for 1 to 19
// alone and zero goes through the formatter.
constexpr std::array<const char*, 20> kOrdinals{
    "",           "first",     "second",    "third",       "fourth",     "fifth",     "sixth",
    "seventh",    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

constexpr std::array<const char*, 10> kDigitWords{"zero", "one", "two",   "three", "four",
                                                  "five", "six", "seven", "eight", "nine"};

// Indexed by month number from 1; monthName keeps slot 0 and anything above 12 from being read.
constexpr std::array<const char*, 13> kMonths{"",        "January",  "February", "March",  "April",
                                              "May",     "June",     "July",     "August", "September",
                                              "October", "November", "December"};

// Returns a view into the argument, so the caller must keep that text alive. Line breaks are not
// trimmed, and text of blanks alone gives an empty view.
std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// An optional leading "-" (and "+" when `allowPlus`), then ASCII digits only, within int64.
std::optional<int64_t> parseDecimalInteger(std::string_view text, bool allowPlus = false) {
    // std::from_chars does not accept a plus sign, so it is taken off first.
    if (allowPlus && !text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const bool negative = text.front() == '-';
    const auto digits = negative ? text.substr(1) : text;
    // std::from_chars would stop quietly at the first other character and read "12-3" as 12.
    // Checking all characters beforehand refuses such text, and also a lone minus.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits beyond the int64 range end up here as an error, so callers treat too large a number
    // like text that is no number.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The words must already end with the given ending, as only its length is cut off: "twenty" less
// "y" plus "ieth" gives "twentieth".
std::string replaceEnding(std::string_view words, std::string_view ending, std::string_view replacement) {
    return std::string(words.substr(0, words.size() - ending.size())) + std::string(replacement);
}

// Changes only the last word of the cardinal. The remainders say which number that word stands
// for, and the ending is checked as well, so a word in an unexpected form is not cut.
std::string ordinalFromCardinalWords(const std::string& words, int64_t n) {
    const int64_t mod100 = n % 100;
    const struct {
        int64_t remainder;
        const char* ending;
        const char* replacement;
    } teens[] = {{11, "eleven", "eleventh"}, {12, "twelve", "twelfth"}, {13, "thirteen", "thirteenth"}};
    // Must run before the units. For 112 the remainder is 12 and "twelve" becomes "twelfth"; the
    // units would look for "two", miss, and leave "twelveth".
    for (const auto& teen : teens) {
        if (mod100 == teen.remainder && endsWith(words, teen.ending)) {
            return replaceEnding(words, teen.ending, teen.replacement);
        }
    }
    const struct {
        int64_t remainder;
        const char* ending;
        const char* replacement;
    } units[] = {{0, "y", "ieth"},     {1, "one", "first"},    {2, "two", "second"}, {3, "three", "third"},
                 {5, "five", "fifth"}, {8, "eight", "eighth"}, {9, "nine", "ninth"}};
    for (const auto& unit : units) {
        // The ending matters as much as the remainder: 115 leaves 5 but ends in "fifteen", not
        // "five", so it falls through to the plain "th". Likewise 100 leaves 0 but does not end in
        // "y".
        if (n % 10 == unit.remainder && endsWith(words, unit.ending)) {
            return replaceEnding(words, unit.ending, unit.replacement);
        }
    }
    // Covers the regular words, such as "twenty-four", "one hundred" and "zero".
    return words + "th";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Everything but the ASCII digits is dropped without a trace, so "12a3" gives "one two three" and
// text without digits gives an empty string.
std::string digitWords(std::string_view value) {
    std::vector<std::string> words;
    for (const auto& character : platform::text::characters(value)) {
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
            words.emplace_back(kDigitWords[static_cast<std::size_t>(character[0] - '0')]);
        }
    }
    return joined(words, " ");
}

// May keep numeric characters other than 0 to 9. Those make parseDecimalInteger fail later, so
// cardinals and ordinals hand the text back, while digitWords skips them.
std::string keepNumberCharacters(std::string_view value, bool keepMinus, bool keepPoint) {
    std::string kept;
    for (const auto& character : platform::text::characters(value)) {
        if (platform::text::isNumericCharacter(character) || (keepMinus && character == "-") ||
            (keepPoint && character == ".")) {
            kept += character;
        }
    }
    return kept;
}

// Splits by character, not by byte, so an accented letter stays whole.
std::string sayAsCharacters(std::string_view value) {
    return joined(platform::text::characters(value), " ");
}

// "3.5" is a decimal number: the integer part as a cardinal, "point", then the fraction's digits
// one by one. Any other use of "." (a thousands separator, a stray point) is dropped as the
// other separators are.
std::optional<std::string> decimalWords(const std::string& kept) {
    // Anchored at both ends, so exactly one point with digits on both sides qualifies. "1.234" is
    // therefore read as a decimal, but "1.234.567" is not.
    static const RegularExpression decimal(R"(^(-?)([0-9]+)\.([0-9]+)$)");
    const auto match = decimal.firstMatch(kept);
    if (!match) return std::nullopt;
    const auto whole = parseDecimalInteger(*match->group(2));
    if (!whole) return std::nullopt;
    // The sign comes from the text and not from the parsed number: in "-0.25" the whole part is 0,
    // which cannot carry a minus.
    std::string words = match->group(1)->empty() ? "" : "minus ";
    words += SayAsInterpreter::cardinalWords(*whole) + " point " + digitWords(*match->group(3));
    return words;
}

// Tries the decimal reading first, because the second pass drops the points. "1,234.05" is kept as
// "1234.05" and matches; "1.234.567" does not and becomes 1234567. A minus is kept wherever it
// stands, so "12-3" fails to parse and comes back unchanged.
std::string sayAsCardinal(std::string_view value) {
    const auto withPoint = keepNumberCharacters(value, true, true);
    if (const auto words = decimalWords(withPoint)) return *words;
    const auto kept = keepNumberCharacters(value, true, false);
    const auto number = parseDecimalInteger(kept);
    if (kept.empty() || !number) return std::string(value);
    return englishSpellOutFormatter(*number).value_or(std::string(value));
}

// Dropping all but numeric characters removes endings such as the "st" of "21st", and a minus sign
// too.
std::string sayAsOrdinal(std::string_view value) {
    const auto kept = keepNumberCharacters(value, false, false);
    const auto number = parseDecimalInteger(kept);
    if (kept.empty() || !number) return std::string(value);
    return SayAsInterpreter::ordinalWords(*number);
}

std::string sayAsTelephone(std::string_view value) {
    return digitWords(keepNumberCharacters(value, false, false));
}

// An empty result makes sayAsDate give the text back instead of naming a wrong month.
std::optional<std::string> monthName(int64_t month) {
    if (month < 1 || month > 12) return std::nullopt;
    return kMonths[static_cast<std::size_t>(month)];
}

// Takes the runs of digits in order, whatever separates them, so the dashes of "2024-03-09" are
// never read as minus signs. The format only decides which number is which. Of the numbers, only
// the month is checked against a range.
std::string sayAsDate(std::string_view value, const std::optional<std::string>& format) {
    static const RegularExpression digitRuns(R"(\d+)");
    std::vector<int64_t> numbers;
    for (const auto& match : digitRuns.matches(value)) {
        if (const auto number = parseDecimalInteger(match.text())) numbers.push_back(*number);
    }
    // The "y", "m" and "d" branches read the first number without asking for a count, so they
    // depend on this return.
    if (numbers.empty()) return std::string(value);

    const auto formatText = format ? platform::text::lowercased(*format) : std::string("mdy");
    const auto ordinal = [&](std::size_t i) { return SayAsInterpreter::ordinalWords(numbers[i]); };
    const auto year = [&](std::size_t i) { return SayAsInterpreter::yearWords(numbers[i]); };
    const auto month = [&](std::size_t i) { return monthName(numbers[i]); };
    // The helpers above index without a check. Each branch that uses more than the first number
    // asks this first, and the short-circuit keeps month from reading past the end.
    const auto need = [&](std::size_t count) { return numbers.size() >= count; };

    std::vector<std::string> words;
    if (formatText == "dmy") {
        if (need(3) && month(1)) words = {ordinal(0), *month(1), year(2)};
    } else if (formatText == "ymd") {
        if (need(3) && month(1)) words = {year(0), *month(1), ordinal(2)};
    } else if (formatText == "md") {
        if (need(2) && month(0)) words = {*month(0), ordinal(1)};
    } else if (formatText == "dm") {
        if (need(2) && month(1)) words = {ordinal(0), *month(1)};
    } else if (formatText == "y") {
        words = {year(0)};
    } else if (formatText == "m") {
        if (month(0)) words = {*month(0)};
    } else if (formatText == "d") {
        words = {ordinal(0)};
    } else if (need(3) && month(0)) { // "mdy" and every other format
        words = {*month(0), ordinal(1), year(2)};
    }
    // Reached with too few numbers or a month outside 1 to 12, as with "13/01/2024" in the default
    // order.
    if (words.empty()) return std::string(value);
    return joined(words, " ");
}

std::string sayAsDuration(std::string_view value) {
    // Each starts where a run of digits does; from inside the run it would find nothing new.
    static const RegularExpression minutesPattern(R"((?<!\d)(\d+)')");
    static const RegularExpression secondsPattern("(?<!\\d)(\\d+)\"");
    // Gives 0 for a missing mark and for a number too large for int64 alike, so either simply
    // leaves that part out. Only the first match counts: "12'34'5\"" has 12 minutes and 5 seconds.
    const auto amount = [&](const RegularExpression& pattern) -> int64_t {
        const auto match = pattern.firstMatch(value);
        if (!match) return 0;
        return parseDecimalInteger(*match->group(1), true).value_or(0);
    };
    const auto minutes = amount(minutesPattern);
    const auto seconds = amount(secondsPattern);
    std::vector<std::string> parts;
    if (minutes >= 1)
        parts.push_back(SayAsInterpreter::cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1)
        parts.push_back(SayAsInterpreter::cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds"));
    // Zero amounts add no part, so "0'0\"" comes back as it was.
    if (parts.empty()) return std::string(value);
    return joined(parts, " ");
}

// The pieces are views into the text, which must outlive them. Leading, trailing and doubled
// separators leave nothing behind: ":3::05" gives "3" and "05".
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Clamping turns "not found" into the end of the text; start then becomes size + 1 and
        // ends the loop.
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Uses the first two numbers and ignores seconds. A piece that is not a plain number is skipped,
// so "3:30 pm" is left with one number and comes back unchanged.
std::string sayAsClockTime(std::string_view value) {
    std::vector<int64_t> numbers;
    for (const auto piece : splitDroppingEmpty(value, ':')) {
        if (const auto number = parseDecimalInteger(piece, true)) numbers.push_back(*number);
    }
    if (numbers.size() < 2) return std::string(value);
    const auto hours = SayAsInterpreter::cardinalWords(numbers[0]);
    const auto minutes = numbers[1];
    if (minutes == 0) return hours + " o'clock";
    if (minutes >= 1 && minutes <= 9) return hours + " oh " + SayAsInterpreter::cardinalWords(minutes);
    return hours + " " + SayAsInterpreter::cardinalWords(minutes);
}

std::string sayAsTime(std::string_view value) {
    // Quote marks are tested before the colon, so text with both is read as a duration.
    if (value.find('\'') != std::string_view::npos || value.find('"') != std::string_view::npos) {
        return sayAsDuration(value);
    }
    if (value.find(':') != std::string_view::npos) return sayAsClockTime(value);
    return std::string(value);
}

// Halves and quarters need their own words, since the ordinals would give "second" and "fourth".
// Any numerator but 1 takes the plural, zero included. The fraction is not reduced.
std::string fractionPhrase(int64_t numerator, int64_t denominator) {
    if (denominator == 2 || denominator == 4) {
        const char* singular = denominator == 2 ? "half" : "quarter";
        const char* plural = denominator == 2 ? "halves" : "quarters";
        if (numerator == 1) return std::string("one ") + singular;
        return SayAsInterpreter::cardinalWords(numerator) + " " + plural;
    }
    auto words =
        SayAsInterpreter::cardinalWords(numerator) + " " + SayAsInterpreter::ordinalWords(denominator);
    if (numerator != 1) words += "s";
    return words;
}

// Needs exactly two non-empty pieces, so "1/2/3" is refused, as is a denominator below 1. Blanks
// around the slash are allowed.
std::optional<std::string> fractionWords(std::string_view text) {
    const auto pieces = splitDroppingEmpty(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = parseDecimalInteger(trimSpacesAndTabs(pieces[0]), true);
    const auto denominator = parseDecimalInteger(trimSpacesAndTabs(pieces[1]), true);
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return fractionPhrase(*numerator, *denominator);
}

std::string sayAsFraction(std::string_view value) {
    std::string spaced(value);
    // Lets "1+1/2" take the same path as "1 1/2": whole number 1, then the fraction 1/2.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    const auto pieces = splitDroppingEmpty(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = parseDecimalInteger(pieces[0], true);
        const auto rest = fractionWords(pieces[1]);
        if (whole && rest) return SayAsInterpreter::cardinalWords(*whole) + " and " + *rest;
    }
    // Reads the original value, not the split copy. "1 / 2" makes three pieces above and misses
    // the mixed form, but is still read here as "one half".
    if (const auto words = fractionWords(value)) return *words;
    return std::string(value);
}

} // namespace

std::optional<std::string> englishSpellOutFormatter(int64_t value) {
    return platform::text::spellOutEnglish(value);
}

// Always gives some text, so phrases can be built from it without a check.
std::string SayAsInterpreter::cardinalWords(int64_t value) {
    return englishSpellOutFormatter(value).value_or(std::to_string(value));
}

std::string SayAsInterpreter::ordinalWords(int64_t value) {
    // With 1 to 19 answered here, the teens handled by ordinalFromCardinalWords matter for larger
    // numbers such as 112.
    if (value >= 1 && value <= 19) return kOrdinals[static_cast<std::size_t>(value)];
    const auto cardinal = englishSpellOutFormatter(value);
    if (!cardinal) return std::to_string(value) + "th";
    return ordinalFromCardinalWords(*cardinal, value);
}

std::string SayAsInterpreter::yearWords(int64_t year) {
    if (year < 1000 || year > 9999) return cardinalWords(year);
    const int64_t high = year / 100;
    const int64_t low = year % 100;
    // Must come before the pair readings, which would otherwise say "nineteen oh zero" for 1900.
    // 2000 is the one round year not read in hundreds.
    if (low == 0) return year == 2000 ? "two thousand" : cardinalWords(high) + " hundred";
    // Keeps 2001 to 2009 from the "oh" form below; from 2010 on, the years are read in pairs
    // again.
    if (year >= 2001 && year <= 2009) return "two thousand " + cardinalWords(low);
    if (low >= 10) return cardinalWords(high) + " " + cardinalWords(low);
    return cardinalWords(high) + " oh " + cardinalWords(low);
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
    // The trimmed view points into the lowercased temporary, so it is copied into a string within
    // the same statement.
    const auto kind = std::string(trimSpacesAndTabs(platform::text::lowercased(interpretAs)));
    // Needs its own variable because value is a view into it and is used until the end.
    const auto repaired = platform::text::repairingUtf8(content);
    const auto value = trimSpacesAndTabs(repaired);
    if (kind == "characters" || kind == "spell-out") return sayAsCharacters(value);
    if (kind == "cardinal" || kind == "number") return sayAsCardinal(value);
    if (kind == "ordinal") return sayAsOrdinal(value);
    if (kind == "digits") return digitWords(value);
    if (kind == "date") return sayAsDate(value, format);
    if (kind == "time") return sayAsTime(value);
    if (kind == "telephone") return sayAsTelephone(value);
    if (kind == "fraction") return sayAsFraction(value);
    // Returns the raw content, neither trimmed nor repaired, unlike the fallbacks of the readers.
    return std::string(content);
}

} // namespace corvandeli
