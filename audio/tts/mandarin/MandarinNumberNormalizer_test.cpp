/*
 * Drives the digit-to-Chinese rewriting from the outside, first through normalize with an input
 * for every rule and for the edges between rules, then through the reading helpers and the match
 * replacement on their own. The tables feed each row to a single expectation, and SCOPED_TRACE
 * prints the row's label or value, so a failing row can be told from its neighbours.
 */
#include "audio/tts/mandarin/MandarinNumberNormalizer.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using N = MandarinNumberNormalizer;

// The number in a label is the place of the rule in the sequence, and several rows depend on what
// earlier rules leave behind. In "1.2.5%" the percent rule takes "2.5%", so the integer rule later
// finds only the "1" before the point. In "2024-05-01号" no word boundary follows the last digit,
// so the date rule passes and the integer rule reads 2024, 05 and 01 one by one, keeping the
// hyphens.
TEST(MandarinNumberNormalizer, AppliesEachRule) {
    const struct {
        const char* rule;
        const char* input;
        const char* output;
    } cases[] = {
        {"1 full date with 日", "2024年5月1日", "二零二四年五月一日"},
        {"1 full date with 号", "2024年5月1号", "二零二四年五月一日"},
        {"2 year and month", "2024年12月", "二零二四年十二月"},
        {"3 dashed date", "2024-05-01", "二零二四年五月一日"},
        {"3 slashed date", "2024/05/01", "二零二四年五月一日"},
        {"3 needs a word boundary", "2024-05-01号", "二千零二十四-五-一号"},
        {"4 year", "2024年", "二零二四年"},
        {"5 time with seconds", "10:30:05", "十点三十分五秒"},
        {"6 time", "08:05", "八点五分"},
        {"6 on the hour", "10:00", "十点零分"},
        {"7 yen", "¥12.50", "十二点五元"},
        {"7 full-width yen", "￥3", "三元"},
        {"8 dollars", "$3", "三美元"},
        {"9 euros", "€0.5", "零点五欧元"},
        {"10 pounds", "£100", "一百英镑"},
        {"11 percent", "50%", "百分之五十"},
        {"11 decimal percent", "12.5%", "百分之十二点五"},
        {"11 percent after a point", "1.2.5%", "一.百分之二点五"},
        {"12 fraction", "3/4", "四分之三"},
        {"12 fraction before a slash", "1/2/3", "二分之一/三"},
        {"13 decimal", "3.14", "三点一四"},
        {"13 whole decimal", "3.0", "三"},
        {"13 trailing zeros", "1.500", "一点五"},
        {"13 inner zero", "12.05", "十二点零五"},
        {"13 decimal before a point", "1.23.4", "一点二三.四"},
        {"14 integer in text", "共123人", "共一百二十三人"},
        {"14 beyond 64 bits", "99999999999999999999", "99999999999999999999"},
        {"full-width year", "２０２４年", "二零二四年"},
        {"lone full-width digits", "１２", "１２"},
        {"no digits", "你好，世界", "你好，世界"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(N::normalize(c.input), c.output);
    }
}

TEST(MandarinNumberNormalizer, FinishesALongRunOfDigits) {
    // Tried from every digit, a rule that reads the rest of the run each time takes minutes.
    const std::string digits(200'000, '7');
    // A run this long does not fit in 64 bits, so it has to come back unchanged, like the twenty
    // nines in the table above.
    EXPECT_EQ(N::normalize(digits), digits);
}

// Readings are built from groups of four digits. 100010 splits into 10 and 0010: the leading group
// reads 十, the later one 零一十. 100001000 splits into 1, 0000 and 1000, and the empty middle group
// adds neither a unit nor a 零. Sixteen nines are the largest value read with units; one more gives
// seventeen digits, which are read digit by digit.
TEST(MandarinNumberNormalizer, ReadsIntegers) {
    const struct {
        int64_t value;
        const char* reading;
    } cases[] = {
        {0, "零"},
        {10, "十"},
        {15, "十五"},
        {20, "二十"},
        {101, "一百零一"},
        {110, "一百一十"},
        {1001, "一千零一"},
        {1010, "一千零一十"},
        {2024, "二千零二十四"},
        {10005, "一万零五"},
        {10100, "一万零一百"},
        {100010, "十万零一十"},
        {100001000, "一亿一千"},
        {1000000000000, "一兆"},
        {-12, "负十二"},
        {9999999999999999, "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {10000000000000000, "一零零零零零零零零零零零零零零零零"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(N::readInteger(c.value), c.reading);
    }
}

TEST(MandarinNumberNormalizer, ReadsDigitsCardinalsAndDecimals) {
    EXPECT_EQ(N::readDigits("2024"), "二零二四");
    EXPECT_EQ(N::readDigits("-1.5x"), "负一点五");
    // An Arabic-Indic three is read as well, so digits are recognised by their value and not only
    // in ASCII.
    EXPECT_EQ(N::readDigits("٣"), "三");
    EXPECT_EQ(N::readCardinal(""), "");
    EXPECT_EQ(N::readCardinal("+7"), "七");
    EXPECT_EQ(N::readCardinal("7a"), "7a");
    EXPECT_EQ(N::readDecimal("0.00"), "零");
    EXPECT_EQ(N::readDecimal("12"), "十二");
    // The whole part exceeds 64 bits and is therefore read digit by digit, whereas readCardinal
    // hands back text it cannot read.
    EXPECT_EQ(N::readDecimal("99999999999999999999.5"), "九九九九九九九九九九九九九九九九九九九九点五");
    EXPECT_EQ(N::readGroup(10, false), "一十");
}

TEST(MandarinNumberNormalizer, RebuildsTextAroundMatches) {
    const platform::text::RegularExpression digits(R"(\d)");
    const auto bracketed = N::replaceMatches(
        digits, "a1b22", [](const std::vector<std::string>& g) { return "[" + g[0] + "]"; });
    EXPECT_EQ(bracketed, "a[1]b[2][2]");
    const platform::text::RegularExpression optional(R"(a(x)?)");
    const auto groups = N::replaceMatches(optional, "a", [](const std::vector<std::string>& g) {
        return std::to_string(g.size()) + "<" + g[1] + ">";
    });
    // The unused group still counts: two entries, the match "a" and an empty string, give "2<>".
    EXPECT_EQ(groups, "2<>");
}

} // namespace
} // namespace corvandeli
