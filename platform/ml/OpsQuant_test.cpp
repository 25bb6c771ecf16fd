/*
 * Checks quantize and dequantize on small tensors against values worked out by hand, with both
 * single and per-axis parameters.
 */
#include "platform/ml/testing/OpCase.hpp"

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

TEST(OpsQuant, QuantizeRoundsToEvenAndClampsDequantizeInverts) {
    // In the int8 case 0.75 / 0.5 = 1.5 rounds to 2 and the zero point makes it 3, while 100
    // reaches 201 and is clamped to 127. In the uint8 case the second row has scale 2, so 3
    // becomes 1.5 and then 2. In the last case column 1 has scale 2 and zero point 1, so 0 becomes
    // -2.
    const OpCase cases[] = {
        {"quantize int8 per tensor",
         {"tensor<fp32, [5]> x"},
         {"tensor<int8, [5]> y = quantize(input = x, output_dtype = string(\"int8\"), scale = fp32(0x1p-1), "
          "zero_point = int8(1))[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {5}, {0.25, 0.75, -1, 100, -100})},
         {"y"},
         {{DType::int8, {5}, {1, 3, -1, 127, -128}}}},
        {"quantize uint8 per axis",
         {"tensor<fp32, [2, 2]> x"},
         {"tensor<uint8, [2, 2]> y = quantize(axis = int32(0), input = x, output_dtype = string(\"uint8\"), "
          "scale = tensor<fp32, [2]>([0x1p+0, 0x1p+1]))[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 2}, {3, -3, 3, 6})},
         {"y"},
         {{DType::uint8, {2, 2}, {3, 0, 2, 3}}}},
        {"dequantize per axis",
         {"tensor<int8, [2, 2]> x"},
         {"tensor<fp32, [2, 2]> y = dequantize(axis = int32(1), input = x, scale = tensor<fp32, "
          "[2]>([0x1p-1, 0x1p+1]), zero_point = tensor<int8, [2]>([0, 1]))[name = string(\"y\")];"},
         {tensorOf(DType::int8, {2, 2}, {4, 4, -2, 0})},
         {"y"},
         {{DType::fp32, {2, 2}, {2, 6, -1, -2}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

} // namespace
} // namespace platform::ml
