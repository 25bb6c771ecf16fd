/*
 * Runs the gather and scatter operations through small program texts and compares either the
 * resulting tensor or the full error message. Most result cases are built by withX around one 2 by
 * 3 integer input, so expected values can be traced by hand. The last test uses inputs with huge
 * leading dimensions and no elements to show that the kernels finish without stepping through
 * them.
 */
#include "platform/ml/testing/OpCase.hpp"

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

// x = [[0, 1, 2], [10, 11, 12]] as int32.
const std::vector<double> kX{0, 1, 2, 10, 11, 12};

// The statements must assign their result to y, the one output compared. The shape and values
// passed in describe that output, with values in row-major order.
OpCase withX(const char* name, std::vector<std::string> statements, Shape shape, std::vector<double> out) {
    return OpCase{name,
                  {"tensor<int32, [2, 3]> x"},
                  std::move(statements),
                  {tensorOf(DType::int32, {2, 3}, kX)},
                  {"y"},
                  {{DType::int32, std::move(shape), std::move(out)}}};
}

TEST(OpsGather, GatherFamilyWrapsNegativeIndices) {
    // In the first case -2 wraps to row 0, so the rows come out swapped. With batch_dims of 1,
    // each row has its own index: row 0 takes column 2 (value 2) and row 1 takes column 0 (value
    // 10). For gather_nd, [0, -1] becomes [0, 2] and reads 2, while the one-entry vector [1]
    // returns the whole second row.
    const OpCase cases[] = {
        withX("gather rows",
              {"tensor<int32, [2, 3]> y = gather(axis = int32(0), indices = tensor<int32, [2]>([1, -2]), x = "
               "x)[name = string(\"y\")];"},
              {2, 3}, {10, 11, 12, 0, 1, 2}),
        withX("gather columns with 2-D indices",
              {"tensor<int32, [2, 2, 2]> y = gather(axis = int32(1), indices = tensor<int32, [2, 2]>([[2, "
               "0], [1, -1]]), x = x)[name = string(\"y\")];"},
              {2, 2, 2}, {2, 0, 1, 2, 12, 10, 11, 12}),
        withX("gather with batch_dims",
              {"tensor<int32, [2, 1]> y = gather(axis = int32(1), batch_dims = int32(1), indices = "
               "tensor<int32, [2, 1]>([[2], [0]]), x = x)[name = string(\"y\")];"},
              {2, 1}, {2, 10}),
        withX("gather_along_axis",
              {"tensor<int32, [2, 2]> y = gather_along_axis(axis = int32(1), indices = tensor<int32, [2, "
               "2]>([[2, 2], [0, 1]]), x = x)[name = string(\"y\")];"},
              {2, 2}, {2, 2, 10, 11}),
        withX("gather_nd full index",
              {"tensor<int32, [2]> y = gather_nd(indices = tensor<int32, [2, 2]>([[1, 2], [0, -1]]), x = "
               "x)[name = string(\"y\")];"},
              {2}, {12, 2}),
        withX("gather_nd slices",
              {"tensor<int32, [1, 3]> y = gather_nd(indices = tensor<int32, [1, 1]>([[1]]), x = x)[name = "
               "string(\"y\")];"},
              {1, 3}, {10, 11, 12}),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsGather, ScatterModesApplyInIndexOrder) {
    // Repeated indices show the order. In the add case both updates land in column 0, giving 0 + 5
    // + 6 = 11 and 10 + 7 + 8 = 25; in the update case row 1 receives the ones and then the twos.
    // The max case raises 1 to 9 but keeps 12 over 3, and the mul case changes just row 1, to 10 *
    // 2, 11 * 3 and 12 * 4.
    const OpCase cases[] = {
        withX("scatter add",
              {"tensor<int32, [2, 3]> y = scatter(axis = int32(1), indices = tensor<int32, [2]>([0, 0]), "
               "mode = string(\"add\"), updates = tensor<int32, [2, 2]>([[5, 6], [7, 8]]), data = x)[name = "
               "string(\"y\")];"},
              {2, 3}, {11, 1, 2, 25, 11, 12}),
        withX("scatter update keeps the last",
              {"tensor<int32, [2, 3]> y = scatter(axis = int32(0), indices = tensor<int32, [2]>([1, 1]), "
               "mode = string(\"update\"), updates = tensor<int32, [2, 3]>([[1, 1, 1], [2, 2, 2]]), data = "
               "x)[name = string(\"y\")];"},
              {2, 3}, {0, 1, 2, 2, 2, 2}),
        withX("scatter_along_axis max",
              {"tensor<int32, [2, 3]> y = scatter_along_axis(axis = int32(1), indices = tensor<int32, [2, "
               "1]>([[1], [2]]), mode = string(\"max\"), updates = tensor<int32, [2, 1]>([[9], [3]]), data = "
               "x)[name = string(\"y\")];"},
              {2, 3}, {0, 9, 2, 10, 11, 12}),
        withX("scatter_nd mul",
              {"tensor<int32, [2, 3]> y = scatter_nd(indices = tensor<int32, [1, 1]>([[1]]), mode = "
               "string(\"mul\"), updates = tensor<int32, [1, 3]>([[2, 3, 4]]), data = x)[name = "
               "string(\"y\")];"},
              {2, 3}, {0, 1, 2, 20, 33, 48}),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsGather, RefusesIndicesOutOfRange) {
    // Each index is tested against the size of its own dimension: 2 and -3 against the two rows, 3
    // and 7 against the three columns. The -3 case shows that wrapping happens once, since -3 + 2
    // is still negative, and that the message keeps the index as written.
    const struct {
        const char* name;
        std::string statement;
        std::string text;
    } cases[] = {
        {"gather",
         "tensor<int32, [1, 3]> y = gather(axis = int32(0), indices = tensor<int32, [1]>([2]), x = x)[name = "
         "string(\"y\")];",
         "test.mil line 4: operation 'gather' (value 'y'): index 2 is out of range for size 2"},
        {"gather negative",
         "tensor<int32, [1, 3]> y = gather(axis = int32(0), indices = tensor<int32, [1]>([-3]), x = x)[name "
         "= string(\"y\")];",
         "test.mil line 4: operation 'gather' (value 'y'): index -3 is out of range for size 2"},
        {"scatter",
         "tensor<int32, [2, 3]> y = scatter(axis = int32(1), indices = tensor<int32, [1]>([3]), updates = "
         "tensor<int32, [2, 1]>([[1], [1]]), data = x)[name = string(\"y\")];",
         "test.mil line 4: operation 'scatter' (value 'y'): index 3 is out of range for size 3"},
        {"gather_nd",
         "tensor<int32, [1]> y = gather_nd(indices = tensor<int32, [1, 2]>([[0, 7]]), x = x)[name = "
         "string(\"y\")];",
         "test.mil line 4: operation 'gather_nd' (value 'y'): index 7 is out of range for size 3"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure report, as all cases share one assertion. EXPECT_EQ lets the
        // remaining cases run after a mismatch.
        SCOPED_TRACE(c.name);
        // The whole message is compared, including the line, operation and value name, so
        // rewording it in the kernels or their context breaks these cases.
        EXPECT_EQ(testing::programError(
                      testing::programText("ios17", {"tensor<int32, [2, 3]> x"}, {c.statement}, {"y"}),
                      {tensorOf(DType::int32, {2, 3}, kX)}),
                  c.text);
    }
}

// An empty x may have any number of slices before the axis: they are not counted through one by
// one, and the indices are still checked.
TEST(OpsGather, SlicesOfNothingAreNotCountedThrough) {
    // The two leading dimensions multiply to 2^19 * 2^20 = 2^39 slices before the axis, far too
    // many to loop over in a test. The 64-bit type is needed to hold such products.
    constexpr std::int64_t many = std::int64_t{1} << 20;
    // The final 0 leaves the tensor without elements, while the axis used below, dimension 2,
    // keeps size 2 so that indices can still be valid or invalid.
    const Tensor empty(DType::fp32, {many / 2, many, 2, 0});
    const std::string x = "tensor<fp32, [?, ?, 2, 0]> x";
    // Both cases use valid indices (-2 wraps to 0) and expect an empty value list, so what they
    // verify is the output's type and shape and that the run ends.
    const OpCase cases[] = {
        {"gather",
         {x},
         {"tensor<fp32, [?, ?, 2, 0]> y = gather(axis = int32(2), indices = tensor<int32, [2]>([1, -2]), "
          "x = x)[name = string(\"y\")];"},
         {empty},
         {"y"},
         {{DType::fp32, {many / 2, many, 2, 0}, {}}}},
        {"scatter",
         {x, "tensor<fp32, [?, ?, 2, 0]> u"},
         {"tensor<fp32, [?, ?, 2, 0]> y = scatter(axis = int32(2), data = x, indices = tensor<int32, "
          "[2]>([1, "
          "0]), mode = string(\"update\"), updates = u)[name = string(\"y\")];"},
         {empty, empty},
         {"y"},
         {{DType::fp32, {many / 2, many, 2, 0}, {}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
    // Index 2 does not fit the axis of size 2 and must be reported although there is nothing to
    // copy. This guards the check inside gather's shortcut for empty slices.
    EXPECT_EQ(testing::programError(
                  testing::programText("ios17", {x},
                                       {"tensor<fp32, [?, ?, 1, 0]> y = gather(axis = int32(2), indices = "
                                        "tensor<int32, [1]>([2]), x = x)[name = string(\"y\")];"},
                                       {"y"}),
                  {empty}),
              "test.mil line 4: operation 'gather' (value 'y'): index 2 is out of range for size 2");
}

} // namespace
} // namespace platform::ml
