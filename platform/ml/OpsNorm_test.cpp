/*
 * Runs small op programs through the normalisation kernels and checks what comes back. The first
 * two tests write each program as text and give expectOpCase the input, the expected values and a
 * tolerance. Most expected values are computed in double precision: normalise handles one group at
 * a time, and concat joins two groups in the tensor's element order. The last test has no expected
 * values; it builds larger inputs and runs each program through resultForOneAndFourThreads.
 */
#include "platform/ml/Parallel.hpp"
#include "platform/ml/testing/OpCase.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <cmath>

namespace platform::ml {
namespace {

using testing::typeText;
using testing::wave;

using testing::OpCase;
using testing::tensorOf;

// Divides the variance by the element count, as the kernels do. The eps passed in has to equal the
// one the program uses, which is 1e-5 when the program leaves epsilon out. Gamma and beta are
// single numbers here, so per-element ones must be applied by the caller.
std::vector<double> normalise(const std::vector<double>& v, double eps, double gamma = 1, double beta = 0) {
    double mean = 0, var = 0;
    for (const double x : v) mean += x / static_cast<double>(v.size());
    for (const double x : v) var += (x - mean) * (x - mean) / static_cast<double>(v.size());
    std::vector<double> out;
    for (const double x : v) out.push_back((x - mean) / std::sqrt(var + eps) * gamma + beta);
    return out;
}

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(OpsNorm, NormalisationsMatchReferences) {
    const std::vector<double> x{1, 2, 4, 8, -1, 0, 1, 10}; // [2, 4] or [1, 2, 4]
    // As [2, 4] these are the two rows, and as [1, 2, 4] the two channels, so the same references
    // serve layer norm over the last axis and instance norm. Their means are 3.75 and 2.5.
    const std::vector<double> row0(x.begin(), x.begin() + 4), row1(x.begin() + 4, x.end());
    std::vector<double> columns; // layer norm over axis 0 of [2, 4]: pairs (x[i], x[4 + i])
    {
        std::vector<double> out(8);
        // Each pair is four elements apart, so its two results go back four apart as well. For i =
        // 0 the pair is (1, -1) with mean 0 and variance 1, giving values just inside 1 and -1.
        for (int i = 0; i < 4; ++i) {
            const auto n =
                normalise({x[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(4 + i)]}, 1e-5);
            out[static_cast<std::size_t>(i)] = n[0];
            out[static_cast<std::size_t>(4 + i)] = n[1];
        }
        columns = out;
    }
    // The last three dims of [1, 2, 4] are the whole tensor, so all eight values share one sum of
    // squares, 187. The 1e-6 matches the kernel's default epsilon.
    double sq = 0;
    for (const double v : x) sq += v * v;
    std::vector<double> l2;
    for (const double v : x) l2.push_back(v / std::sqrt(sq + 1e-6));
    // One token's row, longer than the pieces gamma and beta are widened in; fp16 parameters.
    const std::vector<double> token = wave(600);
    std::vector<double> tokenGamma, tokenBeta, tokenOut = normalise(token, 1e-5);
    // Periods of 7 and 5 do not divide 256, so reading a later piece from the wrong offset would
    // show: gamma is 1 at element 0 but 1 + 4 * 0.25 = 2 at element 256. The values are multiples
    // of 0.25 that fp16 holds exactly, so storing them as fp16 adds no error.
    for (std::size_t i = 0; i < token.size(); ++i) {
        tokenGamma.push_back(1.0 + static_cast<double>(i % 7) * 0.25);
        tokenBeta.push_back(static_cast<double>(i % 5) * 0.5 - 1.0);
        tokenOut[i] = tokenOut[i] * tokenGamma[i] + tokenBeta[i];
    }
    // Constants are hexadecimal floats: 0x1p+1 is 2 and 0x1.4f8b58p-17 is about 1e-5. The axes
    // [-1, 1] are out of order and mix signs, yet must act as the two trailing axes; axis 0
    // exercises the gather and scatter route. In batch norm, channel 0 is (x - 1) / 2 and channel
    // 1 is x + 1, so 8 becomes 3.5 and 10 becomes 11. The fp16 case has the loosest tolerance
    // because its results are rounded to half precision.
    const OpCase cases[] = {
        {"layer norm of one long row with fp16 gamma and beta",
         {"tensor<fp32, [1, 600]> x"},
         {testing::constantText("g", "fp16", {600}, tokenGamma),
          testing::constantText("b", "fp16", {600}, tokenBeta),
          "tensor<fp32, [1, 600]> y = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, gamma = g, x = "
          "x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {1, 600}, token)},
         {"y"},
         {{DType::fp32, {1, 600}, tokenOut}},
         1e-4},
        {"layer norm over the last axis with gamma and beta",
         {"tensor<fp32, [2, 4]> x"},
         {"tensor<fp32, [4]> g = const()[name = string(\"g\"), val = tensor<fp32, [4]>([0x1p+1, 0x1p+1, "
          "0x1p+1, 0x1p+1])];",
          "tensor<fp32, [4]> b = const()[name = string(\"b\"), val = tensor<fp32, [4]>([0x1p+0, 0x1p+0, "
          "0x1p+0, 0x1p+0])];",
          "tensor<fp32, [2, 4]> y = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, epsilon = "
          "fp32(0x1.4f8b58p-17), gamma = g, x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 4}, x)},
         {"y"},
         {{DType::fp32, {2, 4}, concat(normalise(row0, 1e-5, 2, 1), normalise(row1, 1e-5, 2, 1))}},
         1e-5},
        {"layer norm over the two trailing axes",
         {"tensor<fp32, [1, 2, 4]> x"},
         {"tensor<fp32, [1, 2, 4]> y = layer_norm(axes = tensor<int32, [2]>([-1, 1]), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::fp32, {1, 2, 4}, x)},
         {"y"},
         {{DType::fp32, {1, 2, 4}, normalise(x, 1e-5)}},
         1e-5},
        {"layer norm over a leading axis",
         {"tensor<fp32, [2, 4]> x"},
         {"tensor<fp32, [2, 4]> y = layer_norm(axes = tensor<int32, [1]>([0]), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 4}, x)},
         {"y"},
         {{DType::fp32, {2, 4}, columns}},
         1e-4},
        {"instance norm per channel",
         {"tensor<fp32, [1, 2, 4]> x"},
         {"tensor<fp32, [1, 2, 4]> y = instance_norm(x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {1, 2, 4}, x)},
         {"y"},
         {{DType::fp32, {1, 2, 4}, concat(normalise(row0, 1e-5), normalise(row1, 1e-5))}},
         1e-5},
        {"batch norm",
         {"tensor<fp32, [1, 2, 4]> x"},
         {"tensor<fp32, [2]> m = const()[name = string(\"m\"), val = tensor<fp32, [2]>([0x1p+0, -0x1p+0])];",
          "tensor<fp32, [2]> v = const()[name = string(\"v\"), val = tensor<fp32, [2]>([0x1p+2, 0x1p+0])];",
          "tensor<fp32, [1, 2, 4]> y = batch_norm(epsilon = fp32(0x0p+0), mean = m, variance = v, x = "
          "x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {1, 2, 4}, x)},
         {"y"},
         {{DType::fp32, {1, 2, 4}, {0, 0.5, 1.5, 3.5, 0, 1, 2, 11}}},
         1e-6},
        {"l2 norm over the last three dims",
         {"tensor<fp32, [1, 2, 4]> x"},
         {"tensor<fp32, [1, 2, 4]> y = l2_norm(x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {1, 2, 4}, x)},
         {"y"},
         {{DType::fp32, {1, 2, 4}, l2}},
         1e-6},
        {"fp16 layer norm",
         {"tensor<fp16, [2, 4]> x"},
         {"tensor<fp16, [2, 4]> y = layer_norm(axes = tensor<int32, [1]>([1]), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::fp16, {2, 4}, x)},
         {"y"},
         {{DType::fp16, {2, 4}, concat(normalise(row0, 1e-5), normalise(row1, 1e-5))}},
         5e-3},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsNorm, LocalResponseNormUsesAChannelWindow) {
    // size 3 centred: channel c sees c-1..c+1.
    const std::vector<double> x{1, 2, 3}; // [1, 3, 1]
    std::vector<double> out;
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        // The window is cut off at both ends, so the sums are 5, 14 and 13.
        for (int k = std::max(0, c - 1); k <= std::min(2, c + 1); ++k)
            sum += x[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(k)];
        // Alpha is divided by 3 even at the edges, where only two channels are summed. The program
        // leaves out k and beta, so 1 and 0.75 here are the kernel's defaults.
        out.push_back(x[static_cast<std::size_t>(c)] / std::pow(1 + 0.5 / 3 * sum, 0.75));
    }
    testing::expectOpCase({"lrn",
                           {"tensor<fp32, [1, 3, 1]> x"},
                           {"tensor<fp32, [1, 3, 1]> y = local_response_norm(alpha = fp32(0x1p-1), size = "
                            "int32(3), x = x)[name = string(\"y\")];"},
                           {tensorOf(DType::fp32, {1, 3, 1}, x)},
                           {"y"},
                           {{DType::fp32, {1, 3, 1}, out}},
                           1e-5});
}

// The last statement must be the op itself, written without a result type or name, because the
// test adds both.
struct LargeCase {
    const char* name;
    DType type;
    Shape shape;
    std::vector<std::string> statements; // "y" from "x", any constants first
};

TEST(OpsNorm, LargeResultsDoNotDependOnTheThreadCount) {
    const auto vec = [](std::int64_t n, double phase) {
        std::vector<double> v = wave(n, phase);
        for (double& e : v) e = 1.0 + 0.1 * e; // positive, for variances
        return v;
    };
    // Each case is large enough to be cut into many chunks. The first has 600 rows at 10 per
    // chunk, the middle axis case 200 groups of 384, also 10 per chunk, and l2 norm 40 groups at 2
    // per chunk.
    const LargeCase cases[] = {
        {"layer norm over the last axis",
         DType::fp32,
         {2, 300, 384},
         {testing::constantText("g", "fp32", {384}, vec(384, 1)),
          testing::constantText("b", "fp32", {384}, wave(384, 2)),
          "y = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, gamma = g, x = x)"}},
        {"layer norm over a middle axis in fp16",
         DType::fp16,
         {4, 384, 50},
         {"y = layer_norm(axes = tensor<int32, [1]>([1]), x = x)"}},
        {"batch norm",
         DType::fp32,
         {2, 64, 1000},
         {testing::constantText("m", "fp32", {64}, wave(64, 3)),
          testing::constantText("v", "fp32", {64}, vec(64, 4)),
          "y = batch_norm(mean = m, variance = v, x = x)"}},
        {"instance norm", DType::fp32, {2, 64, 1000}, {"y = instance_norm(x = x)"}},
        {"l2 norm", DType::fp32, {40, 8, 16, 16}, {"y = l2_norm(x = x)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string type = typeText(c.type, c.shape);
        std::vector<std::string> statements = c.statements;
        // These ops keep the shape and type of x, so one type text serves for both the input and
        // the result.
        statements.back() = type + " " + statements.back() + "[name = string(\"y\")];";
        const std::string text = testing::programText("ios17", {type + " x"}, statements, {"y"});
        const Tensor x = tensorOf(c.type, c.shape, wave(elementCount(c.shape)));
        const Tensor result = testing::resultForOneAndFourThreads(text, {x});
    }
}

} // namespace
} // namespace platform::ml
