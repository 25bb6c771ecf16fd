/*
 * Runs the reduction, sorting and cumulative-sum ops on small inputs whose results can be checked
 * by hand. Each case holds the text of one op call, its input tensors and the expected outputs,
 * and expectOpCase() is called on it. The reductions share one 2 by 3 input through a helper,
 * while the sorting and summing cases spell out their own tensors.
 */
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/OpCase.hpp"

#include <cmath>

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

// x = [[1, -2, 3], [4, 5, -6]]
const std::vector<double> kX{1, -2, 3, 4, 5, -6};

// Builds a case over kX from the call text alone. The declared output type follows type, which may
// be fp32 or int32; any other value would be written as int32.
OpCase reduce(const char* name, const std::string& call, Shape shape, std::vector<double> out,
              DType type = DType::fp32) {
    const std::string outType = type == DType::fp32 ? "fp32" : "int32";
    // A braced list is evaluated from left to right, so dimsText() reads shape before std::move
    // hands it over.
    return OpCase{
        name,
        {"tensor<fp32, [2, 3]> x"},
        {"tensor<" + outType + ", " + testing::dimsText(shape) + "> y = " + call + "[name = string(\"y\")];"},
        {tensorOf(DType::fp32, {2, 3}, kX)},
        {"y"},
        {{type, std::move(shape), std::move(out)}},
        1e-5};
}

TEST(OpsReduce, ReductionsOverAxes) {
    // The plain formula is enough for such small exponents, and it checks the kernel's route
    // through the maximum independently.
    const double lse0 = std::log(std::exp(1.0) + std::exp(-2.0) + std::exp(3.0));
    const double lse1 = std::log(std::exp(4.0) + std::exp(5.0) + std::exp(-6.0));
    // Reductions over axis 0 go through the leading-axes path, those over axis 1 or -1 through the
    // offset lists. Calls that omit axes or keep_dims test the defaults. The mean of column 0 is
    // (1 + 4) / 2 = 2.5.
    const OpCase cases[] = {
        reduce("sum over the last axis",
               "reduce_sum(axes = tensor<int32, [1]>([-1]), keep_dims = bool(false), x = x)", {2}, {2, 3}),
        reduce("mean keeping dims",
               "reduce_mean(axes = tensor<int32, [1]>([0]), keep_dims = bool(true), x = x)", {1, 3},
               {2.5, 1.5, -1.5}),
        reduce("sum over the first axis",
               "reduce_sum(axes = tensor<int32, [1]>([0]), keep_dims = bool(false), x = x)", {3}, {5, 3, -3}),
        reduce("sum over everything", "reduce_sum(x = x)", {}, {5}),
        reduce("max over everything", "reduce_max(x = x)", {}, {5}),
        reduce("min", "reduce_min(axes = tensor<int32, [1]>([1]), x = x)", {2}, {-2, -6}),
        reduce("prod", "reduce_prod(axes = tensor<int32, [1]>([1]), x = x)", {2}, {-6, -120}),
        reduce("l1", "reduce_l1_norm(axes = tensor<int32, [1]>([1]), x = x)", {2}, {6, 15}),
        reduce("l2", "reduce_l2_norm(axes = tensor<int32, [1]>([1]), x = x)", {2},
               {std::sqrt(14.0), std::sqrt(77.0)}),
        reduce("sum square", "reduce_sum_square(axes = tensor<int32, [1]>([1]), x = x)", {2}, {14, 77}),
        reduce("log sum exp", "reduce_log_sum_exp(axes = tensor<int32, [1]>([1]), x = x)", {2}, {lse0, lse1}),
        reduce("argmax", "reduce_argmax(axis = int32(1), keep_dims = bool(false), x = x)", {2}, {2, 1},
               DType::int32),
        reduce("argmin over axis 0", "reduce_argmin(axis = int32(0), x = x)", {3}, {0, 0, 1}, DType::int32),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsReduce, SortingAndCumulativeSums) {
    // The repeated 9 and the repeated 2 pin down the order of ties: equal values must come out by
    // ascending position, as in indices 1, 3 for the two nines.
    const OpCase cases[] = {
        {"topk descending with indices",
         {"tensor<fp32, [5]> x"},
         {"tensor<fp32, [2]> v, tensor<int32, [2]> i = topk(axis = int32(-1), k = int32(2), x = x)[name = "
          "string(\"t\")];"},
         {tensorOf(DType::fp32, {5}, {3, 9, 1, 9, 4})},
         {"v", "i"},
         {{DType::fp32, {2}, {9, 9}}, {DType::int32, {2}, {1, 3}}}},
        {"topk ascending",
         {"tensor<fp32, [5]> x"},
         {"tensor<fp32, [3]> v, tensor<int32, [3]> i = topk(ascending = bool(true), k = int32(3), x = "
          "x)[name = string(\"t\")];"},
         {tensorOf(DType::fp32, {5}, {3, 9, 1, 9, 4})},
         {"v", "i"},
         {{DType::fp32, {3}, {1, 3, 4}}, {DType::int32, {3}, {2, 0, 4}}}},
        {"argsort descending by default and stable",
         {"tensor<fp32, [4]> x"},
         {"tensor<int32, [4]> y = argsort(x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {4}, {2, 5, 2, 7})},
         {"y"},
         {{DType::int32, {4}, {3, 1, 0, 2}}}},
        {"cumsum exclusive reverse",
         {"tensor<fp32, [4]> x"},
         {"tensor<fp32, [4]> y = cumsum(axis = int32(0), exclusive = bool(true), reverse = bool(true), x = "
          "x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {4}, {1, 2, 3, 4})},
         {"y"},
         {{DType::fp32, {4}, {9, 7, 4, 0}}}},
        {"cumsum",
         {"tensor<fp32, [2, 2]> x"},
         {"tensor<fp32, [2, 2]> y = cumsum(axis = int32(1), x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 2}, {1, 2, 3, 4})},
         {"y"},
         {{DType::fp32, {2, 2}, {1, 3, 3, 7}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

} // namespace
} // namespace platform::ml
