#include "platform/ml/Parallel.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/OpCase.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <cstring>

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

std::vector<double> iota(int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

// One statement on x = 0..5 as [2, 3] (int32, so comparisons are exact).
OpCase on23(const char* name, const std::string& outType, const std::string& call, Shape shape,
            std::vector<double> out, const std::string& opset = "ios17") {
    return OpCase{name,
                  {"tensor<int32, [2, 3]> x"},
                  {outType + " y = " + call + "[name = string(\"y\")];"},
                  {tensorOf(DType::int32, {2, 3}, iota(6))},
                  {"y"},
                  {{DType::int32, std::move(shape), std::move(out)}},
                  0.0,
                  opset};
}

TEST(OpsShape, RearrangementsMoveElementsExactly) {
    const OpCase cases[] = {
        on23("reshape with -1", "tensor<int32, [3, 2]>",
             "reshape(shape = tensor<int32, [2]>([-1, 2]), x = x)", {3, 2}, iota(6)),
        on23("reshape 0 copies from the right (17)", "tensor<int32, [1, 2, 3]>",
             "reshape(shape = tensor<int32, [3]>([1, 0, 0]), x = x)", {1, 2, 3}, iota(6)),
        on23("reshape 0 copies by position (15)", "tensor<int32, [2, 3]>",
             "reshape(shape = tensor<int32, [2]>([0, 3]), x = x)", {2, 3}, iota(6), "ios15"),
        on23("transpose", "tensor<int32, [3, 2]>", "transpose(perm = tensor<int32, [2]>([1, 0]), x = x)",
             {3, 2}, {0, 3, 1, 4, 2, 5}),
        {"transpose moving only axes of size 1",
         {"tensor<int32, [1, 2, 1, 3]> x"},
         {"tensor<int32, [2, 1, 3, 1]> y = transpose(perm = tensor<int32, [4]>([1, 2, 3, 0]), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::int32, {1, 2, 1, 3}, iota(6))},
         {"y"},
         {{DType::int32, {2, 1, 3, 1}, iota(6)}}},
        {"transpose with axes of size 1 and others swapped",
         {"tensor<int32, [1, 2, 3]> x"},
         {"tensor<int32, [3, 1, 2]> y = transpose(perm = tensor<int32, [3]>([2, 0, 1]), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::int32, {1, 2, 3}, iota(6))},
         {"y"},
         {{DType::int32, {3, 1, 2}, {0, 3, 1, 4, 2, 5}}}},
        on23("expand_dims", "tensor<int32, [2, 1, 3, 1]>",
             "expand_dims(axes = tensor<int32, [2]>([1, -1]), x = x)", {2, 1, 3, 1}, iota(6)),
        on23("concat", "tensor<int32, [2, 6]>",
             "concat(axis = int32(1), interleave = bool(false), values = (x, x))", {2, 6},
             {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}),
        on23("concat interleave", "tensor<int32, [4, 3]>",
             "concat(axis = int32(0), interleave = bool(true), values = (x, x))", {4, 3},
             {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}),
        on23("stack", "tensor<int32, [2, 2, 3]>", "stack(axis = int32(1), values = (x, x))", {2, 2, 3},
             {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}),
        on23("tile", "tensor<int32, [2, 6]>", "tile(reps = tensor<int32, [2]>([1, 2]), x = x)", {2, 6},
             {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}),
        on23("reverse one axis", "tensor<int32, [2, 3]>", "reverse(axes = tensor<int32, [1]>([1]), x = x)",
             {2, 3}, {2, 1, 0, 5, 4, 3}),
        on23("flatten2d", "tensor<int32, [2, 3]>", "flatten2d(axis = int32(1), x = x)", {2, 3}, iota(6)),
        {"flatten2d keeps the inner size of an empty outer part",
         {"tensor<int32, [2, 3]> x"},
         {"tensor<int32, [0, 2, 3]> e = const()[name = string(\"e\"), val = tensor<int32, [0, 2, 3]>([])];",
          "tensor<int32, [0, 6]> y = flatten2d(axis = int32(1), x = e)[name = string(\"y\")];"},
         {tensorOf(DType::int32, {2, 3}, iota(6))},
         {"y"},
         {{DType::int32, {0, 6}, {}}}},
        on23("slice_by_index negative stride", "tensor<int32, [2, 2]>",
             "slice_by_index(begin = tensor<int32, [2]>([0, -1]), end = tensor<int32, [2]>([2, 0]), stride = "
             "tensor<int32, [2]>([1, -1]), x = x)",
             {2, 2}, {2, 1, 5, 4}),
        on23("slice_by_index masks and squeeze", "tensor<int32, [3]>",
             "slice_by_index(begin = tensor<int32, [2]>([1, 5]), begin_mask = tensor<bool, [2]>([false, "
             "true]), end = tensor<int32, [2]>([2, 0]), end_mask = tensor<bool, [2]>([false, true]), "
             "squeeze_mask = tensor<bool, [2]>([true, false]), x = x)",
             {3}, {3, 4, 5}),
        on23("slice_by_index clamps out of range", "tensor<int32, [2, 2]>",
             "slice_by_index(begin = tensor<int32, [2]>([-9, 1]), end = tensor<int32, [2]>([9, 9]), x = x)",
             {2, 2}, {1, 2, 4, 5}),
        on23("slice_by_index one row", "tensor<int32, [1, 3]>",
             "slice_by_index(begin = tensor<int32, [2]>([1, 0]), end = tensor<int32, [2]>([2, 3]), x = x)",
             {1, 3}, {3, 4, 5}),
        on23("slice_by_index part of a row", "tensor<int32, [1, 2]>",
             "slice_by_index(begin = tensor<int32, [2]>([1, 1]), end = tensor<int32, [2]>([2, 3]), x = x)",
             {1, 2}, {4, 5}),
        on23("slice_by_index one column", "tensor<int32, [2, 1]>",
             "slice_by_index(begin = tensor<int32, [2]>([0, 1]), end = tensor<int32, [2]>([2, 2]), x = x)",
             {2, 1}, {1, 4}),
        on23("slice_by_size", "tensor<int32, [1, 2]>",
             "slice_by_size(begin = tensor<int32, [2]>([1, -2]), size = tensor<int32, [2]>([-1, 2]), x = x)",
             {1, 2}, {4, 5}),
        on23("pad constant", "tensor<int32, [2, 5]>",
             "pad(constant_val = int32(9), mode = string(\"constant\"), pad = tensor<int32, [2]>([1, 1]), x "
             "= x)",
             {2, 5}, {9, 0, 1, 2, 9, 9, 3, 4, 5, 9}),
        on23("pad reflect", "tensor<int32, [2, 7]>",
             "pad(mode = string(\"reflect\"), pad = tensor<int32, [2]>([2, 2]), x = x)", {2, 7},
             {2, 1, 0, 1, 2, 1, 0, 5, 4, 3, 4, 5, 4, 3}),
        on23("pad replicate", "tensor<int32, [2, 5]>",
             "pad(mode = string(\"replicate\"), pad = tensor<int32, [2]>([1, 1]), x = x)", {2, 5},
             {0, 0, 1, 2, 2, 3, 3, 4, 5, 5}),
        on23("sliding_windows", "tensor<int32, [2, 2, 2]>",
             "sliding_windows(axis = int32(1), size = int32(2), stride = int32(1), x = x)", {2, 2, 2},
             {0, 1, 1, 2, 3, 4, 4, 5}),
        on23("slice_update", "tensor<int32, [2, 3]>",
             "slice_update(begin = tensor<int32, [2]>([1, 1]), end = tensor<int32, [2]>([2, 3]), update = "
             "tensor<int32, [1, 2]>([70, 80]), x = x)",
             {2, 3}, {0, 1, 2, 3, 70, 80}, "ios18"),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsShape, StringTensorsKeepTheirValuesWhenRearranged) {
    const std::string strings =
        "tensor<string, [2, 3]> s = const()[name = string(\"s\"), val = tensor<string, "
        "[2, 3]>([\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"])];";
    const struct {
        const char* name;
        std::string statement;
        std::vector<std::string> values;
    } cases[] = {
        {"transpose",
         "tensor<string, [3, 2]> y = transpose(perm = tensor<int32, [2]>([1, 0]), x = s)[name = "
         "string(\"y\")];",
         {"a", "d", "b", "e", "c", "f"}},
        {"slice_by_index",
         "tensor<string, [2, 1]> y = slice_by_index(begin = tensor<int32, [2]>([0, 1]), end = tensor<int32, "
         "[2]>([2, 2]), x = s)[name = string(\"y\")];",
         {"b", "e"}},
        {"reverse",
         "tensor<string, [2, 3]> y = reverse(axes = tensor<int32, [1]>([1]), x = s)[name = string(\"y\")];",
         {"c", "b", "a", "f", "e", "d"}},
        {"tile",
         "tensor<string, [2, 6]> y = tile(reps = tensor<int32, [2]>([1, 2]), x = s)[name = string(\"y\")];",
         {"a", "b", "c", "a", "b", "c", "d", "e", "f", "d", "e", "f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out =
            testing::runProgram(testing::programText("ios17", {}, {strings, c.statement}, {"y"}), {});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].stringValues(), c.values);
    }
}

TEST(OpsShape, SqueezeSplitAndSpaceDepth) {
    const OpCase cases[] = {
        {"squeeze keeps listed axes that are not 1",
         {"tensor<int32, [1, 2, 1]> x"},
         {"tensor<int32, [2, 1]> y = squeeze(axes = tensor<int32, [2]>([0, 1]), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::int32, {1, 2, 1}, {4, 5})},
         {"y"},
         {{DType::int32, {2, 1}, {4, 5}}}},
        {"squeeze everything gives a scalar",
         {"tensor<int32, [1, 1]> x"},
         {"tensor<int32, []> y = squeeze(x = x)[name = string(\"y\")];"},
         {tensorOf(DType::int32, {1, 1}, {7})},
         {"y"},
         {{DType::int32, {}, {7}}}},
        {"split sizes",
         {"tensor<int32, [5]> x"},
         {"tensor<int32, [2]> a, tensor<int32, [3]> b = split(axis = int32(0), split_sizes = tensor<int32, "
          "[2]>([2, 3]), x = x)[name = string(\"s\")];"},
         {tensorOf(DType::int32, {5}, iota(5))},
         {"a", "b"},
         {{DType::int32, {2}, {0, 1}}, {DType::int32, {3}, {2, 3, 4}}}},
        {"depth_to_space",
         {"tensor<int32, [1, 4, 1, 1]> x"},
         {"tensor<int32, [1, 1, 2, 2]> y = depth_to_space(block_size = int32(2), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::int32, {1, 4, 1, 1}, {0, 1, 2, 3})},
         {"y"},
         {{DType::int32, {1, 1, 2, 2}, {0, 1, 2, 3}}}},
        {"pixel_shuffle then unshuffle",
         {"tensor<int32, [1, 8, 1, 1]> x"},
         {"tensor<int32, [1, 2, 2, 2]> s = pixel_shuffle(upscale_factor = int32(2), x = x)[name = "
          "string(\"s\")];",
          "tensor<int32, [1, 8, 1, 1]> y = pixel_unshuffle(downscale_factor = uint32(2), x = s)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::int32, {1, 8, 1, 1}, iota(8))},
         {"s", "y"},
         {{DType::int32, {1, 2, 2, 2}, iota(8)}, {DType::int32, {1, 8, 1, 1}, iota(8)}}},
        {"depth_to_space order with two channels",
         {"tensor<int32, [1, 8, 1, 1]> x"},
         {"tensor<int32, [1, 2, 2, 2]> y = depth_to_space(block_size = int32(2), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::int32, {1, 8, 1, 1}, iota(8))},
         {"y"},
         {{DType::int32, {1, 2, 2, 2}, {0, 2, 4, 6, 1, 3, 5, 7}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsShape, RefusesInconsistentShapes) {
    const struct {
        const char* name;
        std::string statement;
        std::string text;
    } cases[] = {
        {"reshape count",
         "tensor<int32, [4]> y = reshape(shape = tensor<int32, [1]>([4]), x = x)[name = string(\"y\")];",
         "test.mil line 4: operation 'reshape' (value 'y'): cannot reshape [2, 3] to [4]"},
        {"declared shape differs",
         "tensor<int32, [3, 3]> y = transpose(perm = tensor<int32, [2]>([1, 0]), x = x)[name = "
         "string(\"y\")];",
         "test.mil line 4: operation 'transpose' (value 'y'): produced int32 [3, 2] but the program declares "
         "tensor<int32, [3, 3]>"},
        {"bad perm",
         "tensor<int32, [3, 2]> y = transpose(perm = tensor<int32, [2]>([0, 0]), x = x)[name = "
         "string(\"y\")];",
         "test.mil line 4: operation 'transpose' (value 'y'): perm repeats an axis"},
        {"reshape_like with an empty begin",
         "tensor<int32, [2, 3]> y = reshape_like(begins = (tensor<int32, [0]>([])), end_masks = "
         "(bool(true)), "
         "ends = (int32(0)), ref_tensors = (x), x = x)[name = string(\"y\")];",
         "test.mil line 4: operation 'reshape_like' (value 'y'): begins, ends and end_masks must hold one "
         "value "
         "each"},
        {"slice stride 0",
         "tensor<int32, [2, 3]> y = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, "
         "[2]>([2, 3]), stride = tensor<int32, [2]>([1, 0]), x = x)[name = string(\"y\")];",
         "test.mil line 4: operation 'slice_by_index' (value 'y'): stride must not be zero"},
        // An empty tensor's other sizes may be large: what they multiply into is checked too.
        {"space_to_batch of an empty tensor with a large batch",
         "tensor<int32, [1073741824, 0, 1, 1]> e = const()[name = string(\"e\"), val = tensor<int32, "
         "[1073741824, 0, 1, 1]>([])]; tensor<int32, [?, ?, ?, ?]> y = space_to_batch(block_shape = "
         "tensor<int32, [2]>([1048576, 1048576]), paddings = tensor<int32, [4]>([0, 1048575, 0, 1048575]), x "
         "= e)[name = string(\"y\")];",
         "test.mil line 4: operation 'space_to_batch' (value 'y'): the batch of 1073741824 is too large"},
        {"space_to_depth of an empty tensor with many channels",
         "tensor<int32, [1, 1073741824, 0, 0]> e = const()[name = string(\"e\"), val = tensor<int32, [1, "
         "1073741824, 0, 0]>([])]; tensor<int32, [?, ?, ?, ?]> y = space_to_depth(block_size = "
         "int32(1048576), x = e)[name = string(\"y\")];",
         "test.mil line 4: operation 'space_to_depth' (value 'y'): channels times the block size squared are "
         "too many"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::programError(
                      testing::programText("ios17", {"tensor<int32, [2, 3]> x"}, {c.statement}, {"y"}),
                      {tensorOf(DType::int32, {2, 3}, iota(6))}),
                  c.text);
    }
}

TEST(OpsShape, SpaceToBatchPutsBlockOffsetsBeforeTheBatch) {
    // Output batch index = block offset · N + n, the offset running row-major over the block.
    const auto rearrange = [](const char* name, const std::string& call, Shape in, std::vector<double> x,
                              Shape out, std::vector<double> y) {
        return OpCase{
            name,
            {"tensor<int32, " + testing::dimsText(in) + "> x"},
            {"tensor<int32, " + testing::dimsText(out) + "> y = " + call + "[name = string(\"y\")];"},
            {tensorOf(DType::int32, in, x)},
            {"y"},
            {{DType::int32, out, std::move(y)}},
            0.0};
    };
    const std::string block22 = "block_shape = tensor<int32, [2]>([2, 2]), ";
    const OpCase cases[] = {
        rearrange("space to batch 2x2",
                  "space_to_batch(" + block22 + "paddings = tensor<int32, [2, 2]>([[0, 0], [0, 0]]), x = x)",
                  {1, 1, 2, 4}, iota(8), {4, 1, 1, 2}, {0, 2, 1, 3, 4, 6, 5, 7}),
        rearrange(
            "space to batch pads with zeros",
            "space_to_batch(block_shape = tensor<int32, [2]>([1, 2]), paddings = tensor<int32, [2, 2]>([[0, "
            "0], [1, 1]]), x = x)",
            {1, 1, 1, 2}, {1, 2}, {2, 1, 1, 2}, {0, 2, 1, 0}),
        rearrange(
            "space to batch keeps images apart",
            "space_to_batch(block_shape = tensor<int32, [2]>([1, 2]), paddings = tensor<int32, [2, 2]>([[0, "
            "0], [0, 0]]), x = x)",
            {2, 1, 1, 2}, iota(4), {4, 1, 1, 1}, {0, 2, 1, 3}),
        rearrange("batch to space inverts it",
                  "batch_to_space(" + block22 + "crops = tensor<int32, [2, 2]>([[0, 0], [0, 0]]), x = x)",
                  {4, 1, 1, 2}, {0, 2, 1, 3, 4, 6, 5, 7}, {1, 1, 2, 4}, iota(8)),
        rearrange("batch to space crops",
                  "batch_to_space(" + block22 + "crops = tensor<int32, [2, 2]>([[0, 0], [1, 1]]), x = x)",
                  {4, 1, 1, 2}, {0, 2, 1, 3, 4, 6, 5, 7}, {1, 1, 2, 2}, {1, 2, 5, 6}),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
    EXPECT_EQ(
        testing::programError(
            testing::programText("ios17", {"tensor<int32, [1, 1, 2, 3]> x"},
                                 {"tensor<int32, [?, 1, ?, ?]> y = space_to_batch(" + block22 +
                                  "paddings = tensor<int32, [2, 2]>([[0, 0], [0, 0]]), x = x)[name = "
                                  "string(\"y\")];"},
                                 {"y"}),
            {tensorOf(DType::int32, {1, 1, 2, 3}, iota(6))}),
        "test.mil line 4: operation 'space_to_batch' (value 'y'): padded spatial size is not divisible by "
        "the block size");
}

std::int64_t flatIndex(const Shape& shape, const std::vector<std::int64_t>& idx) {
    std::int64_t i = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) i = i * shape[d] + idx[d];
    return i;
}

TEST(OpsShape, LargeCopiesDoNotDependOnTheThreadCount) {
    // Output element `out` must be element `in` of x, or of z when `fromZ`.
    struct Check {
        std::vector<std::int64_t> out;
        bool fromZ;
        std::vector<std::int64_t> in;
    };
    const struct {
        const char* name;
        DType type;
        Shape in; // of x and z
        std::string call;
        Shape out;
        std::vector<Check> checks;
    } cases[] = {
        {"transpose last two axes",
         DType::fp32,
         {4, 100, 384},
         "transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x)",
         {4, 384, 100},
         {{{1, 5, 7}, false, {1, 7, 5}}, {{3, 383, 99}, false, {3, 99, 383}}}},
        {"transpose heads in fp16",
         DType::fp16,
         {2, 150, 4, 64},
         "transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = x)",
         {2, 4, 150, 64},
         {{{1, 3, 10, 20}, false, {1, 10, 3, 20}}}},
        {"transpose rotating axes",
         DType::fp32,
         {64, 30, 40},
         "transpose(perm = tensor<int32, [3]>([2, 0, 1]), x = x)",
         {40, 64, 30},
         {{{5, 6, 7}, false, {6, 7, 5}}}},
        {"slice_by_index with strides",
         DType::fp32,
         {8, 200, 384},
         "slice_by_index(begin = tensor<int32, [3]>([0, 10, 3]), end = tensor<int32, [3]>([8, 190, 384]), "
         "stride = tensor<int32, [3]>([1, 2, 3]), x = x)",
         {8, 90, 127},
         {{{2, 5, 7}, false, {2, 20, 24}}, {{7, 89, 126}, false, {7, 188, 381}}}},
        {"slice_by_index reversing in fp16",
         DType::fp16,
         {4, 100, 384},
         "slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), begin_mask = tensor<bool, [3]>([false, true, "
         "false]), end = tensor<int32, [3]>([4, 0, 384]), end_mask = tensor<bool, [3]>([false, true, "
         "false]), "
         "stride = tensor<int32, [3]>([1, -1, 1]), x = x)",
         {4, 100, 384},
         {{{1, 2, 3}, false, {1, 97, 3}}, {{3, 99, 383}, false, {3, 0, 383}}}},
        {"slice_by_size in fp16",
         DType::fp16,
         {4, 100, 384},
         "slice_by_size(begin = tensor<int32, [3]>([1, 20, 64]), size = tensor<int32, [3]>([3, -1, 256]), x "
         "= x)",
         {3, 80, 256},
         {{{2, 5, 7}, false, {3, 25, 71}}}},
        {"concat middle axis",
         DType::fp32,
         {4, 100, 384},
         "concat(axis = int32(1), interleave = bool(false), values = (x, z))",
         {4, 200, 384},
         {{{2, 3, 4}, false, {2, 3, 4}}, {{1, 150, 7}, true, {1, 50, 7}}}},
        {"concat last axis in fp16",
         DType::fp16,
         {4, 100, 384},
         "concat(axis = int32(-1), interleave = bool(false), values = (x, z))",
         {4, 100, 768},
         {{{3, 9, 100}, false, {3, 9, 100}}, {{3, 9, 500}, true, {3, 9, 116}}}},
        {"concat first axis",
         DType::fp32,
         {2, 100, 384},
         "concat(axis = int32(0), interleave = bool(false), values = (x, z))",
         {4, 100, 384},
         {{{1, 99, 383}, false, {1, 99, 383}}, {{2, 0, 0}, true, {0, 0, 0}}}},
        {"concat interleaved",
         DType::fp32,
         {4, 100, 384},
         "concat(axis = int32(0), interleave = bool(true), values = (x, z))",
         {8, 100, 384},
         {{{3, 4, 5}, true, {1, 4, 5}}, {{6, 4, 5}, false, {3, 4, 5}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = testing::programText(
            "ios17", {testing::typeText(c.type, c.in) + " x", testing::typeText(c.type, c.in) + " z"},
            {testing::typeText(c.type, c.out) + " y = " + c.call + "[name = string(\"y\")];"}, {"y"});
        const std::int64_t n = elementCount(c.in);
        const Tensor x = tensorOf(c.type, c.in, testing::wave(n));
        const Tensor z = tensorOf(c.type, c.in, testing::wave(n, 1.0));
        const Tensor result = testing::resultForOneAndFourThreads(text, {x, z});
        ASSERT_EQ(result.shape(), c.out);
        const auto size = storageSize(c.type);
        for (const auto& check : c.checks) {
            const Tensor& from = check.fromZ ? z : x;
            EXPECT_EQ(0, std::memcmp(result.bytes() + flatIndex(c.out, check.out) * size,
                                     from.bytes() + flatIndex(c.in, check.in) * size,
                                     static_cast<std::size_t>(size)))
                << shapeText(check.out);
        }
    }
}

TEST(OpsShape, TransposesMoveEveryElement) {
    // Shapes around the copy's blocks, small ones copied on the calling thread, and element sizes
    // of one, two and four bytes.
    const struct {
        DType type;
        Shape in;
        std::vector<std::int64_t> perm;
    } cases[] = {
        {DType::fp16, {1500, 4, 64}, {1, 2, 0}},      {DType::fp32, {3, 70, 130}, {0, 2, 1}},
        {DType::fp16, {130, 3, 70}, {1, 2, 0}},       {DType::int8, {5, 200}, {1, 0}},
        {DType::fp32, {2, 65, 3, 129}, {3, 1, 0, 2}}, {DType::fp16, {64, 64}, {1, 0}},
    };
    for (const auto& c : cases) {
        Shape out;
        std::string perm;
        for (const auto p : c.perm) {
            out.push_back(c.in[static_cast<std::size_t>(p)]);
            perm += (perm.empty() ? "" : ", ") + std::to_string(p);
        }
        SCOPED_TRACE(shapeText(c.in) + " by " + perm);
        const std::string text = testing::programText(
            "ios17", {testing::typeText(c.type, c.in) + " x"},
            {testing::typeText(c.type, out) + " y = transpose(perm = tensor<int32, [" +
             std::to_string(c.perm.size()) + "]>([" + perm + "]), x = x)[name = string(\"y\")];"},
            {"y"});
        const std::int64_t n = elementCount(c.in);
        std::vector<double> values(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<double>(i % 127);
        const Tensor x = tensorOf(c.type, c.in, c.type == DType::int8 ? values : testing::wave(n));
        const Tensor result = testing::resultForOneAndFourThreads(text, {x});
        ASSERT_EQ(result.shape(), out);
        const auto size = storageSize(c.type);
        std::vector<std::int64_t> index(out.size(), 0), from(c.in.size());
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::size_t d = 0; d < out.size(); ++d) from[static_cast<std::size_t>(c.perm[d])] = index[d];
            ASSERT_EQ(0, std::memcmp(result.bytes() + i * size, x.bytes() + flatIndex(c.in, from) * size,
                                     static_cast<std::size_t>(size)))
                << shapeText(index);
            for (std::size_t d = out.size(); d > 0 && ++index[d - 1] == out[d - 1]; --d) index[d - 1] = 0;
        }
    }
}

// An empty value may have any number of rows or parts, or make any number of windows: they are not counted
// through one by one.
TEST(OpsShape, EmptyRowsAndWindowsAreNotCountedThrough) {
    constexpr std::int64_t many = std::int64_t{1} << 20;
    const OpCase cases[] = {
        {"stack",
         {"tensor<fp32, [?, ?, 0]> x"},
         {"tensor<fp32, [?, ?, 2, 0]> y = stack(axis = int32(2), values = (x, x))[name = string(\"y\")];"},
         {Tensor(DType::fp32, {many / 2, many, 0})},
         {"y"},
         {{DType::fp32, {many / 2, many, 2, 0}, {}}}},
        {"sliding_windows",
         {"tensor<fp32, [1, ?, 0]> x"},
         {"tensor<fp32, [1, ?, ?, 0]> y = sliding_windows(axis = int32(1), size = int32(" +
          std::to_string(many) + "), x = x)[name = string(\"y\")];"},
         {Tensor(DType::fp32, {1, 2 * many - 1, 0})},
         {"y"},
         {{DType::fp32, {1, many, many, 0}, {}}}},
        {"split",
         {"tensor<fp32, [?, ?, 2, 0]> x"},
         {"tensor<fp32, [?, ?, 1, 0]> y, tensor<fp32, [?, ?, 1, 0]> z = split(axis = int32(2), num_splits = "
          "int32(2), x = x)[name = string(\"y\")];"},
         {Tensor(DType::fp32, {many / 2, many, 2, 0})},
         {"y", "z"},
         {{DType::fp32, {many / 2, many, 1, 0}, {}}, {DType::fp32, {many / 2, many, 1, 0}, {}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

} // namespace
} // namespace platform::ml
