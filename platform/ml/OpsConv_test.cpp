/*
 * Tests convolution, transposed convolution and pooling by writing small programs as text, pairing
 * them with input tensors and stating the outputs they must give. The two-dimensional convolution
 * cases take their expected values from conv2dRef, a plain nested-loop calculation fed with the
 * same numbers as the program; the others use results worked out by hand. Helpers such as
 * convCase, tc and pc build OpCase values, which testing::expectOpCase then checks. The last two
 * tests turn to extreme sizes: empty tensors with huge dimensions or group counts, and arguments
 * that must be refused with an exact error message.
 */
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/OpCase.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

// Gives repeatable data without a random source. Since 7 and 11 share no factor, the values run
// through all eleven integers from -5 to 5 before repeating: -5, 2, -2, 5, 1 and so on. Neighbours
// differ, so a kernel that reads the wrong cell is likely to change the sum.
std::vector<double> seq(std::int64_t n, double scale = 1.0) {
    std::vector<double> v;
    for (std::int64_t i = 0; i < n; ++i) v.push_back(static_cast<double>((i * 7) % 11 - 5) * scale);
    return v;
}

// Direct 2-D convolution, [N=1, Cin, H, W] × [Cout, Cin/g, KH, KW].
std::vector<double> conv2dRef(const std::vector<double>& x, const std::vector<double>& w, int cin, int h,
                              int wd, int cout, int kh, int kw, int stride, int dil, int padTop, int padLeft,
                              int oh, int ow, int groups) {
    // Sized for one batch, laid out as [cout, oh, ow]. The caller supplies oh and ow; nothing here
    // derives them from the padding or stride.
    std::vector<double> out(static_cast<std::size_t>(cout * oh * ow), 0.0);
    // Both channel counts must be multiples of groups. With fewer output channels than groups,
    // coutG would be 0 and the division by it below would fail.
    const int cinG = cin / groups, coutG = cout / groups;
    for (int co = 0; co < cout; ++co)
        for (int y = 0; y < oh; ++y)
            for (int z = 0; z < ow; ++z) {
                double s = 0;
                // Output channels are split into consecutive runs, one per group. In the "groups"
                // case, cin 4, cout 2 and groups 2 give cinG 2 and coutG 1, so output channel 1 is
                // in group 1 and reads input channels 2 and 3.
                const int g = co / coutG;
                for (int c = 0; c < cinG; ++c)
                    for (int i = 0; i < kh; ++i)
                        for (int j = 0; j < kw; ++j) {
                            // Maps a kernel tap back to an input cell, which may lie outside the
                            // input. With stride 2 and padTop 1, output row 0 and tap 0 give row
                            // -1, while output row 2 and tap 2 give row 5, just past a height of
                            // 5.
                            const int yy = y * stride + i * dil - padTop, zz = z * stride + j * dil - padLeft;
                            // A tap on padding adds nothing, which equals padding with zeros. It
                            // also covers the end padding, so only the top and left amounts need
                            // passing in.
                            if (yy < 0 || yy >= h || zz < 0 || zz >= wd) continue;
                            // The input channel is offset by the group, but the weight's channel
                            // index c is not, because the weight stores only the cin / groups
                            // channels that its own output channel reads.
                            s += x[static_cast<std::size_t>(((g * cinG + c) * h + yy) * wd + zz)] *
                                 w[static_cast<std::size_t>(((co * cinG + c) * kh + i) * kw + j)];
                        }
                out[static_cast<std::size_t>((co * oh + y) * ow + z)] = s;
            }
    return out;
}

// Writes a shape the way the program text spells it, so {1, 3} becomes "[1, 3]".
std::string dims(std::initializer_list<int> d) {
    std::string s = "[";
    int i = 0;
    // The counter is 0 just for the first size, which is what keeps a separator from being put in
    // front of it.
    for (const int v : d) s += (i++ ? ", " : "") + std::to_string(v);
    return s + "]";
}

// Builds a case with a square k x k kernel and the same stride and dilation on both axes. The
// caller must give padTop, padLeft, oh and ow to agree with padType, since the reference knows
// nothing of padding modes. Text in extra follows the last argument, so it has to begin with a
// comma.
OpCase convCase(const char* name, int cin, int h, int w, int cout, int k, int stride, int dil,
                const std::string& padType, int groups, int padTop, int padLeft, int oh, int ow,
                const std::string& extra = "") {
    const auto x = seq(cin * h * w);
    // Halving keeps the weights exact in binary (-2.5, 1, -1, 2.5, ...), so writing them as fp32
    // loses nothing. The count uses cin / groups, matching the weight shape declared below.
    const auto weight = seq(cout * (cin / groups) * k * k, 0.5);
    // The declared type and the expected tensor use the same oh and ow, so a wrong size in a case
    // shows up as a mismatch with what the operation infers or produces.
    const std::string outType = "tensor<fp32, " + dims({1, cout, oh, ow}) + ">";
    // The weight is written into the program as a constant, while x is passed at run time. Both
    // vectors also go to conv2dRef, so the two calculations start from identical numbers.
    return OpCase{
        name,
        {"tensor<fp32, " + dims({1, cin, h, w}) + "> x"},
        {testing::constantText("w", "fp32", {cout, cin / groups, k, k}, weight),
         outType + " y = conv(dilations = tensor<int32, [2]>([" + std::to_string(dil) + ", " +
             std::to_string(dil) + "]), groups = int32(" + std::to_string(groups) +
             "), pad_type = string(\"" + padType + "\"), strides = tensor<int32, [2]>([" +
             std::to_string(stride) + ", " + std::to_string(stride) + "]), weight = w, x = x" + extra +
             ")[name = string(\"y\")];"},
        {tensorOf(DType::fp32, {1, cin, h, w}, x)},
        {"y"},
        {{DType::fp32,
          {1, cout, oh, ow},
          conv2dRef(x, weight, cin, h, w, cout, k, k, stride, dil, padTop, padLeft, oh, ow, groups)}},
        1e-4};
}

// The four numbers ending most cases are padTop, padLeft, oh and ow. For "dilation 2", a kernel of
// 2 spans 3 cells, so an input of 6 gives 6 - 3 + 1 = 4. For "custom pads", pad lists top, bottom,
// left, right: the height is 3 + 2 + 1 - 3 + 1 = 4 and the width 3 + 1 + 1 - 3 + 1 = 3.
TEST(OpsConv, ConvolutionMatchesADirectReference) {
    testing::forEachFloat32ProductKernel([&] {
        // The 1x1 cases vary stride, padding and groups one at a time, because each of these
        // changes which input cells line up with the output even though the kernel covers a single
        // cell.
        const OpCase cases[] = {
            convCase("valid", 2, 5, 5, 3, 3, 1, 1, "valid", 1, 0, 0, 3, 3),
            convCase("stride 2", 2, 5, 5, 3, 3, 2, 1, "valid", 1, 0, 0, 2, 2),
            convCase("dilation 2", 1, 6, 6, 2, 2, 1, 2, "valid", 1, 0, 0, 4, 4),
            // same, stride 1, kernel 2: total pad 1, extra at the end.
            convCase("same with an even kernel pads the end", 1, 4, 4, 1, 2, 1, 1, "same", 1, 0, 0, 4, 4),
            convCase("same_lower pads the start", 1, 4, 4, 1, 2, 1, 1, "same_lower", 1, 1, 1, 4, 4),
            // same, stride 2, kernel 3 on 5: out 3, total pad 2 → 1/1.
            convCase("same with stride", 1, 5, 5, 1, 3, 2, 1, "same", 1, 1, 1, 3, 3),
            convCase("custom pads", 1, 3, 3, 1, 3, 1, 1, "custom", 1, 2, 1, 4, 3,
                     ", pad = tensor<int32, [4]>([2, 1, 1, 1])"),
            convCase("groups", 4, 4, 4, 2, 3, 1, 1, "valid", 2, 0, 0, 2, 2),
            convCase("depthwise", 3, 4, 4, 3, 3, 1, 1, "valid", 3, 0, 0, 2, 2),
            convCase("1x1 reads the input as it lies", 3, 4, 4, 2, 1, 1, 1, "valid", 1, 0, 0, 4, 4),
            convCase("1x1 with stride", 3, 4, 4, 2, 1, 2, 1, "valid", 1, 0, 0, 2, 2),
            convCase("1x1 with padding", 2, 2, 2, 2, 1, 1, 1, "custom", 1, 1, 1, 4, 4,
                     ", pad = tensor<int32, [4]>([1, 1, 1, 1])"),
            convCase("1x1 grouped", 4, 3, 3, 4, 1, 1, 1, "valid", 2, 0, 0, 3, 3),
        };
        for (const auto& c : cases) testing::expectOpCase(c);
    });
}

// Leaves out strides and dilations, so the defaults of 1 are covered too. In the grouped case, the
// first channel is 1, 2, 3 times 2 plus 10, and the second is 4, 5, 6 times 3 plus 20.
TEST(OpsConv, OneDimensionalConvolutionWithBias) {
    testing::forEachFloat32ProductKernel([&] {
        // x [1, 1, 5] = 1..5, kernel [1, 1, 3] = [1, 0, -1], bias 10: y[i] = x[i] - x[i+2] + 10.
        testing::expectOpCase(
            {"conv1d",
             {"tensor<fp32, [1, 1, 5]> x"},
             {testing::constantText("w", "fp32", {1, 1, 3}, {1, 0, -1}),
              testing::constantText("b", "fp32", {1}, {10}),
              "tensor<fp32, [1, 1, 3]> y = conv(bias = b, pad_type = string(\"valid\"), weight "
              "= w, x = x)[name = string(\"y\")];"},
             {tensorOf(DType::fp32, {1, 1, 5}, {1, 2, 3, 4, 5})},
             {"y"},
             {{DType::fp32, {1, 1, 3}, {8, 8, 8}}}});
        // Each group's output channels take their own bias values.
        testing::expectOpCase({"grouped 1x1 with bias",
                               {"tensor<fp32, [1, 2, 3]> x"},
                               {testing::constantText("w", "fp32", {2, 1, 1}, {2, 3}),
                                testing::constantText("b", "fp32", {2}, {10, 20}),
                                "tensor<fp32, [1, 2, 3]> y = conv(bias = b, groups = int32(2), pad_type = "
                                "string(\"valid\"), weight = w, x = x)[name = string(\"y\")];"},
                               {tensorOf(DType::fp32, {1, 2, 3}, {1, 2, 3, 4, 5, 6})},
                               {"y"},
                               {{DType::fp32, {1, 2, 3}, {12, 14, 16, 32, 35, 38}}}});
    });
}

// Each input value spreads a scaled copy of the kernel over the output, and padding removes cells
// from the ends of that full result. Its length here is (3 - 1) * 2 + 2 = 6, and a pad of [1, 2]
// drops one cell in front and two behind, leaving 10, 2, 20.
TEST(OpsConv, TransposedConvolutionScattersAndCrops) {
    testing::forEachFloat32ProductKernel([&] {
        // x [1, 1, 3] = [1, 2, 3], weight [1, 1, 2] = [1, 10], stride 2: full = [1, 10, 2, 20, 3, 30].
        const std::vector<std::string> params{"tensor<fp32, [1, 1, 3]> x"};
        // Weights of 1 and 10 keep the two taps apart in the decimal digits: where copies overlap,
        // 12 is plainly 10 from the first input plus 2 from the second.
        const auto w = testing::constantText("w", "fp32", {1, 1, 2}, {1, 10});
        const auto x = tensorOf(DType::fp32, {1, 1, 3}, {1, 2, 3});
        // Fixes the stride at 2 and lets args add the padding, again with a leading comma. The
        // overlap case needs stride 1, so it is spelled out in full instead.
        auto tc = [&](const char* name, const std::string& args, int size, std::vector<double> out) {
            return OpCase{
                name,
                params,
                {w, "tensor<fp32, [1, 1, " + std::to_string(size) +
                        "]> y = conv_transpose(strides = tensor<int32, [1]>([2]), weight = w, x = x" + args +
                        ")[name = string(\"y\")];"},
                {x},
                {"y"},
                {{DType::fp32, {1, 1, size}, std::move(out)}},
                1e-5};
        };
        // Overlapping taps: stride 1, kernel 2 → [1, 12, 23, 30].
        const OpCase cases[] = {
            tc("valid", ", pad_type = string(\"valid\")", 6, {1, 10, 2, 20, 3, 30}),
            tc("custom crop", ", pad = tensor<int32, [2]>([1, 2]), pad_type = string(\"custom\")", 3,
               {10, 2, 20}),
            tc("same keeps input times stride", ", pad_type = string(\"same\")", 6, {1, 10, 2, 20, 3, 30}),
            {"overlap",
             params,
             {w, "tensor<fp32, [1, 1, 4]> y = conv_transpose(weight = w, x = x)[name = string(\"y\")];"},
             {x},
             {"y"},
             {{DType::fp32, {1, 1, 4}, {1, 12, 23, 30}}},
             1e-5},
        };
        for (const auto& c : cases) testing::expectOpCase(c);
    });
}

// With 0 to 15 in rows of four, the first 2x2 window holds 0, 1, 4 and 5: the maximum is 5, the
// average 10 / 4 = 2.5, and the l2 result the square root of the summed squares, with no division
// by the window size.
TEST(OpsConv, PoolingWindows) {
    // x [1, 1, 4, 4] = 0..15
    std::vector<double> x;
    for (int i = 0; i < 16; ++i) x.push_back(i);
    const std::vector<std::string> params{"tensor<fp32, [1, 1, 4, 4]> x"};
    // Takes the whole call as text and adds the result type and name around it. The shape serves
    // both the declared type and the expected tensor.
    auto pc = [&](const char* name, const std::string& call, std::vector<int> shape,
                  std::vector<double> out) {
        // Copies the int sizes into the Shape type that dimsText and the expected output take.
        Shape s(shape.begin(), shape.end());
        return OpCase{name,
                      params,
                      {"tensor<fp32, " + testing::dimsText(s) + "> y = " + call + "[name = string(\"y\")];"},
                      {tensorOf(DType::fp32, {1, 1, 4, 4}, x)},
                      {"y"},
                      {{DType::fp32, s, std::move(out)}},
                      1e-5};
    };
    const std::string k2s2 =
        "kernel_sizes = tensor<int32, [2]>([2, 2]), strides = tensor<int32, [2]>([2, 2])";
    // The two "same" averages share their sums and differ in the divisor: a corner window sums to
    // 10, divided by 9 with padding counted and by 4 without. In ceil mode, (4 - 3) / 2 rounds up
    // to 1, giving two windows per axis; the second hangs over the edge and takes its maximum from
    // the cells that exist, hence 11, 14 and 15.
    const OpCase cases[] = {
        pc("max 2x2 stride 2", "max_pool(" + k2s2 + ", pad_type = string(\"valid\"), x = x)", {1, 1, 2, 2},
           {5, 7, 13, 15}),
        pc("avg 2x2 stride 2", "avg_pool(" + k2s2 + ", pad_type = string(\"valid\"), x = x)", {1, 1, 2, 2},
           {2.5, 4.5, 10.5, 12.5}),
        pc("l2 2x2 stride 2", "l2_pool(" + k2s2 + ", pad_type = string(\"valid\"), x = x)", {1, 1, 2, 2},
           {std::sqrt(0 + 1 + 16 + 25.0), std::sqrt(4 + 9 + 36 + 49.0), std::sqrt(64 + 81 + 144 + 169.0),
            std::sqrt(100 + 121 + 196 + 225.0)}),
        // 3x3 stride 1 same: corner window has 4 real cells of 9.
        pc("avg same counts padding",
           "avg_pool(kernel_sizes = tensor<int32, [2]>([3, 3]), pad_type = string(\"same\"), x = x)",
           {1, 1, 4, 4},
           {10 / 9.0, 18 / 9.0, 24 / 9.0, 18 / 9.0, 27 / 9.0, 45 / 9.0, 54 / 9.0, 39 / 9.0, 51 / 9.0,
            81 / 9.0, 90 / 9.0, 63 / 9.0, 42 / 9.0, 66 / 9.0, 72 / 9.0, 50 / 9.0}),
        pc("avg same excludes padding",
           "avg_pool(exclude_padding_from_average = bool(true), kernel_sizes = tensor<int32, [2]>([3, 3]), "
           "pad_type = string(\"same\"), x = x)",
           {1, 1, 4, 4},
           {10 / 4.0, 18 / 6.0, 24 / 6.0, 18 / 4.0, 27 / 6.0, 45 / 9.0, 54 / 9.0, 39 / 6.0, 51 / 6.0,
            81 / 9.0, 90 / 9.0, 63 / 6.0, 42 / 4.0, 66 / 6.0, 72 / 6.0, 50 / 4.0}),
        pc("max ceil mode",
           "max_pool(ceil_mode = bool(true), kernel_sizes = tensor<int32, [2]>([3, 3]), pad_type = "
           "string(\"valid\"), strides = tensor<int32, [2]>([2, 2]), x = x)",
           {1, 1, 2, 2}, {10, 11, 14, 15}),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// An empty result is made at once: a group count that divides no channels, or a batch of empty
// planes, is not counted through one by one.
TEST(OpsConv, EmptyResultsAreMadeWithoutCountingThroughGroupsOrPlanes) {
    // The number 4611686018427387904 is 2^62, far too many groups to loop over. In the third case
    // the output length is 2^40 - 2^31 + 1 = 1097364144129, which fits, while input length times
    // kernel length would be 2^71, which does not fit in 64 bits. In the pooling case the one
    // possible window would start in the end padding, so the expected length is 0.
    const OpCase cases[] = {
        {"conv of no channels in 2^62 groups",
         {"tensor<fp32, [1, 0, 4]> x"},
         {"tensor<fp32, [0, 0, 1]> w = const()[name = string(\"w\"), val = tensor<fp32, [0, 0, 1]>([])];",
          "tensor<fp32, [1, 0, 4]> y = conv(groups = int64(4611686018427387904), pad_type = "
          "string(\"valid\"), "
          "weight = w, x = x)[name = string(\"y\")];"},
         {Tensor(DType::fp32, {1, 0, 4})},
         {"y"},
         {{DType::fp32, {1, 0, 4}, {}}}},
        {"conv_transpose of no channels in 2^62 groups",
         {"tensor<fp32, [1, 0, 4]> x"},
         {"tensor<fp32, [0, 0, 1]> w = const()[name = string(\"w\"), val = tensor<fp32, [0, 0, 1]>([])];",
          "tensor<fp32, [1, 0, 4]> y = conv_transpose(groups = int64(4611686018427387904), pad_type = "
          "string(\"valid\"), weight = w, x = x)[name = string(\"y\")];"},
         {Tensor(DType::fp32, {1, 0, 4})},
         {"y"},
         {{DType::fp32, {1, 0, 4}, {}}}},
        {"conv of empty operands whose unfolded input would overflow",
         {"tensor<fp32, [0, 1, ?]> x"},
         {"tensor<fp32, [0, 1, 2147483648]> w = const()[name = string(\"w\"), val = tensor<fp32, [0, 1, "
          "2147483648]>([])];",
          "tensor<fp32, [0, 0, ?]> y = conv(pad_type = string(\"valid\"), weight = w, x = x)[name = "
          "string(\"y\")];"},
         {Tensor(DType::fp32, {0, 1, std::int64_t{1} << 40})},
         {"y"},
         {{DType::fp32, {0, 0, 1097364144129}, {}}}},
        {"max_pool of 2^40 planes to nothing",
         {"tensor<fp32, [1048576, 1048576, 0]> x"},
         {"tensor<fp32, [1048576, 1048576, 0]> y = max_pool(ceil_mode = bool(true), kernel_sizes = "
          "tensor<int32, [1]>([1]), pad = tensor<int32, [2]>([0, 1]), pad_type = string(\"custom\"), strides "
          "= tensor<int32, [1]>([1]), x = x)[name = string(\"y\")];"},
         {Tensor(DType::fp32, {1048576, 1048576, 0})},
         {"y"},
         {{DType::fp32, {1048576, 1048576, 0}, {}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
    // A group count that would multiply the channels past any tensor's size is refused.
    const std::string transpose = testing::programText(
        "ios17", {"tensor<fp32, [1, 0, 4]> x"},
        {"tensor<fp32, [0, 4, 1]> w = const()[name = string(\"w\"), val = tensor<fp32, [0, 4, 1]>([])];",
         "tensor<fp32, [1, ?, 4]> y = conv_transpose(groups = int64(4611686018427387904), pad_type = "
         "string(\"valid\"), weight = w, x = x)[name = string(\"y\")];"},
        {"y"});
    EXPECT_EQ(testing::programError(transpose, {Tensor(DType::fp32, {1, 0, 4})}),
              "test.mil line 5: operation 'conv_transpose' (value 'y'): 4611686018427387904 groups of 4 "
              "channels are too many");
    // So are the products of an empty input with a wide kernel, though the result is small.
    const std::string wide = testing::programText(
        "ios17", {"tensor<fp32, [1, 0, ?]> x"},
        {"tensor<fp32, [0, 1, 1073741824]> w = const()[name = string(\"w\"), val = tensor<fp32, [0, 1, "
         "1073741824]>([])];",
         "tensor<fp32, [1, 1, 1]> y = conv_transpose(output_shape = tensor<int32, [1]>([1]), pad_type = "
         "string(\"valid\"), weight = w, x = x)[name = string(\"y\")];"},
        {"y"});
    // The sizes multiply to 2^30 * 2^40 = 2^70. The requested output has a single element, so
    // checking the output size alone would not catch this.
    EXPECT_EQ(testing::programError(wide, {Tensor(DType::fp32, {1, 0, std::int64_t{1} << 40})}),
              "test.mil line 5: operation 'conv_transpose' (value 'y'): the products of 1073741824 x "
              "1099511627776 values are too large");
}

// Its padding is subtracted from the full size: a crafted one is refused before it overflows that.
TEST(OpsConv, TransposedConvolutionRefusesPaddingOutOfRange) {
    // Subtracting a padding of -9223372036854775807 means adding it to the full size of 4, which
    // passes the largest signed 64-bit value. The constant 0x1p+0 is 1 in hexadecimal floating
    // point.
    const std::string text = testing::programText(
        "ios17", {"tensor<fp32, [1, 1, 4]> x"},
        {"tensor<fp32, [1, 1, 1]> w = const()[name = string(\"w\"), val = tensor<fp32, [1, 1, "
         "1]>([0x1p+0])];",
         "tensor<fp32, [1, 1, ?]> y = conv_transpose(pad = tensor<int64, [2]>([0, -9223372036854775807]), "
         "pad_type = string(\"custom\"), weight = w, x = x)[name = string(\"y\")];"},
        {"y"});
    EXPECT_EQ(testing::programError(text, {Tensor(DType::fp32, {1, 1, 4})}),
              "test.mil line 5: operation 'conv_transpose' (value 'y'): padding out of range");
}

} // namespace
} // namespace platform::ml
