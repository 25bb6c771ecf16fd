/*
 * Checks image sampling by writing small one-operation programs as text, running them on a known
 * picture and comparing the result with values worked out by formula. The picture is a linear
 * ramp, so the expected value at a fractional position comes from the same formula as at a pixel.
 * The first two tests build tables of cases through a helper and hand each to the shared case
 * runner. The last test feeds bad arguments and compares the error text.
 */
#include "platform/ml/testing/OpCase.hpp"

#include <functional>

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

using Values = std::vector<double>;

// Two 4 x 4 images of one channel: image b holds 100·b + 4y + x, which bilinear sampling
// reproduces exactly inside the image.
Values ramp() {
    // Values go in row by row, so i = 4y + x: pixel (3, 2) of image 1 holds 100 + 11 = 111. The
    // step of 100 between images makes a read from the wrong image show up.
    Values v;
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 16; ++i) v.push_back(100 * b + i);
    return v;
}

// The ramp's formula at a position that may be fractional: at(1, 1.5, 2.25) = 100 + 9 + 1.5 =
// 110.5. It holds only within 0..3 on both axes; expectations for points outside must first apply
// the padding by hand.
double at(int b, double x, double y) {
    return 100 * b + 4 * y + x;
}

// resample of both images at the same points (x, y); `expected(b)` gives image b's values.
OpCase resampleCase(const char* name, const std::string& options,
                    const std::vector<std::pair<double, double>>& points,
                    const std::function<Values(int)>& expected) {
    const auto n = static_cast<std::int64_t>(points.size());
    Values grid, values;
    for (int b = 0; b < 2; ++b) {
        // The grid needs its own copy of the points for each image, x before y, because resample
        // requires the batch sizes to match.
        for (const auto& [x, y] : points) {
            grid.push_back(x);
            grid.push_back(y);
        }
        const Values v = expected(b);
        values.insert(values.end(), v.begin(), v.end());
    }
    const std::string n1 = std::to_string(n);
    // The n points form a grid of one row, so the output is [2, 1, 1, n] and its values lie image
    // after image, the order in which they were collected above.
    return OpCase{name,
                  {"tensor<fp32, [2, 1, 4, 4]> x", "tensor<fp32, [2, 1, " + n1 + ", 2]> g"},
                  {"tensor<fp32, [2, 1, 1, " + n1 + "]> y = resample(" + options +
                   "coordinates = g, x = x)[name = string(\"y\")];"},
                  {tensorOf(DType::fp32, {2, 1, 4, 4}, ramp()), tensorOf(DType::fp32, {2, 1, n, 2}, grid)},
                  {"y"},
                  {{DType::fp32, {2, 1, 1, n}, values}},
                  1e-5};
}

TEST(OpsImage, ResampleMapsCoordinatesAndPadsOutside) {
    const std::string unnormalized = "coordinates_mode = string(\"unnormalized\"), ";
    const OpCase cases[] = {
        // Neighbours outside the image count as padding_value (7).
        resampleCase("unnormalized bilinear with constant padding",
                     unnormalized + "padding_value = fp32(0x1.cp+2), ",
                     {{1.5, 2.25}, {-0.5, 0}, {-1, 0}, {3, 3.5}},
                     [](int b) {
                         // At x = -0.5 the neighbours are columns -1 and 0 with weight 0.5 each;
                         // at x = -1 all the weight falls on the padding.
                         return Values{at(b, 1.5, 2.25), (7 + at(b, 0, 0)) / 2, 7, (at(b, 3, 3) + 7) / 2};
                     }),
        resampleCase("corners of [-1, 1] with aligned corners", "align_corners = bool(true), ",
                     {{-1, -1}, {1, 1}, {0, 0}},
                     [](int b) {
                         // With aligned corners -1 and 1 land on the centres of the edge pixels:
                         // (c + 1) / 2 * 3 gives 0, 3 and, for c = 0, 1.5.
                         return Values{at(b, 0, 0), at(b, 3, 3), at(b, 1.5, 1.5)};
                     }),
        resampleCase("[-1, 1] reaches half a pixel beyond the edge, clamped at the border",
                     "padding_mode = string(\"border\"), ", {{-1, -1}, {1, 1}, {0, 0}},
                     [](int b) {
                         // Here ((c + 1) * 4 - 1) / 2 gives -0.5 and 3.5 for -1 and 1, which the
                         // border mode clamps to 0 and 3.
                         return Values{at(b, 0, 0), at(b, 3, 3), at(b, 1.5, 1.5)};
                     }),
        resampleCase("[0, 1] without aligned corners",
                     "coordinates_mode = string(\"normalized_zero_to_one\"), ",
                     {{0.5, 0.125}, {0.375, 0.625}},
                     [](int b) {
                         // c * 4 - 0.5 turns 0.5 into 1.5, 0.125 into 0, 0.375 into 1 and 0.625
                         // into 2.
                         return Values{at(b, 1.5, 0), at(b, 1, 2)};
                     }),
        resampleCase("nearest rounds halves to even", unnormalized + "sampling_mode = string(\"nearest\"), ",
                     {{1.5, 0}, {2.5, 0}, {0.4, 2.6}},
                     [](int b) {
                         // Both 1.5 and 2.5 go to 2.
                         return Values{at(b, 2, 0), at(b, 2, 0), at(b, 0, 3)};
                     }),
        resampleCase("reflection mirrors about the edge pixels",
                     unnormalized + "padding_mode = string(\"reflection\"), ", {{-1, 0}, {4, 0}, {0, -2.5}},
                     [](int b) {
                         // The mirrors stand at 0 and 3, so -1 becomes 1, 4 becomes 2 and -2.5
                         // becomes 2.5.
                         return Values{at(b, 1, 0), at(b, 2, 0), at(b, 0, 2.5)};
                     }),
        resampleCase("symmetric mirrors about the outer edges",
                     unnormalized + "padding_mode = string(\"symmetric\"), ", {{-1, 0}, {4, 0}, {5.5, 0}},
                     [](int b) {
                         // The mirrors stand at -0.5 and 3.5: -1 becomes 0, 4 becomes 3, and 5.5
                         // lies 2 beyond the edge, so it comes back to 1.5.
                         return Values{at(b, 0, 0), at(b, 3, 0), at(b, 1.5, 0)};
                     }),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsImage, AffineSamplesAMapOfTheOutputGrid) {
    const auto affine = [](const char* name, const std::string& options, const Values& matrix, std::int64_t h,
                           std::int64_t w, Values expected) {
        // Six numbers make one matrix for both images, twelve make one per image.
        const auto rows = static_cast<std::int64_t>(matrix.size() / 6);
        return OpCase{name,
                      {"tensor<fp32, [2, 1, 4, 4]> x", "tensor<fp32, [" + std::to_string(rows) + ", 6]> m"},
                      {"tensor<fp32, [2, 1, " + std::to_string(h) + ", " + std::to_string(w) +
                       "]> y = affine(" + options + "output_height = int32(" + std::to_string(h) +
                       "), output_width = int32(" + std::to_string(w) +
                       "), transform_matrix = m, x = x)[name = string(\"y\")];"},
                      {tensorOf(DType::fp32, {2, 1, 4, 4}, ramp()), tensorOf(DType::fp32, {rows, 6}, matrix)},
                      {"y"},
                      {{DType::fp32, {2, 1, h, w}, std::move(expected)}},
                      1e-5};
    };
    // The second case's matrices map x to 0.5x + 1 for image 0 and 0.5x + 2 for image 1, leaving y
    // alone. The loops run in output order: image, row, column.
    Values shifted;
    for (int b = 0; b < 2; ++b)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) shifted.push_back(at(b, 0.5 * x + 1 + b, y));
    // In the half-size case output pixels 0 and 1 have coordinates -0.5 and 0.5, which are input
    // positions 0.5 and 2.5.
    const OpCase cases[] = {
        affine("the identity in [-1, 1] with aligned corners gives the image back",
               "align_corners = bool(true), ", {1, 0, 0, 0, 1, 0}, 4, 4, ramp()),
        affine("per-image scale and shift in pixels", "coordinates_mode = string(\"unnormalized\"), ",
               {0.5, 0, 1, 0, 1, 0, 0.5, 0, 2, 0, 1, 0}, 2, 2, shifted),
        affine("a half-size output of the whole image without aligned corners", "", {1, 0, 0, 0, 1, 0}, 2, 2,
               {at(0, 0.5, 0.5), at(0, 2.5, 0.5), at(0, 0.5, 2.5), at(0, 2.5, 2.5), at(1, 0.5, 0.5),
                at(1, 2.5, 0.5), at(1, 0.5, 2.5), at(1, 2.5, 2.5)}),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Each case breaks one rule and keeps the others, since the shape check runs before the modes are
// read: the unknown padding needs a matching grid to be reached. All these checks come before
// sampling, so the tensors are given no values.
TEST(OpsImage, RefusesMismatchedShapesAndUnknownModes) {
    const struct {
        const char* name;
        std::vector<std::string> params;
        std::string statement;
        std::vector<Tensor> inputs;
        // Compared as a whole, so rewording a message in the operation, or moving the statement to
        // another program line, means changing it here.
        std::string error;
    } cases[] = {
        {"coordinates for another batch",
         {"tensor<fp32, [1, 1, 2, 2]> x", "tensor<fp32, [2, 1, 1, 2]> g"},
         "tensor<fp32, [1, 1, 1, 1]> y = resample(coordinates = g, x = x)[name = string(\"y\")];",
         {tensorOf(DType::fp32, {1, 1, 2, 2}, {}), tensorOf(DType::fp32, {2, 1, 1, 2}, {})},
         "test.mil line 4: operation 'resample' (value 'y'): coordinates must be a float tensor [B, H_out, "
         "W_out, "
         "2] for 1 images"},
        {"unknown padding",
         {"tensor<fp32, [1, 1, 2, 2]> x", "tensor<fp32, [1, 1, 1, 2]> g"},
         "tensor<fp32, [1, 1, 1, 1]> y = resample(coordinates = g, padding_mode = string(\"wrap\"), x = "
         "x)[name = "
         "string(\"y\")];",
         {tensorOf(DType::fp32, {1, 1, 2, 2}, {}), tensorOf(DType::fp32, {1, 1, 1, 2}, {})},
         "test.mil line 4: operation 'resample' (value 'y'): unknown padding_mode 'wrap'"},
        {"a matrix of five numbers",
         {"tensor<fp32, [1, 1, 2, 2]> x", "tensor<fp32, [1, 5]> m"},
         "tensor<fp32, [1, 1, 1, 1]> y = affine(output_height = int32(1), output_width = int32(1), "
         "transform_matrix = m, x = x)[name = string(\"y\")];",
         {tensorOf(DType::fp32, {1, 1, 2, 2}, {}), tensorOf(DType::fp32, {1, 5}, {})},
         "test.mil line 4: operation 'affine' (value 'y'): transform_matrix must be [B, 6] or [1, 6] for 1 "
         "images"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            testing::programError(testing::programText("ios17", c.params, {c.statement}, {"y"}), c.inputs),
            c.error);
    }
}

} // namespace
} // namespace platform::ml
