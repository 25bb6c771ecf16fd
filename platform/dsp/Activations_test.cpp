/*
 * Table-driven checks of the activation functions, mostly with the half and float overloads fed
 * from the same float tables. Half results are compared exactly, because the expected values are
 * themselves representable in half precision, while float results get a small tolerance. The
 * tables concentrate on the edges: empty input, ties, NaN, infinities of either sign, and buffers
 * of unequal length.
 */
#include "platform/dsp/Activations.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rounds each value to half on the way in, so a table entry such as ln 3 reaches the function
// slightly changed, while small integers and infinities arrive exact.
std::vector<Half> halves(const std::vector<float>& values) {
    std::vector<Half> out;
    for (const float v : values) out.push_back(toHalf(v));
    return out;
}

// Widening a half to float is exact, so comparing the floats compares the stored halves.
std::vector<float> floats(const std::vector<Half>& values) {
    std::vector<float> out;
    for (const Half v : values) out.push_back(toFloat(v));
    return out;
}

// Expected values: the exact log-probability rounded by hand to the nearest half
// (ln 2 = 0.693147 -> 1420 * 2^-11; ln 4 = 1.386294 -> 1420 * 2^-10).
TEST(Activations, HalfLogSoftmaxRoundsEachResultToHalf) {
    // In the dominant case, exp(-20) is about 2e-9 and vanishes when added to 20 in float, so the
    // shift is exactly 20 and the results are exactly -20 and 0.
    const struct {
        const char* name;
        std::vector<float> in;
        std::vector<float> out;
    } cases[] = {
        {"two equal", {1.0f, 1.0f}, {-0.693359375f, -0.693359375f}},
        {"four equal", {0.0f, 0.0f, 0.0f, 0.0f}, {-1.38671875f, -1.38671875f, -1.38671875f, -1.38671875f}},
        {"forbidden entry", {-kInf, 5.0f, 5.0f}, {-kInf, -0.693359375f, -0.693359375f}},
        {"dominant entry", {0.0f, 20.0f}, {-20.0f, 0.0f}},
        {"all forbidden", {-kInf, -kInf}, {-kInf, -kInf}},
        {"empty", {}, {}},
        {"overflowed entry", {5.0f, kInf}, {-kInf, 0.0f}},
        {"two overflowed", {kInf, 1.0f, kInf}, {-0.693359375f, -kInf, -0.693359375f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = halves(c.in);
        // The output must already have the input's length, since logSoftmax throws on a mismatch
        // and never resizes.
        std::vector<Half> out(in.size());
        logSoftmax(in, out);
        EXPECT_EQ(floats(out), c.out);
    }
}

TEST(Activations, LogSoftmaxMayWorkInPlace) {
    // The log-sum-exp of {0, ln 3} is ln 4, so the results are -ln 4 and ln 3 - ln 4 = ln 0.75.
    // Had the first write affected the shift, the second value would be off.
    std::vector<float> values{0.0f, std::log(3.0f)};
    logSoftmax(std::span<const float>(values), std::span<float>(values));
    EXPECT_NEAR(values[0], -std::log(4.0), 1e-6);
    EXPECT_NEAR(values[1], std::log(0.75), 1e-6);
}

// The finite log-sum-exp values are rounded to half as well: between 0.5 and 1 the halves are
// 2^-11 apart, so -0.873071 becomes -1788/2048 = -0.873046875.
TEST(Activations, HalfReductions) {
    const struct {
        const char* name;
        std::vector<float> in;
        float logSumExp;
        float maximum;
    } cases[] = {
        {"four zeros", {0.0f, 0.0f, 0.0f, 0.0f}, 1.38671875f, 0.0f},
        {"forbidden entries", {-kInf, 2.0f, -kInf}, 2.0f, 2.0f},
        {"all forbidden", {-kInf, -kInf}, -kInf, -kInf},
        {"empty", {}, -kInf, -kInf},
        {"negatives", {-3.0f, -1.0f}, -0.873046875f, -1.0f}, // -1 + ln(1 + e^-2) = -0.873071
        {"overflowed entry", {2.0f, kInf}, kInf, kInf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = halves(c.in);
        EXPECT_EQ(toFloat(logSumExp(std::span<const Half>(in))), c.logSumExp);
        EXPECT_EQ(toFloat(maximum(std::span<const Half>(in))), c.maximum);
    }
}

TEST(Activations, FloatReductions) {
    // NaN stands before the largest value on purpose: a scan that once took NaN as its best would
    // never replace it, as no later value compares greater.
    const std::vector<float> values{1.0f, kNaN, 3.0f, -kInf, 2.0f};
    EXPECT_EQ(maximum(std::span<const float>(values)), 3.0f);
    const std::vector<float> pair{0.0f, std::log(3.0f)};
    EXPECT_NEAR(logSumExp(std::span<const float>(pair)), std::log(4.0), 1e-6);
}

// The large logits would overflow to infinity if exponentiated directly; relative to their maximum
// both become exp(0) = 1 and share the total of 2.
TEST(Activations, SoftmaxGivesProbabilities) {
    const struct {
        const char* name;
        std::vector<float> in;
        std::vector<float> out;
    } cases[] = {
        {"one to three", {0.0f, std::log(3.0f)}, {0.25f, 0.75f}},
        {"large logits", {1000.0f, 1000.0f}, {0.5f, 0.5f}},
        {"forbidden entry", {-kInf, 7.0f}, {0.0f, 1.0f}},
        {"all forbidden", {-kInf, -kInf}, {0.0f, 0.0f}},
        // A half-precision logit past 65504 arrives as infinity: it takes all the probability.
        {"overflowed entry", {7.0f, kInf}, {0.0f, 1.0f}},
        {"two overflowed", {kInf, -kInf, 3.0f, kInf}, {0.5f, 0.0f, 0.0f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(c.in.size());
        softmax(std::span<const float>(c.in), out);
        std::vector<float> fromHalf(c.in.size());
        // The temporary vector from halves() lives until the end of this full expression, so the
        // span over it stays valid for the whole call.
        softmax(std::span<const Half>(halves(c.in)), fromHalf);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i], c.out[i], 1e-6);
            // The nearest half to ln 3 is 1.0986328, about 0.00002 too high, which moves the
            // probabilities by about 0.000004, more than the float tolerance of 1e-6 allows.
            EXPECT_NEAR(fromHalf[i], c.out[i], 1e-4); // ln 3 is rounded to half first
        }
    }
}

// The spacing of halves depends on magnitude: 0.1 lies on a grid of 2^-14 and becomes 1638/16384,
// while 0.3 lies on a grid of 2^-12 and becomes 1229/4096.
TEST(Activations, LinearRoundsProductsToHalf) {
    const auto in = halves({1.0f, 3.0f, -2.0f});
    std::vector<Half> out(3);
    linear(in, 0.1f, out);
    EXPECT_EQ(floats(out), (std::vector<float>{0.0999755859375f, 0.300048828125f, -0.199951171875f}));
}

TEST(Activations, ArgMaxTakesTheLowestIndexOfTheLargest) {
    const struct {
        const char* name;
        std::vector<float> in;
        int64_t index;
    } cases[] = {
        {"tie", {1.0f, 3.0f, 3.0f}, 1},
        {"last", {-1.0f, -2.0f, 4.0f}, 2},
        {"NaN never wins", {kNaN, 1.0f}, 1},
        {"all forbidden", {-kInf, -kInf}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(argMax(std::span<const float>(c.in)), c.index);
        EXPECT_EQ(argMax(std::span<const Half>(halves(c.in))), c.index);
    }
    // An empty input has no index to return, so it throws, unlike the reductions, which return
    // negative infinity.
    EXPECT_THROW((void)argMax(std::span<const float>()), DspError);
}

TEST(Activations, TopKOrdersByValueThenIndex) {
    // The two 0.4 entries at indexes 1 and 3 test the tie order, and the trailing NaN leaves five
    // usable values out of six.
    const std::vector<float> probabilities{0.1f, 0.4f, 0.05f, 0.4f, 0.3f, kNaN};
    const struct {
        const char* name;
        std::size_t k;
        int64_t written;
        std::vector<float> values;
        std::vector<int64_t> indexes;
    } cases[] = {
        {"three", 3, 3, {0.4f, 0.4f, 0.3f}, {1, 3, 4}},
        {"one", 1, 1, {0.4f}, {1}},
        {"all usable", 5, 5, {0.4f, 0.4f, 0.3f, 0.1f, 0.05f}, {1, 3, 4, 0, 2}},
        {"more than usable", 7, 5, {0.4f, 0.4f, 0.3f, 0.1f, 0.05f, -1.0f, -1.0f}, {1, 3, 4, 0, 2, -1, -1}},
        {"none", 0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill of -1 occurs nowhere in the input, so slots that topK must leave alone can be
        // told from written ones: with k = 7, five are written and two keep -1.
        std::vector<float> values(c.k, -1.0f);
        std::vector<int64_t> indexes(c.k, -1);
        EXPECT_EQ(topK(probabilities, values, indexes), c.written);
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(indexes, c.indexes);
    }
}

// Each call breaks one length rule. For topK only the two output lengths must agree; the input may
// be longer than either.
TEST(Activations, MismatchedBuffersAreRejected) {
    const std::vector<float> in(4);
    std::vector<float> out(3);
    std::vector<int64_t> indexes(2);
    const struct {
        const char* name;
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {"softmax", [&] { softmax(std::span<const float>(in), out); }, "softmax: 4 inputs but 3 outputs"},
        {"logSoftmax", [&] { logSoftmax(std::span<const float>(in), out); },
         "logSoftmax: 4 inputs but 3 outputs"},
        {"topK", [&] { topK(in, out, indexes); }, "topK: 3 values but 2 indexes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only if the call returns normally; an exception of another type leaves the
            // test body and fails it too.
            ADD_FAILURE() << "no error";
        } catch (const DspError& error) {
            EXPECT_EQ(error.kind(), DspError::Kind::sizeMismatch);
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

} // namespace
} // namespace platform::dsp
