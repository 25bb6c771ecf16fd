// Operations on an empty tensor whose other sizes multiply to 2^40 (as much as a program may give
// it besides its zero): counted through one by one, they took minutes.

#include "platform/ml/testing/OpCase.hpp"

#include <string>

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

// 2^40 * 1 * 0 is no element at all, while a loop over the leading sizes alone would turn 2^40
// times. The same shape is written out as numbers in the rearrangements and expected shapes below,
// so a change here has to be made there too.
constexpr const char* kDims = "[1099511627776, 1, 0]";

// An empty literal, tiled to kDims as `name`.
std::string emptyTensor(const std::string& name, const std::string& type) {
    // 4294967296 is 2^32. Tiled 256 (2^8) times along the first axis it gives the 2^40 of kDims,
    // and the sizes 1 and 0 stay as they are.
    const std::string literal = "tensor<" + type + ", [4294967296, 1, 0]>";
    // The literal gets the name with "_l" added because a program may define a value name once: e
    // and ie in one function need e_l and ie_l beside them.
    return literal + " " + name + "_l = const()[name = string(\"" + name + "_l\"), val = " + literal +
           "([])]; tensor<" + type + ", " + kDims + "> " + name +
           " = tile(reps = tensor<int32, [3]>([256, 1, " + "1]), x = " + name + "_l)[name = string(\"" +
           name + "\")];";
}

// `call` gives y of `type` and `dims` (kDims where empty) from the empty fp32 e and int32 ie, or
// from their rearrangements e4 and c4 (rank 4) and ev and iv (rank 2).
OpCase emptyCase(const char* name, const std::string& call, const std::string& type = "fp32",
                 const std::string& dims = kDims, Shape shape = {1099511627776, 1, 0}) {
    // All the rearrangements are declared whether or not the call reads them: e is [2^40, 1, 0],
    // e4 adds a last 1, c4 swaps the middle axes to [2^40, 0, 1, 1], and ev and iv drop the 1 to
    // leave [2^40, 0]. No statement reads the function's input x; the x in the calls is a
    // parameter name. `dims` goes into the program text and `shape` into the expected result, so
    // both must state one shape, and a `type` other than fp32 is expected as int32.
    return OpCase{
        name,
        {"tensor<fp32, [1]> x"},
        {emptyTensor("e", "fp32"), emptyTensor("ie", "int32"),
         "tensor<fp32, [1099511627776, 1, 0, 1]> e4 = expand_dims(axes = tensor<int32, [1]>([-1]), x = "
         "e)[name = string(\"e4\")];",
         "tensor<fp32, [1099511627776, 0, 1, 1]> c4 = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), "
         "x = e4)[name = string(\"c4\")];",
         "tensor<fp32, [1099511627776, 0]> ev = squeeze(axes = tensor<int32, [1]>([1]), x = e)[name = "
         "string(\"ev\")];",
         "tensor<int32, [1099511627776, 0]> iv = squeeze(axes = tensor<int32, [1]>([1]), x = ie)[name = "
         "string(\"iv\")];",
         "tensor<" + type + ", " + dims + "> y = " + call + "[name = string(\"y\")];"},
        {tensorOf(DType::fp32, {1}, {0})},
        {"y"},
        {{type == "fp32" ? DType::fp32 : DType::int32, std::move(shape), {}}}};
}

// Each case expects a result with no elements, so what is compared is its type and shape.
TEST(EmptyTensors, AreNotCountedThroughTheirOtherSizes) {
    // One element is enough for alpha, mean and variance because axis 1 of e has size 1.
    const std::string one = "tensor<fp32, [1]>([0x1p+0])";
    // Reducing over axis 0 removes the large size and leaves [1, 0]. For gather_nd, iv is 2^40
    // index vectors of length 0, and each selects the whole x of shape [0], which makes [2^40, 0].
    // topk is written out by hand because it has two results and emptyCase declares y alone.
    const OpCase cases[] = {
        emptyCase("argmax", "reduce_argmax(axis = int32(1), keep_dims = bool(true), x = e)", "int32"),
        emptyCase("argsort", "argsort(axis = int32(1), x = e)", "int32"),
        emptyCase("cumsum", "cumsum(axis = int32(1), x = e)"),
        emptyCase("reduce_sum over the large axis", "reduce_sum(axes = tensor<int32, [1]>([0]), x = e)",
                  "fp32", "[1, 0]", {1, 0}),
        emptyCase("reduce_max over the large axis", "reduce_max(axes = tensor<int32, [1]>([0]), x = e)",
                  "fp32", "[1, 0]", {1, 0}),
        emptyCase("upsample_nearest_neighbor", "upsample_nearest_neighbor(x = e)"),
        emptyCase("upsample_bilinear", "upsample_bilinear(x = e)"),
        emptyCase("softmax", "softmax(axis = int32(-1), x = e)"),
        emptyCase("prelu", "prelu(alpha = " + one + ", x = e)"),
        emptyCase("batch_norm", "batch_norm(mean = " + one + ", variance = " + one + ", x = e)"),
        emptyCase("instance_norm", "instance_norm(x = e)"),
        emptyCase("local_response_norm", "local_response_norm(size = int32(1), x = e)"),
        emptyCase("gather_along_axis", "gather_along_axis(axis = int32(1), indices = ie, x = e)"),
        emptyCase("scatter_along_axis",
                  "scatter_along_axis(axis = int32(1), data = e, indices = ie, updates = e)"),
        emptyCase("one_hot", "one_hot(indices = ie, one_hot_vector_size = int32(1))", "fp32",
                  "[1099511627776, 1, 0, 1]", {1099511627776, 1, 0, 1}),
        emptyCase("depth_to_space", "depth_to_space(block_size = int32(1), x = e4)", "fp32",
                  "[1099511627776, 1, 0, 1]", {1099511627776, 1, 0, 1}),
        emptyCase(
            "space_to_batch",
            "space_to_batch(block_shape = tensor<int32, [2]>([1, 1]), paddings = tensor<int32, [4]>([0, 0, "
            "0, 0]), x = e4)",
            "fp32", "[1099511627776, 1, 0, 1]", {1099511627776, 1, 0, 1}),
        emptyCase(
            "affine",
            "affine(output_height = int32(1), output_width = int32(1), transform_matrix = tensor<fp32, [1, "
            "6]>([0x1p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x1p+0, 0x0p+0]), x = c4)",
            "fp32", "[1099511627776, 0, 1, 1]", {1099511627776, 0, 1, 1}),
        emptyCase(
            "crop_resize of a region in every image",
            "crop_resize(roi = tensor<fp32, [1, 1, 4, 1, 1]>([0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0]), x = c4)",
            "fp32", "[1, 1099511627776, 0, 1, 1]", {1, 1099511627776, 0, 1, 1}),
        emptyCase("gather_nd of index vectors of no element",
                  "gather_nd(indices = iv, x = tensor<fp32, [0]>([]))", "fp32", "[1099511627776, 0]",
                  {1099511627776, 0}),
        emptyCase("scatter_nd of index vectors of no element",
                  "scatter_nd(data = tensor<fp32, [0]>([]), indices = iv, updates = ev)", "fp32", "[0]", {0}),
        {"topk",
         {"tensor<fp32, [1]> x"},
         {emptyTensor("e", "fp32"),
          "tensor<fp32, " + std::string(kDims) + "> y, tensor<int32, " + std::string(kDims) +
              "> i = topk(axis = int32(1), k = int32(1), x = e)[name = string(\"t\")];"},
         {tensorOf(DType::fp32, {1}, {0})},
         {"y", "i"},
         {{DType::fp32, {1099511627776, 1, 0}, {}}, {DType::int32, {1099511627776, 1, 0}, {}}}},
    };
    // No time limit is set here: a kernel that walks the large size shows as a run that does not
    // come to an end in reasonable time.
    for (const auto& c : cases) testing::expectOpCase(c);
}

} // namespace
} // namespace platform::ml
