/*
 * Pins the exact wording spoken for each kind of say-as content, including input that has to come
 * back unread. Most tests hand a table of cases to one helper, which sends each through interpret
 * and compares the whole string. The last test calls the year, ordinal and spell-out functions
 * directly.
 */
#include "audio/tts/g2p/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvandeli {
namespace {

// Filled by position in the tables, so the order of the fields matters.
struct Case {
    const char* content;
    const char* kind;
    // Nothing stands for an element without a format attribute.
    std::optional<std::string> format;
    const char* expected;
};

// The comparison is not fatal, so one wrong case does not hide those after it; the trace tells
// which case failed.
void expectCases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " of '" + c.content + "'");
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected);
    }
}

// The "currency" case shows that an unknown kind keeps the blanks around its content, while the
// known kinds trim them. Kinds themselves match in any case and with blanks around them.
TEST(SayAsInterpreter, DispatchesOnTheTrimmedLowerCaseKind) {
    expectCases({
        {"12", " Cardinal ", std::nullopt, "twelve"},
        {"12", "NUMBER", std::nullopt, "twelve"},
        {" 12 ", "currency", std::nullopt, " 12 "},
        {"ABC", "characters", std::nullopt, "A B C"},
        {"né", "spell-out", std::nullopt, "n é"},
        {"", "characters", std::nullopt, ""},
    });
}

// Covers the endings that are not a plain "th", and "112" and "113", where the last two digits
// decide. The number of twenty nines has 20 digits, one more than the largest int64, so it comes
// back as text.
TEST(SayAsInterpreter, ReadsCardinalsAndOrdinals) {
    expectCases({
        {"-12", "cardinal", std::nullopt, "minus twelve"},
        {"1,234", "cardinal", std::nullopt, "one thousand two hundred thirty-four"},
        {"105", "cardinal", std::nullopt, "one hundred five"},
        {"12-3", "cardinal", std::nullopt, "12-3"},
        {" abc ", "cardinal", std::nullopt, "abc"},
        {"99999999999999999999", "cardinal", std::nullopt, "99999999999999999999"},
        // A decimal number is read as one: its fraction digits after "point".
        {"3.5", "cardinal", std::nullopt, "three point five"},
        {"-0.25", "number", std::nullopt, "minus zero point two five"},
        {"1,234.05", "cardinal", std::nullopt, "one thousand two hundred thirty-four point zero five"},
        {"1.234.567", "cardinal", std::nullopt,
         "one million two hundred thirty-four thousand five hundred sixty-seven"},
        {"21st", "ordinal", std::nullopt, "twenty-first"},
        {"12", "ordinal", std::nullopt, "twelfth"},
        {"20", "ordinal", std::nullopt, "twentieth"},
        {"100", "ordinal", std::nullopt, "one hundredth"},
        {"112", "ordinal", std::nullopt, "one hundred twelfth"},
        {"113", "ordinal", std::nullopt, "one hundred thirteenth"},
        {"0", "ordinal", std::nullopt, "zeroth"},
        {"1003", "ordinal", std::nullopt, "one thousand third"},
        {"58", "ordinal", std::nullopt, "fifty-eighth"},
        {"none", "ordinal", std::nullopt, "none"},
    });
}

// Here text without digits gives an empty string, unlike the cardinal and ordinal readers, which
// return it.
TEST(SayAsInterpreter, ReadsDigitsAndTelephoneNumbers) {
    expectCases({
        {"12a3", "digits", std::nullopt, "one two three"},
        {"abc", "digits", std::nullopt, ""},
        {"(555) 123-4567", "telephone", std::nullopt, "five five five one two three four five six seven"},
    });
}

// The unknown format "week" is read as month, day, year. "1/2" without a format comes back because
// that order needs three numbers. "1000" splits into 10 and 00, hence "ten hundred". "2/30/2024"
// shows that the day is not checked against the month.
TEST(SayAsInterpreter, ReadsDatesByFormat) {
    expectCases({
        {"12/25/2024", "date", std::nullopt, "December twenty-fifth twenty twenty-four"},
        {"25.12.1999", "date", "DMY", "twenty-fifth December nineteen ninety-nine"},
        {"2024-03-09", "date", "ymd", "twenty twenty-four March ninth"},
        {"3/9", "date", "md", "March ninth"},
        {"9/3", "date", "dm", "ninth March"},
        {"2000", "date", "y", "two thousand"},
        {"2005", "date", "y", "two thousand five"},
        {"1000", "date", "y", "ten hundred"},
        {"1905", "date", "y", "nineteen oh five"},
        {"1900", "date", "y", "nineteen hundred"},
        {"999", "date", "y", "nine hundred ninety-nine"},
        {"7", "date", "m", "July"},
        {"7", "date", "d", "seventh"},
        {"2/30/2024", "date", std::nullopt, "February thirtieth twenty twenty-four"},
        {"13/01/2024", "date", std::nullopt, "13/01/2024"},
        {"1/2", "date", std::nullopt, "1/2"},
        {"1/2/2024", "date", "week", "January second twenty twenty-four"},
        {"today", "date", std::nullopt, "today"},
    });
}

// Minutes are not limited to 59, as "3:75" shows, and a third clock number is ignored. Zero
// amounts leave nothing to say, so "0'0\"" stays as it is.
TEST(SayAsInterpreter, ReadsClockTimesAndDurations) {
    expectCases({
        {"5'30\"", "time", std::nullopt, "five minutes thirty seconds"},
        {"1'", "time", std::nullopt, "one minute"},
        {"1\"", "time", std::nullopt, "one second"},
        {"0'0\"", "time", std::nullopt, "0'0\""},
        {"3:00", "time", std::nullopt, "three o'clock"},
        {"3:05", "time", std::nullopt, "three oh five"},
        {"15:45:10", "time", std::nullopt, "fifteen forty-five"},
        {"3:75", "time", std::nullopt, "three seventy-five"},
        {"3:30 pm", "time", std::nullopt, "3:30 pm"},
        {"noon", "time", std::nullopt, "noon"},
        {"12'34'5\"", "time", std::nullopt, "twelve minutes five seconds"},
    });
    // A duration's amount is looked for once per run of digits, not once per digit.
    const std::string longDuration = std::string(200'000, '1') + "\"";
    // The number is far beyond int64, so its amount counts as 0 and the text comes back. No time
    // is measured: a search that started anew at each digit would take about 200,000 squared over
    // 2, or 20 billion steps, and show as a very long run.
    EXPECT_EQ(SayAsInterpreter::interpret(longDuration, "time", std::nullopt), longDuration);
}

// "2/4" stays "two quarters" because fractions are not reduced. A zero denominator or a second
// slash sends the text back, and a plus sign between whole number and fraction works like a blank.
TEST(SayAsInterpreter, ReadsFractions) {
    expectCases({
        {"1/2", "fraction", std::nullopt, "one half"},
        {"3/4", "fraction", std::nullopt, "three quarters"},
        {"2/4", "fraction", std::nullopt, "two quarters"},
        {"2/3", "fraction", std::nullopt, "two thirds"},
        {"1/10", "fraction", std::nullopt, "one tenth"},
        {"1 1/2", "fraction", std::nullopt, "one and one half"},
        {"1+1/2", "fraction", std::nullopt, "one and one half"},
        {"1/0", "fraction", std::nullopt, "1/0"},
        {"5/0", "fraction", std::nullopt, "5/0"},
        {"1/2/3", "fraction", std::nullopt, "1/2/3"},
    });
}

TEST(SayAsInterpreter, ShapesYearsAndOrdinalsForOtherCallers) {
    EXPECT_EQ(SayAsInterpreter::yearWords(2024), "twenty twenty-four");
    // -20 leaves remainder 0 and its words end in "y", so the ending becomes "ieth" and the
    // leading "minus" is untouched.
    EXPECT_EQ(SayAsInterpreter::ordinalWords(-20), "minus twentieth");
    // Fixes the hyphen between tens and units, which the expected texts above rely on too.
    EXPECT_EQ(englishSpellOutFormatter(21), "twenty-one");
}

} // namespace
} // namespace corvandeli
