/*
 * Checks Qwen3RoPE's cos and sin tables against the formula in double precision, then checks that
 * rows asked for through the range and single-row calls agree with the tables and carry on past
 * their 512 positions. Both tests pass flat row-major values, 128 to a row, to
 * expectRowsFollowTheFormula together with the position of the first row.
 */
#include "audio/asr/encdec/Qwen3RoPE.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvandeli {
namespace {

// Every row against the formula in double precision: cos and sin of p / 1e6^(2j / 128), the 64
// values repeated in the second half.
void expectRowsFollowTheFormula(int64_t firstPosition, const std::vector<float>& cosValues,
                                const std::vector<float>& sinValues) {
    // The row count comes from cosValues alone, so sinValues must be at least as long.
    const auto rows = std::ssize(cosValues) / 128;
    for (int64_t r = 0; r < rows; ++r) {
        const double p = static_cast<double>(firstPosition + r);
        for (int64_t j = 0; j < 64; ++j) {
            const double angle = p / std::pow(1e6, 2.0 * static_cast<double>(j) / 128.0);
            // Single-precision angles of large positions are off by up to p x 2^-24.
            const double tolerance = 2e-6 + p * 1.2e-7;
            for (const int64_t column : {j, j + 64}) {
                EXPECT_NEAR(cosValues[static_cast<size_t>(r * 128 + column)], std::cos(angle), tolerance)
                    << "position " << p << " column " << column;
                EXPECT_NEAR(sinValues[static_cast<size_t>(r * 128 + column)], std::sin(angle), tolerance)
                    << "position " << p << " column " << column;
            }
        }
    }
}

TEST(Qwen3RoPE, TablesFollowTheFormula) {
    const Qwen3RoPE rope;
    ASSERT_EQ(rope.invFreq().size(), 64u);
    EXPECT_EQ(rope.invFreq()[0], 1.0f);
    // The last exponent is 2 x 63 / 128 = 126 / 128, which gives about 1.24e-6, so the tolerance
    // is roughly a millionth of the value.
    EXPECT_NEAR(rope.invFreq()[63], std::pow(1e6, -126.0 / 128.0), 1e-12);
    EXPECT_EQ(rope.maxPosition(), 512);
    // Position 0 makes every angle 0, so its row is exactly 1 and 0 and needs no tolerance.
    for (int64_t j = 0; j < 128; ++j) {
        EXPECT_EQ(rope.cosTable()[static_cast<size_t>(j)], 1.0f);
        EXPECT_EQ(rope.sinTable()[static_cast<size_t>(j)], 0.0f);
    }
    expectRowsFollowTheFormula(0, rope.cosTable(), rope.sinTable());
}

TEST(Qwen3RoPE, RowsBeyondTheTablesAreComputedAlike) {
    const Qwen3RoPE rope;
    const auto [whole, wholeSin] = rope.cosSinRange(0, 512);
    EXPECT_EQ(whole, rope.cosTable());
    EXPECT_EQ(wholeSin, rope.sinTable());

    // Thirteen rows from 500 end at position 512: twelve lie in the tables and the last is the
    // first one beyond them.
    const auto [cosValues, sinValues] = rope.cosSinRange(500, 13);
    ASSERT_EQ(cosValues.size(), 13u * 128u);
    for (size_t i = 0; i < 12 * 128; ++i) {
        EXPECT_EQ(cosValues[i], rope.cosTable()[500 * 128 + i]);
        EXPECT_EQ(sinValues[i], rope.sinTable()[500 * 128 + i]);
    }
    expectRowsFollowTheFormula(500, cosValues, sinValues);

    std::vector<float> c(128), s(128);
    // 511 is the last row of the tables and 512 the first past them, so the two calls cover both
    // sides of the boundary.
    rope.writeCosSin(511, c, s);
    EXPECT_EQ(c, std::vector<float>(rope.cosTable().end() - 128, rope.cosTable().end()));
    rope.writeCosSin(512, c, s);
    EXPECT_EQ(c, std::vector<float>(cosValues.end() - 128, cosValues.end()));
    EXPECT_EQ(rope.cosSin(512).second, std::vector<float>(sinValues.end() - 128, sinValues.end()));
}

} // namespace
} // namespace corvandeli
