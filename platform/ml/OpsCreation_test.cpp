/*
 * Tests the operations that create, mask and select tensors by running short programs given as
 * text. The first test compares ordinary results with values worked out by hand. The other two
 * expect an error instead: one for a shape whose sizes overflow although it holds no elements, the
 * other for empty tensors given where a single number is read. Inputs passed at run time stand
 * beside constants written in the program text, so sizes unknown until the run, declared as ?, are
 * covered too.
 */
#include "platform/ml/testing/OpCase.hpp"

#include <memory>

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

// Numbers in the program text are hexadecimal floats, so 0x1.8p+0 is 1.5. In the one_hot case,
// index -1 means the last of four places and sets the final element. The empty range runs from 2
// to 1 in steps of 1 and must give a tensor of length 0, not an error.
TEST(OpsCreation, MakeMaskAndSelect) {
    // The fill_like and shape cases list no input values, since those operations depend on the
    // shape of their input alone. In the select case, b is a single number stretched over the
    // whole result and cond has one entry per row, so the first row comes from a and the second is
    // -1.
    const OpCase cases[] = {
        {"fill from a runtime shape",
         {"tensor<int32, [2]> s"},
         {"tensor<fp32, [?, ?]> y = fill(shape = s, value = fp32(0x1.8p+0))[name = string(\"y\")];"},
         {tensorOf(DType::int32, {2}, {2, 1})},
         {"y"},
         {{DType::fp32, {2, 1}, {1.5, 1.5}}}},
        {"fill_like takes the value's type",
         {"tensor<fp32, [3]> x"},
         {"tensor<int32, [3]> y = fill_like(ref_tensor = x, value = int32(4))[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {3}, {})},
         {"y"},
         {{DType::int32, {3}, {4, 4, 4}}}},
        {"range_1d",
         {"tensor<int32, []> e"},
         {"tensor<int32, [?]> y = range_1d(end = e, start = int32(1), step = int32(3))[name = "
          "string(\"y\")];"},
         {tensorOf(DType::int32, {}, {8})},
         {"y"},
         {{DType::int32, {3}, {1, 4, 7}}}},
        {"empty range",
         {"tensor<fp32, []> e"},
         {"tensor<fp32, [?]> y = range_1d(end = e, start = fp32(0x1p+1), step = fp32(0x1p+0))[name = "
          "string(\"y\")];"},
         {tensorOf(DType::fp32, {}, {1})},
         {"y"},
         {{DType::fp32, {0}, {}}}},
        {"band_part lower triangle",
         {"tensor<fp32, [3, 3]> x"},
         {"tensor<fp32, [3, 3]> y = band_part(lower = int32(-1), upper = int32(0), x = x)[name = "
          "string(\"y\")];"},
         {tensorOf(DType::fp32, {3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
         {"y"},
         {{DType::fp32, {3, 3}, {1, 0, 0, 4, 5, 0, 7, 8, 9}}}},
        {"one_hot",
         {"tensor<int32, [3]> i"},
         {"tensor<fp32, [3, 4]> y = one_hot(axis = int32(-1), indices = i, off_value = fp32(0x0p+0), "
          "on_value = fp32(0x1p+0), one_hot_vector_size = int32(4))[name = string(\"y\")];"},
         {tensorOf(DType::int32, {3}, {0, 3, -1})},
         {"y"},
         {{DType::fp32, {3, 4}, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}}}},
        {"shape",
         {"tensor<fp32, [2, 5, 1]> x"},
         {"tensor<int32, [3]> y = shape(x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 5, 1}, {})},
         {"y"},
         {{DType::int32, {3}, {2, 5, 1}}}},
        {"select broadcasts",
         {"tensor<bool, [2, 1]> c", "tensor<fp32, [2, 2]> a"},
         {"tensor<fp32, [2, 2]> y = select(a = a, b = fp32(-0x1p+0), cond = c)[name = string(\"y\")];"},
         {tensorOf(DType::boolean, {2, 1}, {1, 0}), tensorOf(DType::fp32, {2, 2}, {1, 2, 3, 4})},
         {"y"},
         {{DType::fp32, {2, 2}, {1, 2, -1, -1}}}},
        {"non_zero",
         {"tensor<fp32, [2, 2]> x"},
         {"tensor<int32, [?, 2]> y = non_zero(x = x)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {2, 2}, {0, 3, 5, 0})},
         {"y"},
         {{DType::int32, {2, 2}, {0, 1, 1, 0}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// An empty shape's other dimensions still multiply into strides and offsets: a caller's shape
// whose non-zero sizes overflow is refused, not run on.
TEST(OpsCreation, FillRefusesAnEmptyShapeWhoseOtherSizesOverflow) {
    // The transpose reads what fill makes, so if fill accepted the shape, the program would go on
    // to work out strides from those sizes.
    const std::string text = testing::programText(
        "ios17", {"tensor<int32, [4]> s"},
        {"tensor<fp32, [?, ?, ?, ?]> f = fill(shape = s, value = fp32(0x1p+0))[name = string(\"f\")];",
         "tensor<fp32, [?, ?, ?, ?]> y = transpose(perm = tensor<int32, [4]>([3, 2, 1, 0]), x = f)[name = "
         "string(\"y\")];"},
        {"y"});
    // The leading 0 makes the element count 0, which hides the size of the rest: 2147483647 cubed
    // is about 2^93, well beyond 64 bits.
    const std::string error =
        testing::programError(text, {tensorOf(DType::int32, {4}, {0, 2147483647, 2147483647, 2147483647})});
    // Looks for the part of the message that names fill and the shape, so the test does not depend
    // on the text before it. The full message is printed if the search fails.
    EXPECT_NE(error.find("operation 'fill' (value 'f'): shape [0, 2147483647, 2147483647, 2147483647] is too "
                         "large"),
              std::string::npos)
        << error;
}

// A value read as one number must hold one: an empty array a caller passes may lie over no memory
// at all, as arrays of nothing over the caller's own memory do.
TEST(OpsCreation, RefusesEmptyTensorsForSingleValues) {
    // Has a length of 0 and a null data pointer, so reading element 0 would go through a null
    // pointer. The shared pointer to an int merely fills the owner's place.
    const Tensor nothing(DType::int32, {0}, std::make_shared<int>(0), nullptr);
    // The range_1d and fill_like programs read the empty input e, whereas the fill and one_hot
    // programs get their empty tensor from a constant. In the fill_like case the output is empty
    // too, yet the value must still be refused, because it is read before any element is written.
    const struct {
        const char* name;
        std::string statement;
        std::string error;
    } cases[] = {
        {"range_1d end",
         "tensor<int32, [?]> y = range_1d(end = e, start = int32(0), step = int32(1))[name = string(\"y\")];",
         "operation 'range_1d' (value 'y'): start, end and step must each hold a value"},
        {"fill value",
         "tensor<int32, [2]> y = fill(shape = tensor<int32, [1]>([2]), value = tensor<int32, [0]>([]))[name "
         "= "
         "string(\"y\")];",
         "operation 'fill' (value 'y'): value must hold a value"},
        {"fill_like value",
         "tensor<int32, [0]> y = fill_like(ref_tensor = e, value = tensor<int32, [0]>([]))[name = "
         "string(\"y\")];",
         "operation 'fill_like' (value 'y'): value must hold a value"},
        {"one_hot on_value",
         "tensor<int32, [1, 2]> y = one_hot(indices = tensor<int32, [1]>([0]), on_value = tensor<int32, "
         "[0]>([]), one_hot_vector_size = int32(2))[name = string(\"y\")];",
         "operation 'one_hot' (value 'y'): on_value and off_value must each hold a value"},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, as the cases share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            testing::programError(
                testing::programText("ios17", {"tensor<int32, [?]> e"}, {c.statement}, {"y"}), {nothing}),
            "test.mil line 4: " + c.error);
    }
}

} // namespace
} // namespace platform::ml
