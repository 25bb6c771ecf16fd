#include "platform/ml/VectorMath.hpp"

#include "platform/ml/Float16.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace platform::ml {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Relative error against a double reference, with an absolute floor for results near zero.
void expectClose(double expected, float actual, double relative, double absolute, const std::string& what) {
    if (std::isnan(expected) || std::isinf(expected)) {
        EXPECT_EQ(std::isnan(expected), std::isnan(actual)) << what;
        if (std::isinf(expected)) {
            EXPECT_EQ(expected, actual) << what;
        }
        return;
    }
    EXPECT_LE(std::fabs(actual - expected), std::max(absolute, relative * std::fabs(expected)))
        << what << ": " << actual << " against " << expected;
}

TEST(VectorMath, ExponentialsAcrossTheRangeAndAtTheEdges) {
    std::vector<float> xs;
    for (float x = -87.0f; x <= 0.0f; x += 0.0137f) xs.push_back(x);
    xs.insert(xs.end(), {0.0f, -0.0f, -1e-30f, 10.0f, 80.0f, -100.0f, -kInf, std::nanf("")});
    std::vector<float> row = xs;
    const float sum = expShiftedRow(row.data(), static_cast<std::int64_t>(row.size()), 0.0f);
    double expectedSum = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double e = std::exp(static_cast<double>(xs[i]));
        expectedSum += e;
        // Below about -87.3 the result underflows to zero instead of a subnormal.
        expectClose(xs[i] < -87.3f ? 0.0 : e, row[i], 4e-7, 1e-37, "exp(" + std::to_string(xs[i]) + ")");
    }
    EXPECT_TRUE(std::isnan(sum)); // the NaN element
}

TEST(VectorMath, SoftmaxRowsOfEveryTailLength) {
    for (std::int64_t n = 1; n <= 19; ++n) {
        std::vector<float> row(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i)
            row[static_cast<std::size_t>(i)] = std::sin(0.7f * static_cast<float>(i)) * 5;
        std::vector<double> expected(row.begin(), row.end());
        double m = -INFINITY, total = 0;
        for (const double v : expected) m = std::max(m, v);
        for (auto& v : expected) total += (v = std::exp(v - m));
        softmaxRow(row.data(), n);
        for (std::int64_t i = 0; i < n; ++i)
            expectClose(expected[static_cast<std::size_t>(i)] / total, row[static_cast<std::size_t>(i)], 1e-6,
                        0, "n = " + std::to_string(n) + ", i = " + std::to_string(i));
    }
}

TEST(VectorMath, SoftmaxWithMaskedAndSpecialValues) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::vector<double> out;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"masked entries are exactly zero",
         {-kInf, 2, -kInf, 2, -kInf, -kInf, -kInf, -kInf, -kInf},
         {0, 0.5, 0, 0.5, 0, 0, 0, 0, 0}},
        {"all masked has no distribution", {-kInf, -kInf, -kInf}, {nan, nan, nan}},
        {"a NaN spoils the row", {1, std::nanf(""), 2}, {nan, nan, nan}},
        {"huge values", {1000, 1001}, {1 / (1 + std::exp(1.0)), std::exp(1.0) / (1 + std::exp(1.0))}},
    };
    for (const auto& c : cases) {
        std::vector<float> row = c.in;
        softmaxRow(row.data(), static_cast<std::int64_t>(row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) expectClose(c.out[i], row[i], 1e-6, 0, c.name);
    }
}

TEST(VectorMath, ExactGeluAgainstTheErrorFunction) {
    std::vector<float> xs;
    for (float x = -14.0f; x <= 14.0f; x += 0.00731f) xs.push_back(x);
    xs.insert(xs.end(), {0.0f, 1e-20f, -1e-20f, 100.0f, -100.0f, kInf, -kInf, std::nanf("")});
    std::vector<float> row = xs;
    geluExactRow(row.data(), static_cast<std::int64_t>(row.size()));
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double x = xs[i];
        const double expected = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
        // Relative accuracy holds on both sides, also where the result is tiny; far out, the
        // rounding of x²/2 in float32 dominates.
        const double relative = 1e-6 + 2e-7 * std::min(x * x, 400.0);
        expectClose(expected, row[i], relative, 1e-37, "gelu(" + std::to_string(xs[i]) + ")");
    }
}

// The sixteen-lane forms give the eight-lane forms' bits: rows of every length around a step of
// sixteen (sums and maxima kept in the same partial values), special values among them.
TEST(VectorMath, WideAndEightLaneFormsGiveTheSameBits) {
    struct Row {
        const char* name;
        std::vector<float> values;
    };
    std::vector<Row> rows;
    for (std::int64_t n : {1, 7, 8, 15, 16, 17, 24, 31, 33, 47, 1500}) {
        std::vector<float> values(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i)
            values[static_cast<std::size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * 9 - 2;
        rows.push_back({"waves", values});
    }
    rows.push_back({"signed zeros and a masked run",
                    {0.0f, -0.0f, -kInf, -kInf, 3.5f, -0.0f, 0.0f, -kInf, 1e-8f, -1e-8f, 2.0f, -kInf, 0.0f,
                     -0.0f, 7.0f, -3.0f, 0.25f, -0.0f}});
    rows.push_back({"a NaN in the second half of a step",
                    {1, 2, 3, 4, 5, 6, 7, 8, 9, std::nanf(""), 11, 12, 13, 14, 15, 16, 17, 18, 19}});
    rows.push_back({"huge and tiny values",
                    {70000.0f, -70000.0f, 65504.0f, 1e-30f, -1e-30f, 88.0f, -100.0f, 12.0f, -12.0f, 6e4f,
                     -6e4f, 1.0f, 3.0f, 5.0f, 7.0f, 9.0f, 11.0f, kInf, -kInf}});
    const auto run = [](void (*f)(float*, std::int64_t) noexcept, std::vector<float> row, bool wide) {
        allowWideVectors(wide);
        f(row.data(), static_cast<std::int64_t>(row.size()));
        allowWideVectors(true);
        return row;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(r.values.size()) + " elements");
        for (const auto f : {&softmaxRowThroughHalf, &geluExactRow}) {
            const auto wide = run(f, r.values, true), eight = run(f, r.values, false);
            EXPECT_EQ(0, std::memcmp(wide.data(), eight.data(), wide.size() * sizeof(float)));
        }
        // The sum of the exponentials, before any rounding to fp16 could hide a change of order.
        float sums[2];
        std::vector<float> exps[2];
        for (const bool wide : {true, false}) {
            allowWideVectors(wide);
            exps[wide] = r.values;
            sums[wide] = expShiftedRow(exps[wide].data(), static_cast<std::int64_t>(r.values.size()), 2.0f);
            allowWideVectors(true);
        }
        EXPECT_EQ(0, std::memcmp(&sums[0], &sums[1], sizeof(float)));
        EXPECT_EQ(0, std::memcmp(exps[0].data(), exps[1].data(), r.values.size() * sizeof(float)));
    }
}

// The dots of a float row with fp16 rows and columns: the sixteen-lane forms give the eight-lane
// forms' bits, and the streamed row form the grouped one's, for every length around their steps
// (rows in groups, their last eights and terms, columns in blocks of 128, then up to eight blocks
// of 16 or 8 at once, the last masked, and the separate last columns), and all give the sums.
TEST(VectorMath, HalfRowAndColumnDotsOfEveryStepGiveTheSameBits) {
    const struct Shape2 {
        std::int64_t k, count; // terms of each dot, and rows or columns
    } shapes[] = {{0, 3},    {1, 1},   {7, 5},  {8, 9},   {31, 7},  {32, 4}, {33, 17}, {64, 130},
                  {75, 151}, {224, 6}, {3, 61}, {100, 8}, {5, 250}, {2, 16}, {250, 5}};
    const auto halfOf = [](double v) { return floatToHalfBits(static_cast<float>(v)); };
    for (const auto& shape : shapes) {
        const std::int64_t k = shape.k, count = shape.count;
        SCOPED_TRACE(std::to_string(k) + " terms, " + std::to_string(count) + " dots");
        std::vector<float> x(static_cast<std::size_t>(k));
        for (std::int64_t i = 0; i < k; ++i)
            x[static_cast<std::size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * 3;
        // A matrix of count x k (rows) read also as k x count (columns), with a wider leading
        // dimension than needed.
        const std::int64_t ld = std::max(k, count) + 3;
        std::vector<std::uint16_t> w(static_cast<std::size_t>(ld * ld));
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = halfOf(std::cos(0.11 * static_cast<double>(i)) * 2);
        const struct Form {
            const char* name;
            void (*dots)(const float*, const std::uint16_t*, std::int64_t, std::int64_t, std::int64_t,
                         float*) noexcept;
            bool columns;
        } forms[] = {{"rows", halfRowDots, false},
                     {"rows as a stream", halfRowDotsStream, false},
                     {"columns", halfColumnDots, true}};
        std::vector<float> rowSums;
        for (const auto& [name, dots, columns] : forms) {
            SCOPED_TRACE(name);
            std::vector<float> y[2];
            for (const bool wide : {true, false}) {
                allowWideVectors(wide);
                y[wide].assign(static_cast<std::size_t>(count), std::nanf(""));
                dots(x.data(), w.data(), ld, count, k, y[wide].data());
                allowWideVectors(true);
            }
            EXPECT_EQ(0, std::memcmp(y[0].data(), y[1].data(), y[0].size() * sizeof(float)));
            // Both row forms sum in one order.
            if (!columns) {
                if (rowSums.empty()) rowSums = y[0];
                EXPECT_EQ(0, std::memcmp(rowSums.data(), y[0].data(), y[0].size() * sizeof(float)));
            }
            for (std::int64_t j = 0; j < count; ++j) {
                double sum = 0;
                for (std::int64_t i = 0; i < k; ++i)
                    sum += static_cast<double>(x[static_cast<std::size_t>(i)]) *
                           halfBitsToFloat(w[static_cast<std::size_t>(columns ? i * ld + j : j * ld + i)]);
                expectClose(sum, y[1][static_cast<std::size_t>(j)], 1e-5, 1e-3, "dot " + std::to_string(j));
            }
        }
    }
}

} // namespace
} // namespace platform::ml
