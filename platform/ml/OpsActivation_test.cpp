/*
 * Checks elementwise and softmax operations by writing them as small program texts and feeding
 * them known tensors. The small cases compare outputs with formulas evaluated here in double: a
 * shared six-value input is run through a reference function, and the operation's text, input and
 * expected output travel together in an OpCase to expectOpCase. Softmax along chosen axes and
 * per-channel slopes have their results written out by hand. The large cases carry no expected
 * values; they assemble a whole program text and run it on generated input with one and four
 * threads.
 */
#include "platform/ml/Parallel.hpp"
#include "platform/ml/testing/OpCase.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <cmath>
#include <limits>

namespace platform::ml {
namespace {

using testing::wave;

using testing::OpCase;
using testing::tensorOf;

// Spans both sides of each bend in the piecewise formulas: relu6 cuts 8 to 6, and clip raises -2
// to -0.5 and lowers 3 and 8 to 2. The length must stay 6, the shape written in act, and the
// largest value must stay 8, the shift softmaxOf uses.
const std::vector<double> kInput{-2, -0.5, 0, 0.5, 3, 8};

// Takes a plain function pointer, so a lambda passed here cannot capture anything.
std::vector<double> map(double (*f)(double)) {
    std::vector<double> out;
    for (const double v : kInput) out.push_back(f(v));
    return out;
}

// The one type applies to x, y and the expected output alike, so a case tests storage in that type
// too. The call is given without result type, name or semicolon, which are added here; expected
// needs six values in the order of kInput.
OpCase act(const char* name, const std::string& call, std::vector<double> expected, DType type = DType::fp32,
           double tol = 1e-6) {
    const std::string t(dtypeName(type));
    return OpCase{name,
                  {"tensor<" + t + ", [6]> x"},
                  {"tensor<" + t + ", [6]> y = " + call + "[name = string(\"y\")];"},
                  {tensorOf(type, {6}, kInput)},
                  {"y"},
                  {{type, {6}, std::move(expected)}},
                  tol};
}

// Subtracting the same number from every element leaves a softmax unchanged, because the common
// factor cancels. With 8, the maximum of kInput, the largest exponential is exp(0) = 1. The
// argument is a copy, so kInput is not altered.
std::vector<double> softmaxOf(std::vector<double> v) {
    double total = 0;
    // Stores each exponential and adds it in one pass; the division needs the finished total,
    // hence a second loop.
    for (auto& e : v) total += (e = std::exp(e - 8));
    for (auto& e : v) e /= total;
    return v;
}

double sigmoid(double v) {
    return 1.0 / (1.0 + std::exp(-v));
}

// Attributes are written as hexadecimal floats, which are exact: 0x1p-2 is 0.25 and 0x1p+1 is 2,
// matching the decimals in the lambdas. The fp16 cases need a looser tolerance, since fp16 values
// just below 1 lie 2^-11, about 0.0005, apart.
TEST(OpsActivation, MatchReferenceFormulas) {
    const OpCase cases[] = {
        act("relu", "relu(x = x)", map([](double v) { return v > 0 ? v : 0.0; })),
        act("relu6", "relu6(x = x)", map([](double v) { return std::min(std::max(v, 0.0), 6.0); })),
        act("sigmoid", "sigmoid(x = x)", map(sigmoid)),
        act("silu", "silu(x = x)", map([](double v) { return v * sigmoid(v); })),
        act("tanh", "tanh(x = x)", map([](double v) { return std::tanh(v); })),
        act("softplus", "softplus(x = x)", map([](double v) { return std::log1p(std::exp(v)); }), DType::fp32,
            1e-5),
        act("softsign", "softsign(x = x)", map([](double v) { return v / (1 + std::fabs(v)); })),
        act("leaky_relu", "leaky_relu(alpha = fp32(0x1p-2), x = x)",
            map([](double v) { return v >= 0 ? v : 0.25 * v; })),
        act("elu", "elu(alpha = fp32(0x1p+1), x = x)",
            map([](double v) { return v > 0 ? v : 2 * (std::exp(v) - 1); })),
        act("clip", "clip(alpha = fp32(-0x1p-1), beta = fp32(0x1p+1), x = x)",
            map([](double v) { return std::min(std::max(v, -0.5), 2.0); })),
        act("linear_activation", "linear_activation(alpha = fp32(0x1p+1), beta = fp32(0x1p+0), x = x)",
            map([](double v) { return 2 * v + 1; })),
        act("sigmoid_hard", "sigmoid_hard(alpha = fp32(0x1p-2), beta = fp32(0x1p-1), x = x)",
            map([](double v) { return std::min(std::max(0.25 * v + 0.5, 0.0), 1.0); })),
        act("gelu exact", "gelu(x = x)",
            map([](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); })),
        act("gelu tanh", "gelu(mode = string(\"TANH_APPROXIMATION\"), x = x)", map([](double v) {
                // At 3 this gives about 2.9964 where the exact form gives 2.9960, so a tolerance
                // of 1e-5 still tells the two modes apart.
                return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
            }),
            DType::fp32, 1e-5),
        act("gelu sigmoid", "gelu(mode = string(\"SIGMOID_APPROXIMATION\"), x = x)",
            map([](double v) { return v * sigmoid(1.702 * v); })),
        act("fp16 storage", "sigmoid(x = x)", map(sigmoid), DType::fp16, 1e-3),
        act("fp64 storage", "gelu(x = x)",
            map([](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }), DType::fp64),
        act("softmax in fp64", "softmax(axis = int32(0), x = x)", softmaxOf(kInput), DType::fp64),
        act("softmax in fp16", "softmax(axis = int32(0), x = x)", softmaxOf(kInput), DType::fp16, 1e-3),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Exp(1000) overflows even a double, so the first case passes only if the kernel works with
// differences between scores. A score of minus infinity must weigh exactly 0, while a row with
// nothing else has no distribution and must give NaN.
TEST(OpsActivation, SoftmaxIsStableAlongAnyAxisAndHandlesInfinities) {
    const double inf = std::numeric_limits<double>::infinity();
    const double e1 = std::exp(1.0);
    // Data is row by row. In the first-axis case the columns are {0, 0} and {1, 0}, giving 0.5
    // twice, then e/(1+e) above 1/(1+e).
    const OpCase cases[] = {
        {"last axis with huge values",
         {"tensor<fp32, [2, 2]> x"},
         {"tensor<fp32, [2, 2]> y = softmax(axis = int32(-1), x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 2}, {1000, 1001, 0, 0})},
         {"y"},
         {{DType::fp32, {2, 2}, {1 / (1 + e1), e1 / (1 + e1), 0.5, 0.5}}},
         1e-6},
        {"first axis",
         {"tensor<fp32, [2, 2]> x"},
         {"tensor<fp32, [2, 2]> y = softmax(axis = int32(0), x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 2}, {0, 1, 0, 0})},
         {"y"},
         {{DType::fp32, {2, 2}, {0.5, e1 / (1 + e1), 0.5, 1 / (1 + e1)}}},
         1e-6},
        {"masked entries give zero, an all-masked row NaN",
         {"tensor<fp32, [2, 2]> x"},
         {"tensor<fp32, [2, 2]> y = softmax(axis = int32(-1), x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 2}, {-inf, 2, -inf, -inf})},
         {"y"},
         {{DType::fp32, {2, 2}, {0, 1, std::nan(""), std::nan("")}}},
         1e-6},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Both channels hold {-2, 3}, so only the slope can make them differ: 0.5 turns -2 into -1, and 2
// turns it into -4. Slopes applied along the last axis would give -1 in both.
TEST(OpsActivation, PerChannelActivations) {
    const OpCase cases[] = {
        {"prelu",
         {"tensor<fp32, [1, 2, 2]> x"},
         {"tensor<fp32, [2]> a = const()[name = string(\"a\"), val = tensor<fp32, [2]>([0x1p-1, 0x1p+1])];",
          "tensor<fp32, [1, 2, 2]> y = prelu(alpha = a, x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {1, 2, 2}, {-2, 3, -2, 3})},
         {"y"},
         {{DType::fp32, {1, 2, 2}, {-1, 3, -4, 3}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Holds fragments, not a full program: the last statement must be the bare assignment to y, as the
// test adds its type and name, and any earlier one must already be complete.
struct LargeCase {
    const char* name;
    DType type;
    Shape shape;
    std::vector<std::string> statements; // "y" from "x", any constants first
};

TEST(OpsActivation, LargeResultsDoNotDependOnTheThreadCount) {
    std::vector<double> channelAlpha;
    // Slopes run from -0.3 to 0.33, so both signs occur; their count must equal the 64 channels in
    // the prelu shape.
    for (int c = 0; c < 64; ++c) channelAlpha.push_back(0.01 * c - 0.3);
    // Sizes run from 51,200 elements (4 × 200 × 64) to 153,600 (4 × 100 × 384), because a tiny
    // input might never be divided among threads. Over the middle axis, the values normalised
    // together lie 128 elements apart.
    const LargeCase cases[] = {
        {"gelu exact", DType::fp32, {4, 100, 384}, {"y = gelu(x = x)"}},
        {"gelu tanh in fp16",
         DType::fp16,
         {4, 100, 384},
         {"y = gelu(mode = string(\"TANH_APPROXIMATION\"), x = x)"}},
        {"softmax over the last axis", DType::fp32, {4, 200, 64}, {"y = softmax(axis = int32(-1), x = x)"}},
        {"softmax over a middle axis", DType::fp32, {2, 300, 128}, {"y = softmax(axis = int32(1), x = x)"}},
        {"prelu",
         DType::fp32,
         {2, 64, 1000},
         {testing::constantText("a", "fp32", {64}, channelAlpha), "y = prelu(alpha = a, x = x)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string type = testing::typeText(c.type, c.shape);
        std::vector<std::string> statements = c.statements;
        // Turns "y = gelu(x = x)" into a full statement; y reuses the type text of x because these
        // operations keep the shape.
        statements.back() = type + " " + statements.back() + "[name = string(\"y\")];";
        const std::string text = testing::programText("ios17", {type + " x"}, statements, {"y"});
        const Tensor x = tensorOf(c.type, c.shape, wave(elementCount(c.shape)));
        const Tensor result = testing::resultForOneAndFourThreads(text, {x});
    }
}

} // namespace
} // namespace platform::ml
