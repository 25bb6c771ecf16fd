/*
 * Runs each vector operation on inputs small enough to work out by hand and compares the result
 * with a written-out expectation. Most tests loop over a table of named cases whose lambdas hide
 * the differing signatures, and SCOPED_TRACE puts the case name into a failure message. Results
 * are compared exactly where the inputs are short binary fractions; only the tanh test allows a
 * tolerance. The rejection test pins the wording of the error messages as well as their kind.
 */
#include "platform/dsp/Vector.hpp"

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {
namespace {

TEST(Vector, ElementWiseOperations) {
    const std::vector<float> a{1.0f, -2.0f, 0.5f};
    const std::vector<float> b{4.0f, 3.0f, -2.0f};
    // Worked row, multiplyScalarAdd: 1 x -0.5 + 4 = 3.5, -2 x -0.5 + 3 = 4, 0.5 x -0.5 - 2 =
    // -2.25; each step is exact in float, so EXPECT_EQ holds.
    const struct {
        const char* name;
        std::function<void(std::span<float>)> run;
        std::vector<float> expected;
    } cases[] = {
        {"add", [&](std::span<float> out) { add(a, b, out); }, {5.0f, 1.0f, -1.5f}},
        {"multiply", [&](std::span<float> out) { multiply(a, b, out); }, {4.0f, -6.0f, -1.0f}},
        {"scale", [&](std::span<float> out) { scale(a, -2.0f, out); }, {-2.0f, 4.0f, -1.0f}},
        {"multiplyScalarAdd",
         [&](std::span<float> out) { multiplyScalarAdd(a, -0.5f, b, out); },
         {3.5f, 4.0f, -2.25f}},
        {"square", [&](std::span<float> out) { square(a, out); }, {1.0f, 4.0f, 0.25f}},
        {"fill", [&](std::span<float> out) { fill(out, 7.0f); }, {7.0f, 7.0f, 7.0f}},
        {"clear", [&](std::span<float> out) { clear(out); }, {0.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 99 filler exposes elements an operation leaves unwritten; a zeroed vector would let
        // "clear" pass without doing anything.
        std::vector<float> out(3, 99.0f);
        c.run(out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Vector, HyperbolicTangent) {
    // Reference values: numpy.tanh in double precision of the float inputs.
    const std::vector<float> x{0.5f, -2.0f, 1e-4f, 20.0f, -INFINITY, 0.0f};
    // The third value lies below 1e-4 because the float 1e-4f is itself slightly smaller and tanh
    // takes off about x³/3.
    const std::vector<double> expected{
        0.46211715726000974, -0.9640275800758169, 9.999999714045421e-05, 1.0, -1.0, 0.0};
    std::vector<float> out(x.size());
    hyperbolicTangent(x, out);
    // The tolerance is relative, so the tiny third value is held to about 2e-11 and the expected 0
    // must be met exactly.
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(out[i], expected[i], 2e-7 * std::abs(expected[i])) << i;
    // NaN needs its own check, since EXPECT_NEAR fails for any comparison with it.
    const std::vector<float> nan{NAN};
    std::vector<float> nanOut(1);
    hyperbolicTangent(nan, nanOut);
    EXPECT_TRUE(std::isnan(nanOut[0]));
    std::vector<float> shorter(2);
    EXPECT_THROW(hyperbolicTangent(x, shorter), DspError);
}

TEST(Vector, OutputMayBeAnInput) {
    std::vector<float> a{1.0f, 2.0f};
    add(a, a, a);
    EXPECT_EQ(a, (std::vector<float>{2.0f, 4.0f}));
}

TEST(Vector, Reductions) {
    const struct {
        const char* name;
        std::vector<float> in;
        float sum, mean, sumOfSquares, rootMeanSquare, maximumMagnitude, minimumMagnitude;
    } cases[] = {
        {"three four", {3.0f, -4.0f}, -1.0f, -0.5f, 25.0f, std::sqrt(12.5f), 4.0f, 3.0f},
        {"quarter", {-0.5f, 0.25f, -0.25f, 0.5f}, 0.0f, 0.0f, 0.625f, std::sqrt(0.15625f), 0.5f, 0.25f},
        {"silence", {0.0f, 0.0f}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"empty", {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sum(c.in), c.sum);
        EXPECT_EQ(mean(c.in), c.mean);
        EXPECT_EQ(sumOfSquares(c.in), c.sumOfSquares);
        EXPECT_EQ(rootMeanSquare(c.in), c.rootMeanSquare);
        EXPECT_EQ(maximumMagnitude(c.in), c.maximumMagnitude);
        EXPECT_EQ(minimumMagnitude(c.in), c.minimumMagnitude);
    }
}

TEST(Vector, DotProduct) {
    // 4 - 10 + 18 = 12.
    EXPECT_EQ(dotProduct(std::vector<float>{1.0f, 2.0f, 3.0f}, std::vector<float>{4.0f, -5.0f, 6.0f}), 12.0f);
    EXPECT_EQ(dotProduct(std::vector<float>{}, std::vector<float>{}), 0.0f);
}

TEST(Vector, CopyMatrixCopiesABlockBetweenStrides) {
    // 3 x 4 source; copy its top-left 2 x 3 block into a 2 x 5 destination.
    const std::vector<float> from{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<float> to(10, 0.0f);
    // Row 1 is read from index 4 and written from index 5, so the source's 4 is skipped and to[3],
    // to[4], to[8] and to[9] keep their zeros.
    copyMatrix(from, to, 2, 3, 4, 5);
    EXPECT_EQ(to, (std::vector<float>{1, 2, 3, 0, 0, 5, 6, 7, 0, 0}));
}

TEST(Vector, InvalidArgumentsAreRejected) {
    const std::vector<float> three(3);
    const std::vector<float> two(2);
    std::vector<float> out(3);
    const struct {
        const char* name;
        std::function<void()> call;
        DspError::Kind kind;
        const char* text;
    } cases[] = {
        {"add", [&] { add(three, two, out); }, DspError::Kind::sizeMismatch, "add: lengths 3 and 2"},
        {"dotProduct", [&] { (void)dotProduct(three, two); }, DspError::Kind::sizeMismatch,
         "dotProduct: lengths 3 and 2"},
        {"short source", [&] { copyMatrix(two, out, 1, 3, 3, 3); }, DspError::Kind::sizeMismatch,
         "copyMatrix: block needs 3 source and 3 destination elements, got 2 and 3"},
        {"stride below columns", [&] { copyMatrix(three, out, 1, 3, 2, 3); }, DspError::Kind::invalidArgument,
         "copyMatrix: rows 1, columns 3, strides 2 and 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only when the call returns normally; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const DspError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

} // namespace
} // namespace platform::dsp
