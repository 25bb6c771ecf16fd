/*
 * Runs small programs around the random ops and judges the results by their statistics, since
 * single draws cannot be predicted. shaped writes a statement with a [40, 100] result, draw runs
 * it and returns the values, and mean and variance reduce those to two numbers that are compared
 * with theory. Further tests cover repeatability under a seed, categorical sampling through
 * hand-written statements, and the exact error text for impossible parameters. The statistical
 * cases use fixed seeds.
 */
#include "platform/ml/testing/OpCase.hpp"

#include <algorithm>
#include <cmath>

namespace platform::ml {
namespace {

using testing::programText;
using testing::runProgram;
using testing::valuesOf;

// Equals 40 * 100, the size of the shape that shaped writes, and also the literal 4000 in the
// categorical statement. The three have to change together.
constexpr int kCount = 4000;

// The statement must call its result r. `type` has to agree with the dtype inside the statement,
// since nothing here derives one from the other; a value other than "fp32" means fp16 is expected.
std::vector<double> draw(const std::string& statement, const std::string& type = "fp32") {
    const auto out = runProgram(programText("ios17", {}, {statement}, {"r"}), {});
    EXPECT_EQ(out[0].dtype(), type == "fp32" ? DType::fp32 : DType::fp16);
    return valuesOf(out[0]);
}

// `params` is pasted directly before "shape = ", so it must be empty or end in a comma and a
// space, as in "seed = int32(8), ".
std::string shaped(const std::string& op, const std::string& params, const std::string& dtype = "fp32") {
    return "tensor<" + dtype + ", [40, 100]> r = " + op + "(" + params +
           "shape = tensor<int32, [2]>([40, 100]))[name = string(\"r\")];";
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (const double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Divides by n, not n - 1. With 4000 values the two differ by a factor of 3999 / 4000, far below
// the tolerances used here.
double variance(const std::vector<double>& v) {
    const double m = mean(v);
    double s = 0;
    for (const double x : v) s += (x - m) * (x - m);
    return s / static_cast<double>(v.size());
}

TEST(OpsRandom, DrawsFromTheRequestedDistributions) {
    // Bounds are about five standard errors of the estimate for kCount draws.
    const struct {
        const char* name;
        std::string statement;
        // Normal draws have no finite limits, so that case passes -1e9 and 1e9. Bernoulli passes
        // 1.5 because `high` is exclusive and a draw of 1 must be accepted.
        double low, high; // every value inside [low, high)
        // For the uniform on [-1, 3) the variance is 4 * 4 / 12 = 1.333, so the standard error of
        // the mean is sqrt(1.333 / 4000) = 0.018; five of those make 0.091, rounded up to 0.1.
        double mean, meanTolerance;
        double variance, varianceTolerance;
    } cases[] = {
        {"uniform on [-1, 3)",
         shaped("random_uniform", "high = fp32(0x1.8p+1), low = fp32(-0x1p+0), seed = int32(7), "), -1, 3, 1,
         0.1, 16.0 / 12, 0.12},
        {"uniform fp16 by default on [0, 1)", shaped("random_uniform", "seed = int32(8), ", "fp16"), 0, 1,
         0.5, 0.025, 1.0 / 12, 0.008},
        {"normal with mean 2 and deviation 0.5",
         shaped("random_normal", "mean = fp32(0x1p+1), seed = int32(9), stddev = fp32(0x1p-1), "), -1e9, 1e9,
         2, 0.04, 0.25, 0.03},
        {"bernoulli with p = 0.25", shaped("random_bernoulli", "prob = fp32(0x1p-2), seed = int32(10), "), 0,
         1.5, 0.25, 0.035, 0.1875, 0.02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = draw(c.statement, c.statement.find("fp16") != std::string::npos ? "fp16" : "fp32");
        // Fatal on a mismatch, because min_element on an empty vector returns end(), which must
        // not be dereferenced.
        ASSERT_EQ(v.size(), static_cast<std::size_t>(kCount));
        EXPECT_GE(*std::min_element(v.begin(), v.end()), c.low);
        EXPECT_LT(*std::max_element(v.begin(), v.end()), c.high);
        EXPECT_NEAR(mean(v), c.mean, c.meanTolerance);
        EXPECT_NEAR(variance(v), c.variance, c.varianceTolerance);
    }
    // The range check above would let a draw of 0.5 pass, so the values are also tested for being
    // exactly 0 or 1.
    const auto bits = draw(shaped("random_bernoulli", "prob = fp32(0x1p-2), seed = int32(10), "));
    EXPECT_TRUE(std::all_of(bits.begin(), bits.end(), [](double b) { return b == 0 || b == 1; }));
}

TEST(OpsRandom, AFixedSeedRepeatsItsValuesAndSeedMinusOneDoesNot) {
    const auto withSeed = [](int seed) {
        return draw(shaped("random_normal", "seed = int32(" + std::to_string(seed) + "), "));
    };
    // Whole vectors are compared: equality needs 4000 matching draws, while a single different
    // draw satisfies EXPECT_NE. Every call builds and runs its own program.
    EXPECT_EQ(withSeed(3), withSeed(3));
    EXPECT_NE(withSeed(3), withSeed(4));
    EXPECT_NE(withSeed(-1), withSeed(-1));
}

TEST(OpsRandom, CategoricalDrawsClassesInProportionToTheirWeights) {
    // Row 0 has weights 1 : 3 (as probabilities), row 1 puts all mass on class 2 (as logits).
    const auto probs = runProgram(
        programText(
            "ios17", {"tensor<fp32, [1, 3]> x"},
            {"tensor<fp32, [1, 4000]> r = random_categorical(mode = string(\"probs\"), seed = int32(5), "
             "size = int32(4000), x = x)[name = string(\"r\")];"},
            {"r"}),
        {testing::tensorOf(DType::fp32, {1, 3}, {0.25, 0, 0.75})});
    const auto v = valuesOf(probs[0]);
    // Class 1 has weight 0, so one draw of it fails the test. Class 2 is expected 0.75 * 4000 =
    // 3000 times, give or take 0.035 * 4000 = 140.
    EXPECT_EQ(std::count(v.begin(), v.end(), 1.0), 0);
    EXPECT_NEAR(static_cast<double>(std::count(v.begin(), v.end(), 2.0)) / kCount, 0.75, 0.035);
    const auto logits = runProgram(
        programText(
            "ios17", {"tensor<fp32, [2, 3]> x"},
            {"tensor<int32, [2, 5]> r = random_categorical(seed = int32(6), size = int32(5), x = x)[name = "
             "string(\"r\")];"},
            {"r"}),
        {testing::tensorOf(DType::fp32, {2, 3}, {-INFINITY, 0, -INFINITY, -INFINITY, -INFINITY, 0})});
    // As logits, -inf becomes weight 0 and 0 becomes weight 1, so row 0 can yield nothing but
    // class 1 and row 1 nothing but class 2. That makes an exact comparison possible despite the
    // sampling.
    EXPECT_EQ(valuesOf(logits[0]), (std::vector<double>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
}

TEST(OpsRandom, RefusesImpossibleParameters) {
    const struct {
        const char* name;
        // The negative size case changes the shape argument alone: searching for "[40, 100])" with
        // its parenthesis skips the result type, where ">" follows the same list. Replacing 9
        // characters leaves the parenthesis in place.
        std::string statement;
        std::string text;
    } cases[] = {
        {"probability above one", shaped("random_bernoulli", "prob = fp32(0x1.8p+0), "),
         "test.mil line 4: operation 'random_bernoulli' (value 'r'): prob must be between 0 and 1"},
        {"empty range", shaped("random_uniform", "high = fp32(0x1p+0), low = fp32(0x1p+0), "),
         "test.mil line 4: operation 'random_uniform' (value 'r'): low must be below high, both finite"},
        {"negative size",
         shaped("random_normal", "").replace(shaped("random_normal", "").find("[40, 100])"), 9, "[-40, 100]"),
         "test.mil line 4: operation 'random_normal' (value 'r'): negative size in shape [?, 100]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::programError(programText("ios17", {}, {c.statement}, {"r"})), c.text);
    }
}

} // namespace
} // namespace platform::ml
