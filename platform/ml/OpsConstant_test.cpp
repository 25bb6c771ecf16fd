/*
 * Runs small programs written as text through the loader and compares the decompressed results, or
 * the complete error message, with expected ones. Literal cases are listed in tables and passed to
 * a shared checker. Sub-byte data takes another path: a fixture packs the values into a weight
 * file, the program text refers to them by offset, and the file is written to a temporary folder
 * just before the program runs. All packed values must therefore be added before that run.
 */
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/OpCase.hpp"

#include <filesystem>
#include <fstream>

namespace platform::ml {
namespace {

using testing::OpCase;

// Wraps one statement into a case without inputs whose only output is `y`, so the statement has to
// define a value of that name. Cases that use the block forms pass "ios18" in place of the
// default.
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

// Covers each dense result in its packed and its block form where both exist. In the affine case
// row 0 uses zero point 1 and scale 1, and row 1 uses 0 and 0.5, so [3, 4] becomes [1.5, 2].
TEST(OpsConstant, DecompressesWeightsAtLoad) {
    // The packed mask byte 37 is 0b100101, which sets positions 0, 2 and 5 and places 1, 2 and 3
    // there. In the blockwise case columns 2 and 3 share offset 2 and scale 2, so the last element
    // is (8 - 2) * 2 = 12. The hexadecimal literals are exact binary values, so nothing is lost in
    // reading them.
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

// These operations have two results, the mask first and the values second, and the expected
// tensors are listed in that order.
TEST(OpsConstant, SparseFormsGiveTheMaskAndTheSetValues) {
    // In the lut case the indices scatter to [[1, 0], [0, 1]], where the 0 in the first row is
    // only a filler. It expands to 1, 2 like any index 0, but its mask bit is clear, so those two
    // are missing from the values. The blockwise case leaves out the optional offset and has one
    // scale per row: 3 * 1, then 4 * 2 and 5 * 2.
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

// Each statement breaks one rule and has to be refused with the exact message. In the case without
// enough bytes, 4 lut entries mean 2-bit indices, so 16 elements need 32 bits and only 8 are
// given. In the mask case byte 3 sets two positions, but one value is stored.
TEST(OpsConstant, RefusesInconsistentCompressedData) {
    // 64 equal bits: more set positions than the storage of an empty result holds.
    const auto bits = [](const std::string& bit) {
        // Starts with one element, so the loop adds the other 63, each with its separator in
        // front.
        std::string list = bit;
        for (int i = 1; i < 64; ++i) list += ", " + bit;
        return list;
    };
    // `text` holds the full message, including the line number and the value name. The statement
    // therefore has to stay on the fourth line of the generated program and has to define `y` as
    // its first result. In the sparse case with empty vectors, 64 mask bits meet 64 indices, so
    // the count checks pass and the vector length is what gets refused.
    const struct {
        const char* name;
        std::string statement;
        std::string text;
        std::string opset = "ios17";
    } cases[] = {
        {"offset of another integer type",
         "tensor<fp32, [2]> y = constexpr_blockwise_shift_scale(data = tensor<int8, [2]>([1, 2]), offset = "
         "tensor<uint8, [1]>([1]), scale = tensor<fp32, [1]>([0x1p+0]))[name = string(\"y\")];",
         "test.mil line 4: operation 'constexpr_blockwise_shift_scale' (value 'y'): offset must be fp16, "
         "fp32 or "
         "the type of the data",
         "ios18"},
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
        // A table of empty vectors expands every index into nothing: no value to give a set position.
        {"lut vectors of no element, dense",
         "tensor<fp16, [2, 2]> y = constexpr_lut_to_dense(indices = tensor<uint1, [2, 2]>([[0, 1], [1, 0]]), "
         "lut = tensor<fp16, [1, 1, 2, 0]>([]), vector_axis = int32(1))[name = string(\"y\")];",
         "test.mil line 4: operation 'constexpr_lut_to_dense' (value 'y'): lut vectors must hold at least "
         "one element",
         "ios18"},
        {"lut vectors of no element, sparse",
         "tensor<uint1, [64]> y, tensor<fp16, [0]> v = constexpr_lut_to_sparse(indices_mask = tensor<uint1, "
         "[64]>([" +
             bits("1") + "]), indices_nonzero_data = tensor<uint1, [64]>([" + bits("0") +
             "]), lut = tensor<fp16, [1, 2, 0]>([]))[name = string(\"y\")];",
         "test.mil line 4: operation 'constexpr_lut_to_sparse' (value 'y'): lut vectors must hold at least "
         "one element",
         "ios18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares for equality, not for a substring, so rewording a message in a kernel means
        // changing it here too.
        EXPECT_EQ(testing::programError(testing::programText(c.opset, {}, {c.statement}, {"y"})), c.text);
    }
}

// Compressed weights stored in a weight file with sub-byte element types.
class OpsConstantBlobs : public ::testing::Test {
protected:
    // Adds the values to the weight file and returns the expression that loads them, ready to
    // paste into a statement. `values` holds one element per entry before packing. The type name,
    // `code` and `bits` must describe the same element type, as nothing here compares them.
    std::string blob(const std::string& type, const Shape& shape, std::uint32_t code, int bits,
                     const std::vector<std::uint8_t>& values) {
        // The offset is known only once the data has been added, so the text is built afterwards.
        const auto offset = writer.addPacked(code, bits, values);
        return "tensor<" + type + ", " + testing::dimsText(shape) +
               ">(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
               std::to_string(offset) + ")))";
    }
    // Call this after every `blob` whose text appears in the statements: it saves what the writer
    // holds at that moment.
    std::vector<Tensor> run(const std::vector<std::string>& statements,
                            const std::vector<std::string>& outputs) {
        // An output file stream does not create missing directories, so the folder has to exist
        // before the file is opened.
        std::filesystem::create_directories(folder.path() / "weights");
        const auto bytes = writer.bytes();
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the program below reads it.
        std::ofstream(folder.path() / "weights" / "weight.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The folder passed here is the one that holds `weights/weight.bin`, the path written into
        // the text by `blob`.
        return testing::runProgram(testing::programText("ios18", {}, statements, outputs), {}, folder.path());
    }

    // The test framework builds a new fixture for each test, so every test starts with its own
    // folder and an empty writer.
    testing::TemporaryFolder folder;
    testing::WeightFileWriter writer;
};

TEST_F(OpsConstantBlobs, DecompressesSubByteWeights) {
    // Codes: 8 int4, 9 uint1, 10 uint2, 11 uint4, 12 uint3, 13 uint6 (int4 written as its low bits).
    const std::string uint3 = blob("uint3", {2, 4}, 12, 3, {0, 1, 2, 3, 4, 5, 6, 7});
    // Five 6-bit values take 30 bits, so some of them cross a byte boundary.
    const std::string uint6 = blob("uint6", {5}, 13, 6, {63, 0, 17, 42, 1});
    const std::string uint2 = blob("uint2", {2, 3}, 10, 2, {3, 0, 1, 1, 2, 3});
    // Sets positions 0, 3, 5 and 6, one for each of the four int4 values below.
    const std::string mask = blob("uint1", {2, 4}, 9, 1, {1, 0, 0, 1, 0, 1, 1, 0});
    const std::string int4 = blob("int4", {4}, 8, 4, {8, 7, 15, 1}); // -8, 7, -1, 1
    const std::string uint4 = blob("uint4", {2, 2}, 11, 4, {15, 0, 9, 4});
    // One offset per column: the shape [1, 2] over data [2, 2] makes each block two rows high.
    const std::string offsets = blob("uint4", {1, 2}, 11, 4, {1, 4});
    std::vector<double> lut64;
    // Entry k holds k / 2, so the result shows which index was read: 63 gives 31.5 and 17 gives
    // 8.5.
    for (int k = 0; k < 64; ++k) lut64.push_back(k / 2.0);
    // One program computes all six results, and `e` takes `d` as its data. The positions of `d`
    // that the mask left at zero are shifted as well: (0 - 1) * 0.5 = -0.5, while -8 gives -4.5.
    // In `c` the second row reads the negative table, so indices 1, 2, 3 become -1, -2, -3. In `f`
    // the second column gives (0 - 4) * 2 = -8.
    const auto outs = run(
        {"tensor<fp16, [2, 4]> a = constexpr_lut_to_dense(indices = " + uint3 +
             ", lut = tensor<fp16, [1, 1, 8, 1]>([0x0p+0, 0x1.4p+3, 0x1.4p+4, 0x1.ep+4, 0x1.4p+5, 0x1.9p+5, "
             "0x1.ep+5, 0x1.18p+6]))[name = string(\"a\")];",
         testing::constantText("l64", "fp32", {1, 64, 1}, lut64),
         "tensor<fp32, [5]> b = constexpr_lut_to_dense(indices = " + uint6 +
             ", lut = l64)[name = string(\"b\")];",
         // One table per row.
         "tensor<fp32, [2, 3]> c = constexpr_lut_to_dense(indices = " + uint2 +
             ", lut = tensor<fp32, [2, 1, 4, 1]>([0x0p+0, 0x1p+0, 0x1p+1, 0x1.8p+1, 0x0p+0, -0x1p+0, "
             "-0x1p+1, "
             "-0x1.8p+1]))[name = string(\"c\")];",
         "tensor<int4, [2, 4]> d = constexpr_sparse_to_dense(mask = " + mask + ", nonzero_data = " + int4 +
             ")[name = string(\"d\")];",
         // A decompressed constant feeds another: (d - 1) · 0.5 per [2, 4] element, one block.
         "tensor<fp16, [2, 4]> e = constexpr_blockwise_shift_scale(data = d, offset = tensor<int4, [1, "
         "1]>([1]), "
         "scale = tensor<fp16, [1, 1]>([0x1p-1]))[name = string(\"e\")];",
         // Column blocks: offsets 1 and 4, scales 1 and 2.
         "tensor<fp32, [2, 2]> f = constexpr_blockwise_shift_scale(data = " + uint4 + ", offset = " +
             offsets + ", scale = tensor<fp32, [1, 2]>([0x1p+0, 0x1p+1]))[name = string(\"f\")];"},
        {"a", "b", "c", "d", "e", "f"});
    // Entries are matched to the outputs by position, so their order has to follow the list of
    // output names above.
    const struct {
        const char* name;
        DType type;
        std::vector<double> values;
    } expected[] = {
        {"uint3 indices", DType::fp16, {0, 10, 20, 30, 40, 50, 60, 70}},
        {"uint6 indices", DType::fp32, {31.5, 0, 8.5, 21, 0.5}},
        {"uint2 indices with a table per row", DType::fp32, {3, 0, 1, -1, -2, -3}},
        {"uint1 mask with int4 values", DType::int4, {-8, 0, 0, 7, 0, -1, 1, 0}},
        {"chained shift and scale", DType::fp16, {-4.5, -0.5, -0.5, 3, -0.5, -1, 0, -0.5}},
        {"uint4 data and offsets", DType::fp32, {14, -8, 8, 0}},
    };
    // Stops the test on a different count, since the loop indexes `expected` by the number of
    // outputs.
    ASSERT_EQ(outs.size(), std::size(expected));
    for (std::size_t i = 0; i < outs.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        // Checked separately because the value comparison sees only numbers and would not notice a
        // wrong element type.
        EXPECT_EQ(outs[i].dtype(), expected[i].type);
        // Exact comparison works because every expected value is a multiple of 0.5 and small
        // enough to be exact in fp16 and fp32.
        EXPECT_EQ(testing::valuesOf(outs[i]), expected[i].values);
    }
}

} // namespace
} // namespace platform::ml
