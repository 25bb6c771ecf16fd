#include "platform/ml/testing/OpCase.hpp"

namespace platform::ml {
namespace {

using testing::OpCase;

OpCase constant(const char* name, std::string statement, DType type, Shape shape, std::vector<double> values,
                std::string opset = "ios17") {
    return OpCase{name,
                  {},
                  {std::move(statement)},
                  {},
                  {"y"},
                  {{type, std::move(shape), std::move(values)}},
                  0.0,
                  std::move(opset)};
}

TEST(OpsConstant, DecompressesWeightsAtLoad) {
    const OpCase cases[] = {
        constant("affine dequantize per axis",
                 "tensor<fp32, [2, 2]> y = constexpr_affine_dequantize()[axis = int32(0), name = "
                 "string(\"y\"), quantized_data = tensor<uint8, [2, 2]>([[1, 2], [3, 4]]), scale = "
                 "tensor<fp32, [2]>([0x1p+0, 0x1p-1]), zero_point = tensor<uint8, [2]>([1, 0])];",
                 DType::fp32, {2, 2}, {0, 1, 1.5, 2}),
        constant("cast fp16 to fp32",
                 "tensor<fp32, [2]> y = constexpr_cast()[name = string(\"y\"), output_dtype = "
                 "string(\"fp32\"), source_val = tensor<fp16, [2]>([0x1p-1, -0x1p+2])];",
                 DType::fp32, {2}, {0.5, -4}),
        // Four 2-bit indices in one byte 0b00_01_10_11 = 0x1B → [3, 2, 1, 0] (least significant first).
        constant("lut packed bytes",
                 "tensor<fp32, [2, 2]> y = constexpr_lut_to_dense()[indices = tensor<uint8, [1]>([27]), lut "
                 "= tensor<fp32, [4]>([0x0p+0, 0x1p+0, 0x1p+1, 0x1.8p+1]), name = string(\"y\"), shape = "
                 "tensor<uint32, [2]>([2, 2])];",
                 DType::fp32, {2, 2}, {3, 2, 1, 0}),
        constant("lut blocks with vectors",
                 "tensor<fp16, [2, 4]> y = constexpr_lut_to_dense(indices = tensor<uint1, [2, 2]>([[0, 1], "
                 "[1, 0]]), lut = tensor<fp16, [2, 1, 2, 2]>([0x1p+0, 0x1p+1, 0x1p+2, 0x1p+3, -0x1p+0, "
                 "-0x1p+1, -0x1p+2, -0x1p+3]), vector_axis = int32(1))[name = string(\"y\")];",
                 DType::fp16, {2, 4}, {1, 2, 4, 8, -4, -8, -1, -2}, "ios18"),
        constant("sparse packed mask",
                 "tensor<fp32, [2, 3]> y = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([37]), name "
                 "= string(\"y\"), nonzero_data = tensor<fp32, [3]>([0x1p+0, 0x1p+1, 0x1.8p+1]), shape = "
                 "tensor<uint32, [2]>([2, 3])];",
                 DType::fp32, {2, 3}, {1, 0, 2, 0, 0, 3}),
        constant("sparse uint1 mask",
                 "tensor<int8, [4]> y = constexpr_sparse_to_dense(mask = tensor<uint1, [4]>([0, 1, 1, 0]), "
                 "nonzero_data = tensor<int8, [2]>([-5, 7]))[name = string(\"y\")];",
                 DType::int8, {4}, {0, -5, 7, 0}, "ios18"),
        constant("blockwise shift and scale",
                 "tensor<fp32, [2, 4]> y = constexpr_blockwise_shift_scale(data = tensor<int8, [2, 4]>([[1, "
                 "2, 3, 4], [5, 6, 7, 8]]), offset = tensor<int8, [1, 2]>([[1, 2]]), scale = tensor<fp32, "
                 "[1, 2]>([[0x1p+0, 0x1p+1]]))[name = string(\"y\")];",
                 DType::fp32, {2, 4}, {0, 1, 2, 4, 4, 5, 10, 12}, "ios18"),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsConstant, SparseFormsGiveTheMaskAndTheSetValues) {
    const OpCase cases[] = {
        // Mask [2, 2] with vector size 2 along axis 1 → expanded mask [2, 4]; values in its order.
        {"lut to sparse with vectors",
         {},
         {"tensor<uint1, [2, 4]> m, tensor<fp16, [6]> v = constexpr_lut_to_sparse(indices_mask = "
          "tensor<uint1, [2, 2]>([[1, 0], [1, 1]]), indices_nonzero_data = tensor<uint1, [3]>([1, 0, 1]), "
          "lut = tensor<fp16, [1, 1, 2, 2]>([0x1p+0, 0x1p+1, 0x1p+2, 0x1p+3]), vector_axis = int32(1))[name "
          "= string(\"s\")];"},
         {},
         {"m", "v"},
         {{DType::uint1, {2, 4}, {1, 1, 0, 0, 1, 1, 1, 1}}, {DType::fp16, {6}, {4, 8, 1, 2, 4, 8}}},
         0.0,
         "ios18"},
        {"sparse blockwise shift and scale",
         {},
         {"tensor<uint1, [2, 2]> m, tensor<fp32, [3]> v = constexpr_sparse_blockwise_shift_scale(data_mask = "
          "tensor<uint1, [2, 2]>([[0, 1], [1, 1]]), nonzero_data = tensor<int8, [3]>([3, 4, 5]), scale = "
          "tensor<fp32, [2, 1]>([[0x1p+0], [0x1p+1]]))[name = string(\"s\")];"},
         {},
         {"m", "v"},
         {{DType::uint1, {2, 2}, {0, 1, 1, 1}}, {DType::fp32, {3}, {3, 8, 10}}},
         0.0,
         "ios18"},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsConstant, RefusesInconsistentCompressedData) {
    const struct {
        const char* name;
        std::string statement;
        std::string text;
    } cases[] = {
        {"too few packed bytes",
         "tensor<fp32, [4, 4]> y = constexpr_lut_to_dense()[indices = tensor<uint8, [1]>([0]), lut = "
         "tensor<fp32, [4]>([0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0]), name = string(\"y\"), shape = tensor<uint32, "
         "[2]>([4, 4])];",
         "test.mil line 4: operation 'constexpr_lut_to_dense' (value 'y'): packed data is too short for 16 "
         "elements"},
        {"mask bits and data disagree",
         "tensor<fp32, [2]> y = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([3]), name = "
         "string(\"y\"), nonzero_data = tensor<fp32, [1]>([0x1p+0]), shape = tensor<uint32, [1]>([2])];",
         "test.mil line 4: operation 'constexpr_sparse_to_dense' (value 'y'): mask has more set bits than "
         "nonzero_data has values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::programError(testing::programText("ios17", {}, {c.statement}, {"y"})), c.text);
    }
}

} // namespace
} // namespace platform::ml
