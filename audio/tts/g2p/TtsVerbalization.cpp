/*
 * Rewrites spans of text found by regular expressions into spoken English. Most passes hand their
 * matches to rewriteMatches with a callback that returns the spoken form, or nothing to keep the
 * match as written; the unit pass has a second route for amounts already in words, and
 * abbreviations go through a table of compiled patterns. Passes feed on each other's output, so
 * order matters: spellOutIntegers would turn "$5" into "$five" and "3:05" into "three:five", which
 * the currency and time patterns no longer find. Normalize currency before decimals too, or
 * "$3.05" loses its digits. Compiled unit patterns live in one process-wide cache behind a mutex.
 */
#include "audio/tts/g2p/TtsVerbalization.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "audio/tts/g2p/SayAsInterpreter.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::TtsVerbalization {

namespace {

using platform::text::RegexMatch;
using platform::text::RegularExpression;

// Every match replaced by what `replace` gives for it, the text put together from the left in
// one pass; a match for which `replace` gives nothing stays as written.
std::string rewriteMatches(std::string_view text, const RegularExpression& pattern,
                           const std::function<std::optional<std::string>(const RegexMatch&)>& replace) {
    // Match offsets are used below as byte positions in `text`, so they must come from this same
    // view, in ascending order and without overlap.
    const auto found = pattern.matches(text);
    if (found.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& match : found) {
        const auto replacement = replace(match);
        // `copied` is not moved on a skip, so the next append, or the one after the loop, carries
        // the skipped match along with the plain text around it.
        if (!replacement) continue;
        const auto offset = static_cast<std::size_t>(match.range().offset);
        out.append(text, copied, offset - copied);
        out += *replacement;
        copied = static_cast<std::size_t>(match.range().end());
    }
    out.append(text, copied);
    return out;
}

// Falls back to decimal digits when the formatter yields nothing, so callers always have something
// to put in front of a unit.
std::string words(int64_t value) {
    if (auto spelled = englishSpellOutFormatter(value)) return *spelled;
    return std::to_string(value);
}

// The position in the table is the digit's value; digitsSpoken indexes it with `c - '0'`, so the
// order must not change.
const std::vector<std::string>& digitWords() {
    static const std::vector<std::string> table = {"zero", "one", "two",   "three", "four",
                                                   "five", "six", "seven", "eight", "nine"};
    return table;
}

// The digit words of the ASCII digits of `fraction`, joined by spaces; other characters skipped.
std::string digitsSpoken(std::string_view fraction) {
    // Digits are read one by one, which keeps zeros that a numeric value would drop: "05" gives
    // "zero five", while an empty input gives an empty string.
    std::string out;
    for (const char c : fraction) {
        if (c < '0' || c > '9') continue;
        if (!out.empty()) out += ' ';
        out += digitWords()[static_cast<std::size_t>(c - '0')];
    }
    return out;
}

// `unit` is the singular; currencyReplacement forms the plural by adding an "s".
struct CurrencyWords {
    std::string_view symbol, unit, minorUnit;
};

// The symbols here and the character class in normalizeCurrency must agree: a symbol matched there
// but absent here leaves the amount as written.
constexpr CurrencyWords kCurrencies[] = {
    {"$", "dollar", "cent"}, {"£", "pound", "pence"}, {"€", "euro", "cent"}};

// An empty string is refused too, so a fraction that passes has at least one digit, which the
// cents computation in currencyReplacement relies on.
bool isAsciiDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits a match into symbol, whole part, optional fraction and optional scale. "$5.5 million"
// becomes `whole` "5", `fraction` "5" and `scale` "million". Returns nothing, leaving the amount
// untouched, when the symbol is unknown, the whole part doesn't fit 64 bits or the fraction has
// anything but ASCII digits.
std::optional<std::string> currencyReplacement(const std::string& match) {
    const CurrencyWords* currency = nullptr;
    for (const auto& c : kCurrencies)
        if (match.starts_with(c.symbol)) currency = &c;
    if (currency == nullptr) return std::nullopt;
    // Strips the symbol by its byte length, since "£" and "€" take more than one byte in UTF-8.
    std::string_view rest = std::string_view(match).substr(currency->symbol.size());
    std::string_view scale;
    // Cuts at the first blank only, so a repeated scale stays together: "$5 hundred million" has
    // the scale "hundred million".
    if (const auto space = rest.find(' '); space != std::string_view::npos) {
        scale = rest.substr(space + 1);
        rest = rest.substr(0, space);
    }
    std::string_view whole = rest;
    std::optional<std::string_view> fraction;
    if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
        whole = rest.substr(0, dot);
        fraction = rest.substr(dot + 1);
    }
    const auto wholeValue = parseInt64(whole);
    if (!wholeValue || (fraction && !isAsciiDigits(*fraction))) return std::nullopt;

    if (!scale.empty()) {
        // "$5.5 million": the amount is a decimal count of the scale, in the plural unit.
        std::string spoken = words(*wholeValue);
        // The fraction is read digit by digit and not as cents, so "$2.25 million" is "two point
        // two five million dollars".
        if (fraction) spoken += " point " + digitsSpoken(*fraction);
        return spoken + " " + std::string(scale) + " " + std::string(currency->unit) + "s";
    }
    // Stays 0 without a fraction or with one such as ".00", and the minor part is then left out:
    // "$3.00" is "three dollars".
    int64_t minor = 0;
    if (fraction) {
        // Cents: one digit is tenths, two are read as they stand, further digits are cut off.
        const std::string cents =
            fraction->size() == 1 ? std::string(*fraction) + "0" : std::string(fraction->substr(0, 2));
        // The dereference holds because `fraction` was checked to be non-empty ASCII digits and
        // `cents` is exactly two of them or one padded with "0": ".5" gives "50" and 50, ".05"
        // gives 5, ".999" gives 99.
        minor = *parseInt64(cents);
    }
    std::string spoken =
        words(*wholeValue) + " " + std::string(currency->unit) + (*wholeValue == 1 ? "" : "s");
    if (minor != 0)
        spoken += " and " + words(minor) + " " + std::string(currency->minorUnit) + (minor == 1 ? "" : "s");
    return spoken;
}

// Vocabulary for recognizing amounts already in words. "point" is included so that the output of
// normalizeDecimals, such as "two point five", counts as one run.
const std::vector<std::string>& numberWords() {
    static const std::vector<std::string> table = {
        "zero",     "one",      "two",     "three",     "four",     "five",     "six",
        "seven",    "eight",    "nine",    "ten",       "eleven",   "twelve",   "thirteen",
        "fourteen", "fifteen",  "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
        "thirty",   "forty",    "fifty",   "sixty",     "seventy",  "eighty",   "ninety",
        "hundred",  "thousand", "million", "billion",   "trillion", "point"};
    return table;
}

// The number words as alternatives of a pattern.
const std::string& numberWordAlternatives() {
    // Order among the alternatives doesn't matter where this is used, although "six" comes before
    // "sixteen": both patterns built from it demand white space after a word, so the engine moves
    // on to the longer alternative.
    static const std::string joined = [] {
        std::string out;
        for (const auto& w : numberWords())
            out += (out.empty() ? "" : "|") + RegularExpression::escapedPattern(w);
        return out;
    }();
    return joined;
}

struct UnitPatterns {
    // A number in digits, captured as group 1, then optional blanks and the abbreviation. It is
    // case-sensitive, unlike `spelledTail`: "5 L" is left alone where "five L" becomes liters. The
    // closing word boundary keeps "m" from matching in "5 mm".
    RegularExpression numerals;
    // What follows a run of number words that takes the unit: blanks and the abbreviation, at
    // the start of the text searched.
    RegularExpression spelledTail;
};

// Compiled once per abbreviation.
const UnitPatterns& unitPatterns(const UnitEntry& entry) {
    // The key is the abbreviation alone, which is enough because the patterns don't depend on the
    // unit's names; tables that share an abbreviation share its patterns.
    static std::mutex mutex;
    static std::unordered_map<std::string, std::unique_ptr<UnitPatterns>> cache;
    // Held through lookup and compilation, since operator[] may insert into the map while another
    // thread reads it.
    const std::lock_guard lock(mutex);
    auto& slot = cache[entry.abbreviation];
    if (!slot) {
        const std::string escaped = RegularExpression::escapedPattern(entry.abbreviation);
        slot = std::make_unique<UnitPatterns>(
            UnitPatterns{RegularExpression(R"(\b(\d+(?:\.\d+)?)\s*)" + escaped + R"(\b)"),
                         RegularExpression(R"(^\s+)" + escaped + R"(\b)", {.caseInsensitive = true})});
    }
    // The reference is used after the lock is released. It stays valid as the map grows because
    // the patterns sit in their own heap object and no entry is erased.
    return *slot;
}

// Runs of number words, each followed by white space, as the words of
// "\b((?:<word>)(?:\s+(?:<word>))*)\s+<abbreviation>\b" must be.
const RegularExpression& numberWordRuns() {
    // The lookaheads leave the white space after the last word out of the match, so `run.text()`
    // is just the words and the tail pattern can start on the blanks.
    static const RegularExpression pattern(R"(\b(?:)" + numberWordAlternatives() + R"()(?=\s)(?:\s+(?:)" +
                                               numberWordAlternatives() + R"()(?=\s))*)",
                                           {.caseInsensitive = true});
    return pattern;
}

// Every "<number words> <abbreviation>" of `text` with the unit's name after the words, as
// "\b((?:<word>)(?:\s+(?:<word>))*)\s+<abbreviation>\b" finds them. That pattern, failing,
// tries again from every word of a run of number words, each time over the rest of the run; here
// each run is found once and the abbreviation looked for right after it (only after its last
// word can it stand, as no abbreviation is a number word).
std::string rewriteSpelledUnits(const std::string& text, const UnitEntry& entry,
                                const RegularExpression& tail) {
    std::string out;
    std::size_t copied = 0;
    for (const auto& run : numberWordRuns().matches(text)) {
        const auto start = static_cast<std::size_t>(run.range().offset);
        const auto end = static_cast<std::size_t>(run.range().end());
        // Keeps `start - copied` from wrapping around as an unsigned value, and text already
        // written from being written again.
        if (start < copied) continue;
        // The blanks after the run, then room for the abbreviation (a folded letter may take three
        // bytes) and the character after it, which decides the word boundary.
        std::size_t limit = end;
        // Decodes whole scalars because white space may take several bytes; only their length is
        // added to `limit`.
        while (limit < text.size()) {
            const auto decoded = platform::text::detail::decodeUtf8(text, limit);
            if (!platform::text::hasWhiteSpaceProperty(decoded.scalar)) break;
            limit += static_cast<std::size_t>(decoded.length);
        }
        // For "kg" this allows 3 * 2 + 4 = 10 bytes past the blanks, the 4 being the longest UTF-8
        // character. The bounded window keeps the tail search from running over the rest of the
        // text for each run.
        limit = std::min(text.size(), limit + 3 * entry.abbreviation.size() + 4);
        while (limit < text.size() && (static_cast<unsigned char>(text[limit]) & 0xC0U) == 0x80U) ++limit;
        // The view begins at the end of the run, so the `^` in the tail pattern ties the
        // abbreviation to this run and doesn't find one further on.
        const auto found = tail.firstMatch(std::string_view(text).substr(end, limit - end));
        if (!found) continue;
        const std::string& spelled = run.text();
        out.append(text, copied, start - copied);
        // The singular is used only when the whole run is "one" in any letter case: "One kg" gives
        // "One kilogram", but "one point five kg" takes the plural. The words keep their spelling,
        // and the blanks before the unit become one space.
        out += spelled + " " + (platform::text::lowercased(spelled) == "one" ? entry.unit : entry.plural);
        copied = end + static_cast<std::size_t>(found->range().end());
    }
    // A replacement ends after at least one word, so 0 can only mean that nothing was replaced.
    if (copied == 0) return text;
    out.append(text, copied);
    return out;
}

} // namespace

std::optional<int64_t> parseInt64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Requires every character to be consumed, so "12a" is refused and not read as 12. Overflow is
    // refused as well: 9223372036854775808 is one more than int64_t holds.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// "lb" and "lbs" need separate entries because the word boundary stops "lb" from matching inside
// "lbs". Later entries see the output of earlier ones: "5 t" is already "5 tons" when "ton" is
// tried, and the boundary keeps it from becoming "tonss".
const UnitTable& massUnits() {
    static const UnitTable table = {
        {"g", "gram", "grams"},    {"kg", "kilogram", "kilograms"}, {"mg", "milligram", "milligrams"},
        {"lb", "pound", "pounds"}, {"lbs", "pound", "pounds"},      {"oz", "ounce", "ounces"},
        {"t", "ton", "tons"},      {"ton", "ton", "tons"}};
    return table;
}

// "fl oz" holds a blank that must appear exactly so in the text. The mass pass doesn't take its
// "oz", since an abbreviation must directly follow a number.
const UnitTable& volumeUnits() {
    static const UnitTable table = {{"ml", "milliliter", "milliliters"},
                                    {"l", "liter", "liters"},
                                    {"cl", "centiliter", "centiliters"},
                                    {"dl", "deciliter", "deciliters"},
                                    {"fl oz", "fluid ounce", "fluid ounces"},
                                    {"cup", "cup", "cups"},
                                    {"pt", "pint", "pints"},
                                    {"qt", "quart", "quarts"},
                                    {"gal", "gallon", "gallons"},
                                    {"tsp", "teaspoon", "teaspoons"},
                                    {"tbsp", "tablespoon", "tablespoons"}};
    return table;
}

// The word boundary after each abbreviation keeps "m" and "mi" out of "5 min", whatever the order
// of the tables.
const UnitTable& lengthUnits() {
    static const UnitTable table = {{"mm", "millimeter", "millimeters"},
                                    {"cm", "centimeter", "centimeters"},
                                    {"m", "meter", "meters"},
                                    {"km", "kilometer", "kilometers"},
                                    {"in", "inch", "inches"},
                                    {"ft", "foot", "feet"},
                                    {"yd", "yard", "yards"},
                                    {"mi", "mile", "miles"}};
    return table;
}

const UnitTable& temperatureUnits() {
    // A degree count is plural in either case ("1 degree" is rare enough; the scale name never
    // takes a plural).
    static const UnitTable table = {{"°C", "degrees Celsius", "degrees Celsius"},
                                    {"°F", "degrees Fahrenheit", "degrees Fahrenheit"},
                                    {"°K", "degrees Kelvin", "degrees Kelvin"},
                                    {"C", "degrees Celsius", "degrees Celsius"},
                                    {"F", "degrees Fahrenheit", "degrees Fahrenheit"}};
    return table;
}

// The short forms can't claim the longer ones: in "5 sec" the "s" has no word boundary after it,
// so the entry for "sec" handles it.
const UnitTable& timeUnits() {
    static const UnitTable table = {{"s", "second", "seconds"},
                                    {"sec", "second", "seconds"},
                                    {"min", "minute", "minutes"},
                                    {"hr", "hour", "hours"},
                                    {"h", "hour", "hours"}};
    return table;
}

std::string normalizeCurrency(std::string_view text) {
    // The scale group may repeat and needs exactly one plain blank before each word, which is what
    // currencyReplacement splits on.
    static const RegularExpression pattern(
        R"([\$£€]\d+(?:\.\d+)?(?:\ hundred|\ thousand|\ (?:[bm]|tr)illion)*\b|[\$£€]\d+\.\d\d?\b)");
    return rewriteMatches(text, pattern, [](const RegexMatch& m) { return currencyReplacement(m.text()); });
}

std::string normalizeTimes(std::string_view text) {
    // With the leading word boundary, "13:30" isn't taken as "3:30": no boundary lies between the
    // 1 and the 3.
    static const RegularExpression pattern(R"(\b(?:[1-9]|1[0-2]):[0-5]\d\b)");
    return rewriteMatches(text, pattern, [](const RegexMatch& m) -> std::optional<std::string> {
        const std::string& s = m.text();
        const auto colon = s.find(':');
        const auto hour = parseInt64(std::string_view(s).substr(0, colon));
        const auto minutes = parseInt64(std::string_view(s).substr(colon + 1));
        if (!hour || !minutes) return std::nullopt;
        // Hour and minutes stay in digits, so spellOutIntegers has to run afterwards to get "three
        // oh five" from "3 oh 5".
        const std::string h = std::to_string(*hour);
        if (*minutes == 0) return h + " o'clock";
        if (*minutes < 10) return h + " oh " + std::to_string(*minutes);
        return h + " " + std::to_string(*minutes);
    });
}

std::string normalizeDecimals(std::string_view text) {
    static const RegularExpression pattern(R"(\b\d*\.\d+(?=\s|[a-zA-Z]|$))");
    const std::string source(text);
    return rewriteMatches(source, pattern, [&source](const RegexMatch& m) -> std::optional<std::string> {
        const std::string& s = m.text();
        const auto dot = s.find('.');
        if (dot == std::string::npos || s.find('.', dot + 1) != std::string::npos) return std::nullopt;
        const std::string_view whole = std::string_view(s).substr(0, dot);
        std::string spoken;
        // The whole part is empty when the match begins at the dot, right after a word character:
        // "x3.5" matches only ".5" and becomes "x3 point five". A whole part too large for 64 bits
        // keeps its digits.
        if (!whole.empty()) {
            if (const auto value = parseInt64(whole))
                spoken = words(*value);
            else
                spoken = std::string(whole);
        }
        spoken += " point " + digitsSpoken(std::string_view(s).substr(dot + 1));
        // Looks past the match into `source`. Without the added space, "2.5kg" would become "two
        // point fivekg", and normalizeUnits could not find the abbreviation.
        const auto after = static_cast<std::size_t>(m.range().end());
        if (after < source.size()) {
            const auto next = platform::text::firstScalar(std::string_view(source).substr(after));
            if (next && platform::text::isLetter(*next)) spoken += ' ';
        }
        return spoken;
    });
}

std::string normalizeUnits(std::string_view text, const UnitTable& table) {
    // Most entries cannot match: an entry's patterns only run when its abbreviation follows a
    // number (as digits, or as number words) somewhere in the text, which two scans per text
    // version tell.
    static const RegularExpression numeralRuns(R"(\b\d+(?:\.\d+)?\s*)");
    // Unlike numberWordRuns, this takes in the blanks after the last word, so a match ends exactly
    // where followedBy expects the abbreviation to begin.
    static const RegularExpression spelledRuns(R"(\b(?:)" + numberWordAlternatives() + R"()(?:\s+(?:)" +
                                                   numberWordAlternatives() + R"())*\s+)",
                                               {.caseInsensitive = true});
    std::string out(text);
    // Offsets into the current `out`, computed when first needed and kept from entry to entry.
    // They must be dropped whenever `out` changes, or they would point to the wrong places.
    std::optional<std::vector<int64_t>> numeralEnds;
    std::optional<std::vector<int64_t>> spelledEnds;
    auto endsOf = [&out](const RegularExpression& pattern) {
        std::vector<int64_t> ends;
        for (const auto& m : pattern.matches(out)) ends.push_back(m.range().end());
        return ends;
    };
    // A cheap prefix test that may say yes too often: "m" passes on "5 mm", and the full pattern
    // with its word boundary then finds nothing. It reads `out` by reference, so `ends` must
    // belong to the present text.
    auto followedBy = [&out](const std::vector<int64_t>& ends, std::string_view abbreviation,
                             bool ignoringCase) {
        for (const int64_t end : ends) {
            const std::string_view rest = std::string_view(out).substr(static_cast<std::size_t>(end));
            if (rest.size() < abbreviation.size()) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < abbreviation.size(); ++i) {
                const auto a = static_cast<unsigned char>(rest[i]);
                const auto b = static_cast<unsigned char>(abbreviation[i]);
                same = ignoringCase ? std::tolower(a) == std::tolower(b) : a == b;
            }
            if (same) return true;
        }
        return false;
    };
    for (const auto& entry : table) {
        const auto& patterns = unitPatterns(entry);
        if (!numeralEnds) numeralEnds = endsOf(numeralRuns);
        if (followedBy(*numeralEnds, entry.abbreviation, false)) {
            std::string next = rewriteMatches(
                out, patterns.numerals, [&entry](const RegexMatch& m) -> std::optional<std::string> {
                    const std::string number = *m.group(1);
                    // Compared by value while the text keeps its digits: "1.0 kg" gives "1.0
                    // kilogram", and "0.5 kg" gives "0.5 kilograms".
                    const double value = std::strtod(number.c_str(), nullptr);
                    return number + " " + (value != 1.0 ? entry.plural : entry.unit);
                });
            // A rewrite can reproduce the same text, as "1 ton" does with the entry "ton"; the
            // offsets then still hold and no new scan is needed.
            if (next != out) {
                out = std::move(next);
                numeralEnds.reset();
                spelledEnds.reset();
            }
        }
        if (!spelledEnds) spelledEnds = endsOf(spelledRuns);
        if (followedBy(*spelledEnds, entry.abbreviation, true)) {
            std::string next = rewriteSpelledUnits(out, entry, patterns.spelledTail);
            if (next != out) {
                out = std::move(next);
                numeralEnds.reset();
                spelledEnds.reset();
            }
        }
    }
    return out;
}

std::string expandAbbreviations(std::string_view text) {
    struct Abbreviation {
        RegularExpression pattern;
        std::string expansion;
    };
    static const std::vector<Abbreviation> table = [] {
        std::vector<std::pair<std::string, std::string>> entries = {
            {"vs", "versus"},        {"vs.", "versus"},      {"etc", "etcetera"}, {"etc.", "etcetera"},
            {"e.g.", "for example"}, {"i.e.", "that is"},    {"Mr.", "Mister"},   {"Mrs.", "Missus"},
            {"Dr.", "Doctor"},       {"Prof.", "Professor"}, {"St.", "Saint"}};
        // Longest first, so that "vs." is tried before "vs"; the other way round, "vs." would
        // become "versus." with the dot left over.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return platform::text::characterCount(a.first) > platform::text::characterCount(b.first);
        });
        std::vector<Abbreviation> compiled;
        for (const auto& [abbreviation, expansion] : entries) {
            const char last = abbreviation.back();
            const bool wordEnd =
                (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z') || (last >= '0' && last <= '9');
            // A word boundary can't close an abbreviation that ends in a dot, since in "Dr. Who"
            // neither the dot nor the blank is a word character. The lookahead takes white space,
            // the end or other punctuation, but not another dot: in "etc..." the entry "etc."
            // fails and "etc" gives "etcetera...".
            const std::string guard = wordEnd ? R"(\b)" : R"((?=\s|$|[^\w.]))";
            compiled.push_back(
                {RegularExpression(R"(\b)" + RegularExpression::escapedPattern(abbreviation) + guard,
                                   {.caseInsensitive = true}),
                 expansion});
        }
        return compiled;
    }();
    std::string out(text);
    // Entries run one after another over the text so far. The word boundary keeps "etc" from
    // matching inside an "etcetera" put there by "etc.".
    for (const auto& entry : table)
        out = entry.pattern.replacingMatches(out, RegularExpression::escapedTemplate(entry.expansion));
    return out;
}

std::string spellOutIntegers(std::string_view text) {
    // Digits attached to letters, as in "5kg", have no boundary and stay. "3.14" would be read as
    // two integers around the dot, so decimals have to be normalized first.
    static const RegularExpression pattern(R"(\b\d+\b)");
    return rewriteMatches(text, pattern, [](const RegexMatch& m) -> std::optional<std::string> {
        const auto value = parseInt64(m.text());
        if (!value) return std::nullopt;
        return englishSpellOutFormatter(*value);
    });
}

} // namespace corvandeli::TtsVerbalization
