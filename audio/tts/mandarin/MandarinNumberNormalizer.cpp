/*
 * Replaces the numbers in a text with the Chinese words that read them aloud. normalize runs an
 * ordered list of pattern rules, each over the result of the one before, so a specific form such
 * as a date is taken before a general rule can break it up. Handlers build their words from three
 * readers: digit by digit for years, as a whole number, or as a decimal. The latter two parse to
 * int64_t and go through readInteger, which splits the value into groups of four digits for
 * readGroup. The rule list is the one shared state and is not changed once built.
 */
#include "audio/tts/mandarin/MandarinNumberNormalizer.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text/Characters.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using platform::text::RegularExpression;

constexpr std::array<const char*, 10> kDigits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Indexed by the position of a four-digit group, counted from the right. Four entries cover 16
// digits, which is the limit readInteger tests for.
constexpr std::array<const char*, 4> kGroupUnits{"", "万", "亿", "兆"};

// Succeeds only if the whole text is an ASCII integer that fits in 64 bits. Too many digits, or
// digits of another script, give nothing, and each caller then chooses its own fallback.
std::optional<int64_t> parseInt64(std::string_view text) {
    // std::from_chars accepts a minus sign but no plus, so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const auto digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Rule {
    RegularExpression pattern;
    MandarinNumberNormalizer::Handler handler;
};

Rule rule(const char* pattern, MandarinNumberNormalizer::Handler handler) {
    return Rule{RegularExpression(pattern), std::move(handler)};
}

// A rule whose match starts with an unbounded run of digits starts where the run does ("(?<!\d)"):
// from a later digit it would find the same end, after reading the rest of the run once more.
const std::vector<Rule>& rules() {
    using N = MandarinNumberNormalizer;
    using Groups = std::vector<std::string>;
    // Built on the first call and reused, so the patterns are compiled once. The order of the
    // entries is part of the behaviour.
    static const std::vector<Rule> list = [] {
        std::vector<Rule> made;
        // Has to precede the shorter year rules, which would consume the year and leave month and
        // day as plain numbers. 2024年3月5号 becomes 二零二四年三月五日: the year digit by digit, the rest as
        // numbers, and 号 turned into 日.
        made.push_back(rule(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", [](const Groups& g) {
            return N::readDigits(g[1]) + "年" + N::readCardinal(g[2]) + "月" + N::readCardinal(g[3]) + "日";
        }));
        made.push_back(rule(R"((\d{4})年(\d{1,2})月)", [](const Groups& g) {
            return N::readDigits(g[1]) + "年" + N::readCardinal(g[2]) + "月";
        }));
        // Reading month and day as numbers drops leading zeros: 2024-03-05 gives 三月五日. The closing
        // \b rejects a third digit after the day. This rule must come before the fraction rule,
        // which would take 2024/3 out of 2024/3/5.
        made.push_back(rule(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", [](const Groups& g) {
            return N::readDigits(g[1]) + "年" + N::readCardinal(g[2]) + "月" + N::readCardinal(g[3]) + "日";
        }));
        made.push_back(rule(R"((\d{4})年)", [](const Groups& g) { return N::readDigits(g[1]) + "年"; }));
        // Comes before the two-part time, which would otherwise take 12:30 out of 12:30:45 and
        // strand the seconds.
        made.push_back(rule(R"((\d{1,2}):(\d{2}):(\d{2}))", [](const Groups& g) {
            return N::readCardinal(g[1]) + "点" + N::readCardinal(g[2]) + "分" + N::readCardinal(g[3]) + "秒";
        }));
        made.push_back(rule(R"((\d{1,2}):(\d{2}))", [](const Groups& g) {
            return N::readCardinal(g[1]) + "点" + N::readCardinal(g[2]) + "分";
        }));
        // The currency rules run before the plain number rules, as those would use up the digits
        // and leave the sign behind. The unit moves after the amount: ¥12.50 becomes 十二点五元.
        made.push_back(
            rule(R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return N::readDecimal(g[1]) + "元"; }));
        made.push_back(
            rule(R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return N::readDecimal(g[1]) + "美元"; }));
        made.push_back(
            rule(R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return N::readDecimal(g[1]) + "欧元"; }));
        made.push_back(
            rule(R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return N::readDecimal(g[1]) + "英镑"; }));
        made.push_back(rule(R"((?<!\d)(\d+(?:\.\d+)?)%)",
                            [](const Groups& g) { return "百分之" + N::readDecimal(g[1]); }));
        // Chinese names the denominator first, hence the swapped groups: 3/4 becomes 四分之三.
        made.push_back(rule(R"((?<!\d)(\d+)/(\d+))", [](const Groups& g) {
            return N::readCardinal(g[2]) + "分之" + N::readCardinal(g[1]);
        }));
        // Must run before the integer rule, which would read 3.14 as two numbers with a dot
        // between them.
        made.push_back(rule(R"((?<!\d)\d+\.\d+)", [](const Groups& g) { return N::readDecimal(g[0]); }));
        made.push_back(rule(R"(\d+)", [](const Groups& g) { return N::readCardinal(g[0]); }));
        return made;
    }();
    return list;
}

// Whether any character could start a match: every rule needs a decimal digit.
bool mayHoldDigits(std::string_view text) {
    for (const char32_t scalar : platform::text::unicodeScalars(text)) {
        if (platform::text::generalCategory(scalar) == platform::text::GeneralCategory::decimalNumber)
            return true;
    }
    return false;
}

} // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view input) {
    std::string text = platform::text::repairingUtf8(input);
    // Even without digits the repaired copy is returned, not the raw input.
    if (!mayHoldDigits(text)) return text;
    // Words written by one rule are not matched as numbers by a later one, because characters such
    // as 三 are not decimal digits to the pattern.
    for (const auto& each : rules()) text = replaceMatches(each.pattern, text, each.handler);
    return text;
}

// Copies the text between matches unchanged and puts the handler's words in place of each match.
// Relies on matches that come in ascending order without overlap, with offsets that count bytes of
// `text`.
std::string MandarinNumberNormalizer::replaceMatches(const RegularExpression& pattern, std::string_view text,
                                                     const Handler& handler) {
    const auto matches = pattern.matches(text);
    if (matches.empty()) return std::string(text);
    std::string result;
    int64_t copied = 0;
    for (const auto& match : matches) {
        std::vector<std::string> groups;
        groups.reserve(match.groups.size());
        // A group that took no part becomes an empty string, so the indexes the handlers use stay
        // aligned; index 0 is the whole match.
        for (const auto& group : match.groups) groups.push_back(group ? group->text : std::string());
        result.append(text.substr(static_cast<std::size_t>(copied),
                                  static_cast<std::size_t>(match.range().offset - copied)));
        result += handler(groups);
        copied = match.range().end();
    }
    result.append(text.substr(static_cast<std::size_t>(copied)));
    return result;
}

// Reads each digit by itself, so 2024 becomes 二零二四. Minus and point have words of their own; other
// characters without a digit value are dropped.
std::string MandarinNumberNormalizer::readDigits(std::string_view text) {
    std::string out;
    for (const auto& character : platform::text::characters(text)) {
        if (character == "-") {
            out += "负";
            continue;
        }
        if (character == ".") {
            out += "点";
            continue;
        }
        const auto scalars = platform::text::unicodeScalars(character);
        if (scalars.size() != 1) continue;
        const auto value = platform::text::numericValue(scalars[0]);
        // Unicode also gives numeric values to characters such as ½, and to some above 9. Those
        // would index kDigits wrongly, so whole values from 0 to 9 alone pass.
        if (!value || *value < 0 || *value > 9 || std::floor(*value) != *value) continue;
        out += kDigits[static_cast<std::size_t>(*value)];
    }
    return out;
}

// Reads one group of up to four digits without its unit. A gap inside gives a single 零: 1005 is
// 一千零五 and 1050 is 一千零五十. `leading` shortens 10 to 19 at the start of a number, so 15 is 十五 there
// and 一十五 in a later group.
std::string MandarinNumberNormalizer::readGroup(int64_t value, bool leading) {
    assert(value >= 0 && value <= 9999);
    if (value == 0) return {};
    const int64_t t = value / 1000;
    const int64_t h = value / 100 % 10;
    const int64_t g = value / 10 % 10;
    const int64_t f = value % 10;
    std::string out;
    if (value >= 1000) out += std::string(kDigits[static_cast<std::size_t>(t)]) + "千";
    if (h > 0) {
        // Covers a missing hundred when a ten follows. If the ten is missing too, the branch for
        // the last digit adds the 零 instead, so it is not written twice.
        out += std::string(kDigits[static_cast<std::size_t>(h)]) + "百";
    } else if (value >= 1000 && g > 0) {
        out += "零";
    }
    if (g > 0) {
        if (value < 100 && g == 1 && leading)
            out += "十";
        else
            out += std::string(kDigits[static_cast<std::size_t>(g)]) + "十";
        if (f > 0) out += kDigits[static_cast<std::size_t>(f)];
    } else if (f > 0) {
        if (value >= 100) out += "零";
        out += kDigits[static_cast<std::size_t>(f)];
    }
    return out;
}

std::string MandarinNumberNormalizer::readInteger(int64_t value) {
    if (value == 0) return "零";
    // The smallest value has no positive counterpart in int64_t and negating it would overflow, so
    // its digits are read from the text after the minus.
    if (value == std::numeric_limits<int64_t>::min())
        return "负" + readDigits(std::to_string(value).substr(1));
    if (value < 0) return "负" + readInteger(-value);
    std::vector<int64_t> groups;
    // Lowest group first: 100010 gives 10 and 10, read as 十万零一十.
    for (int64_t rest = value; rest > 0; rest /= 10000) groups.push_back(rest % 10000);
    // Above 16 digits there is no unit left in kGroupUnits, so the digits are read one by one.
    if (groups.size() > 4) return readDigits(std::to_string(value));
    std::string out;
    bool seenNonZero = false;
    for (auto i = static_cast<int64_t>(groups.size()) - 1; i >= 0; --i) {
        const auto group = groups[static_cast<std::size_t>(i)];
        if (group == 0) continue;
        // A group below 1000 has a zero in its thousands place, which is spoken after a higher
        // group: 10500 is 一万零五百. Groups of zero are skipped, so 100000005 gets one 零 as well:
        // 一亿零五.
        if (seenNonZero && group < 1000) out += "零";
        out += readGroup(group, !seenNonZero);
        out += kGroupUnits[static_cast<std::size_t>(i)];
        seenNonZero = true;
    }
    return out;
}

// Text that does not parse, such as a number too long for 64 bits, comes back as it was. Leading
// zeros vanish in parsing: 05 reads 五.
std::string MandarinNumberNormalizer::readCardinal(std::string_view text) {
    if (text.empty()) return {};
    const auto value = parseInt64(text);
    return value ? readInteger(*value) : std::string(text);
}

std::string MandarinNumberNormalizer::readDecimal(std::string_view text) {
    const auto point = text.find('.');
    const auto integerPart = text.substr(0, point);
    std::optional<std::string> fraction;
    if (point != std::string_view::npos) fraction = std::string(text.substr(point + 1));
    // Trailing zeros are not spoken, but one digit is kept: 3.10 becomes 三点一, while 3.00 shrinks
    // to a fraction of 0, which the test below leaves out, giving 三.
    if (fraction) {
        while (fraction->size() >= 2 && fraction->back() == '0') fraction->pop_back();
    }
    const auto integer = parseInt64(integerPart);
    // Unlike readCardinal, an integer part that does not parse is read digit by digit, so a long
    // amount is still spoken.
    std::string out = integer ? readInteger(*integer) : readDigits(integerPart);
    if (fraction && !fraction->empty() && *fraction != "0") out += "点" + readDigits(*fraction);
    return out;
}

} // namespace corvandeli
