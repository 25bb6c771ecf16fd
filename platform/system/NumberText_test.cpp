/*
 * Pins the exact text that swiftDescription, formatString and fixed produce, with many inputs
 * placed on either side of a point where the layout changes. The floating-point and formatting
 * tests walk a table whose first column is a sentence that SCOPED_TRACE adds to a failure, while
 * the integer test compares directly. Whole strings are compared, so a changed digit, exponent
 * width or missing ".0" fails.
 */
#include "platform/system/NumberText.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

// Two limits pick the layout. In scientific form 0.0001 is 1e-04, and only an exponent below -4
// switches, so it stays decimal while 0.00001 does not. At the top the comparison with 2^53 is
// strict: 9007199254740992 stays decimal, and the next double, 2 higher, is exponential.
TEST(NumberText, DoubleDescriptionMatchesThePlatformLayout) {
    const struct {
        const char* behaviour;
        double value;
        const char* text;
    } cases[] = {
        {"whole value gets .0", 48000.0, "48000.0"},
        {"one", 1.0, "1.0"},
        {"zero", 0.0, "0.0"},
        {"negative zero keeps its sign", -0.0, "-0.0"},
        {"shortest round-trip digits", 0.1, "0.1"},
        {"repeating fraction", 1.0 / 3.0, "0.3333333333333333"},
        {"negative", -2.5, "-2.5"},
        {"fraction and whole part", 123456.789, "123456.789"},
        {"decimal exponent -4 stays decimal", 0.0001, "0.0001"},
        {"decimal exponent -4 with more digits", 0.00012, "0.00012"},
        {"decimal exponent -5 is exponential", 0.00001, "1e-05"},
        {"just below 1e-4 is exponential", 9.999999999999999e-05, "9.999999999999999e-05"},
        {"1e15 is below 2^53", 1e15, "1000000000000000.0"},
        {"2^53 is the largest decimal", 9007199254740992.0, "9007199254740992.0"},
        {"above 2^53 is exponential", 9007199254740994.0, "9.007199254740994e+15"},
        {"1e16 is exponential", 1e16, "1e+16"},
        {"three-digit exponent", 1e100, "1e+100"},
        {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        {"negative exponential", -1.5e-7, "-1.5e-07"},
        {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
        {"negative nan", -std::numeric_limits<double>::quiet_NaN(), "-nan"},
        {"infinity", std::numeric_limits<double>::infinity(), "inf"},
        {"negative infinity", -std::numeric_limits<double>::infinity(), "-inf"},
    };
    // Comparing text rather than numbers is what tells -0.0 from 0.0 and lets NaN be checked,
    // since == treats the zeros as equal and NaN as unequal to itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        EXPECT_EQ(swiftDescription(c.value), c.text);
    }
}

// Widened to double, 0.1f would need digits such as 0.10000000149011612, so "0.1" shows that the
// conversion works on the float itself. The upper limit is 2^24 = 16777216; floats just above it
// are 2 apart, which makes 16777218 the first exponential one.
TEST(NumberText, FloatDescriptionUsesFloatDigitsAndRange) {
    const struct {
        const char* behaviour;
        float value;
        const char* text;
    } cases[] = {
        {"float digits, not the widened double's", 0.1f, "0.1"},
        {"repeating fraction", 1.0f / 3.0f, "0.33333334"},
        {"whole value gets .0", 48000.0f, "48000.0"},
        {"negative zero", -0.0f, "-0.0"},
        {"2^24 is the largest decimal", 16777216.0f, "16777216.0"},
        {"above 2^24 is exponential", 16777218.0f, "1.6777218e+07"},
        {"1e8 is exponential", 1e8f, "1e+08"},
        {"decimal exponent -4 stays decimal", 0.0001f, "0.0001"},
        {"decimal exponent -5 is exponential", 0.00001f, "1e-05"},
        {"largest float", std::numeric_limits<float>::max(), "3.4028235e+38"},
        {"smallest subnormal", std::numeric_limits<float>::denorm_min(), "1e-45"},
        {"nan", std::numeric_limits<float>::quiet_NaN(), "nan"},
        {"negative infinity", -std::numeric_limits<float>::infinity(), "-inf"},
    };
    // c.value has to be a float: a double member would select the other overload and test the
    // wrong limits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        EXPECT_EQ(swiftDescription(c.value), c.text);
    }
}

TEST(NumberText, IntegerDescriptionIsPlainDecimal) {
    // "0" and not "0.0": the integral template is chosen, not a floating-point overload.
    EXPECT_EQ(swiftDescription(int64_t{0}), "0");
    EXPECT_EQ(swiftDescription(-12), "-12");
    // The magnitude of this value does not fit in int64_t, so a conversion that negated first
    // would overflow.
    EXPECT_EQ(swiftDescription(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    // A detour through a signed type would print -1 here.
    EXPECT_EQ(swiftDescription(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(NumberText, FormatStringAndFixed) {
    // With the two brackets the result is 502 characters, which checks that the string is sized
    // from the measured length and not cut to a fixed buffer.
    const std::string longWord(500, 'x');
    const struct {
        const char* behaviour;
        std::string text;
        std::string expected;
    } cases[] = {
        {"printf conversions", formatString("%s=%d (%.1f%%)", "rtf", 42, 12.34), "rtf=42 (12.3%)"},
        {"longer than any small buffer", formatString("<%s>", longWord.c_str()), "<" + longWord + ">"},
        {"empty result", formatString("%s", ""), ""},
        {"two decimals", fixed(3.14159, 2), "3.14"},
        {"rounds half to the stored binary value", fixed(2.675, 2), "2.67"},
        {"exact half rounds to even", fixed(0.125, 2), "0.12"},
        {"no decimals", fixed(1.5, 0), "2"},
        {"pads with zeros", fixed(7, 3), "7.000"},
        {"small negative keeps its sign", fixed(-0.001, 2), "-0.00"},
    };
    // 2.675 is stored slightly below its written value, so it rounds down to 2.67. 0.125 and 1.5
    // are stored exactly, so they are true ties and go to the even digit: 0.12 and 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        EXPECT_EQ(c.text, c.expected);
    }
}

} // namespace
} // namespace platform::system
