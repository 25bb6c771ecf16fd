/*
 * Checks resampling operations of a small program text language by running one-operation programs
 * on tiny fp32 images and comparing the outputs with computed values. The images are samples of a
 * linear function, so each case gives only the source coordinates it expects, and a helper turns
 * them into pixel values. The first two tests gather cases into a table and pass each to
 * expectOpCase; the last builds the program text itself and compares the error message. The
 * operation text in each case reads the input as x and ends at its closing parenthesis, because
 * the name attribute is appended afterwards.
 */
#include "platform/ml/testing/OpCase.hpp"

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

using Values = std::vector<double>;

// x = [[1, 2], [3, 4]] is f(y, x) = 1 + x + 2y, which bilinear interpolation reproduces exactly,
// so each expected value follows from the source coordinates alone.
Values linearAt(const Values& ys, const Values& xs) {
    Values v;
    // Rows are the outer loop, so values come out in the row-major order of a [1, 1, h, w] tensor;
    // swapping the loops would transpose the expectation. With ys {0, 1} and xs {0, 0, 1} the
    // result is 1, 1, 2, 3, 3, 4. Whole coordinates hit pixels exactly, which is why the
    // nearest-neighbour cases can use this function too.
    for (const double y : ys)
        for (const double x : xs) v.push_back(1 + x + 2 * y);
    return v;
}

// Builds a case on the fixed 2 x 2 input. The coordinate lists set both the expected values and
// the output size: ys {0.5} with four xs declares y as [1, 1, 1, 4]. A list must therefore have
// one entry per output row or column, repeated where samples coincide or are clamped.
OpCase resize(const char* name, const std::string& call, const Values& ys, const Values& xs,
              const std::string& opset = "ios17") {
    // The same h and w go into the declared type of y and into the expected tensor's shape, so the
    // two cannot disagree.
    const auto h = static_cast<std::int64_t>(ys.size()), w = static_cast<std::int64_t>(xs.size());
    return OpCase{name,
                  {"tensor<fp32, [1, 1, 2, 2]> x"},
                  {"tensor<fp32, [1, 1, " + std::to_string(h) + ", " + std::to_string(w) + "]> y = " + call +
                   "[name = string(\"y\")];"},
                  {tensorOf(DType::fp32, {1, 1, 2, 2}, {1, 2, 3, 4})},
                  {"y"},
                  {{DType::fp32, {1, 1, h, w}, linearAt(ys, xs)}},
                  1e-6,
                  opset};
}

TEST(OpsResize, BilinearModesSampleTheirCoordinates) {
    // Both end samples land on the end pixels, so going from 2 to 4 gives i · (2 - 1) / (4 - 1).
    const Values corners{0, 1.0 / 3, 2.0 / 3, 1};
    // Sample centres map as (i + 0.5) / 2 - 0.5, which gives -0.25, 0.25, 0.75 and 1.25 before
    // clamping to the range 0 to 1.
    const Values halfPixel{0, 0.25, 0.75, 1}; // -0.25 and 1.25 clamped
    // Here the coordinate is just i / 2, with no shift, so the clamping happens only at the far
    // end.
    const Values asymmetric{0, 0.5, 1, 1};    // 1.5 clamped
    // The lists are the rows and then the columns expected from each call. Offset corners follow
    // (i + 0.5) / 4, which stays inside the image and needs no clamping. In the nearest case with
    // half-pixel centres, -0.25, 0.25, 0.75 and 1.25 round and clamp to 0, 0, 1, 1. In the last
    // case only the final 3 of the shape applies: the height stays 2 in spite of the 9s, and the
    // columns are i · 2 / 3 with 4/3 clamped to 1.
    const OpCase cases[] = {
        resize(
            "upsample aligns corners by default",
            "upsample_bilinear(scale_factor_height = fp32(0x1p+1), scale_factor_width = fp32(0x1p+1), x = x)",
            corners, corners),
        resize("upsample with half-pixel centres",
               "upsample_bilinear(align_corners = bool(false), scale_factor_height = fp32(0x1p+1), "
               "scale_factor_width = fp32(0x1p+1), x = x)",
               halfPixel, halfPixel),
        resize("upsample with neither",
               "upsample_bilinear(align_corners = bool(false), half_pixel_centers = bool(false), "
               "scale_factor_height = fp32(0x1p+1), scale_factor_width = fp32(0x1p+1), x = x)",
               asymmetric, asymmetric),
        resize("resize default mode",
               "resize_bilinear(target_size_height = int32(4), target_size_width = int32(4), x = x)",
               asymmetric, asymmetric),
        resize("resize strict align corners",
               "resize_bilinear(sampling_mode = string(\"STRICT_ALIGN_CORNERS\"), target_size_height = "
               "int32(4), "
               "target_size_width = int32(4), x = x)",
               corners, corners),
        resize("resize align corners to one row takes the centre",
               "resize_bilinear(sampling_mode = string(\"ALIGN_CORNERS\"), target_size_height = int32(1), "
               "target_size_width = int32(4), x = x)",
               {0.5}, corners),
        resize("resize offset corners",
               "resize_bilinear(sampling_mode = string(\"OFFSET_CORNERS\"), target_size_height = int32(4), "
               "target_size_width = int32(4), x = x)",
               {0.125, 0.375, 0.625, 0.875}, {0.125, 0.375, 0.625, 0.875}),
        resize("resize unaligned corners",
               "resize_bilinear(sampling_mode = string(\"UNALIGN_CORNERS\"), target_size_height = int32(4), "
               "target_size_width = int32(4), x = x)",
               halfPixel, halfPixel),
        // Nearest neighbour picks ⌊i / scale⌋: for scale 1.5 the sources are 0, 0, 1.
        resize(
            "upsample nearest by two",
            "upsample_nearest_neighbor(scale_factor_height = int32(2), scale_factor_width = int32(2), x = x)",
            {0, 0, 1, 1}, {0, 0, 1, 1}),
        resize("upsample nearest by a fraction",
               "upsample_nearest_neighbor(scale_factor_height = fp32(0x1p+0), scale_factor_width = "
               "fp32(0x1.8p+0), x = x)",
               {0, 1}, {0, 0, 1}),
        resize("resize nearest",
               "resize_nearest_neighbor(target_size_height = int32(1), target_size_width = int32(3), x = x)",
               {0}, {0, 0, 1}),
        resize("resize linear to a given shape",
               "resize(resized_dims = uint32(2), sampling_mode = string(\"STRICT_ALIGN_CORNERS\"), shape = "
               "tensor<int32, [2]>([4, 4]), x = x)",
               corners, corners),
        resize("resize nearest keeps a size given as 0",
               "resize(interpolation_mode = string(\"NEAREST_NEIGHBOR\"), resized_dims = uint32(2), shape = "
               "tensor<int32, [2]>([0, 3]), x = x)",
               {0, 1}, {0, 0, 1}),
        resize("resize nearest with half-pixel centres rounds the coordinate",
               "resize(interpolation_mode = string(\"NEAREST_NEIGHBOR\"), resized_dims = uint32(2), "
               "sampling_mode = string(\"UNALIGN_CORNERS\"), shape = tensor<int32, [2]>([4, 4]), x = x)",
               {0, 0, 1, 1}, {0, 0, 1, 1}),
        resize("resize of the last dim only, right-aligned with shape",
               "resize(resized_dims = uint32(1), shape = tensor<int32, [3]>([9, 9, 3]), x = x)", {0, 1},
               {0, 2.0 / 3, 1}),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Two images of one channel, 4 x 4: image b holds 100·b + 4y + x, which bilinear sampling
// reproduces exactly, so each expected value follows from the sample coordinates alone.
Values rampAt(const std::vector<int>& images, const Values& ys, const Values& xs, double pad = 0) {
    Values v;
    // Images are the outermost loop, matching a batch-first layout. A sample with either
    // coordinate outside 0 to 3 becomes pad as a whole, with no blending with the edge: ys {-1, 0,
    // 1} at x 0 of image 0 with pad 7 give 7, 0, 4.
    for (const int b : images)
        for (const double y : ys)
            for (const double x : xs)
                v.push_back(y < 0 || y > 3 || x < 0 || x > 3 ? pad : 100 * b + 4 * y + x);
    return v;
}

// Unlike the resize cases, these need to show which image was read, so the two images differ by
// 100 in every pixel.
TEST(OpsResize, CropsAndResizesBoxes) {
    Values ramp;
    // Counting i through 16 pixels in row-major order equals 4y + x, the formula rampAt uses; the
    // two must be changed together.
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 16; ++i) ramp.push_back(100 * b + i);
    // The expected shape is passed explicitly because its rank varies: the roi cases yield five
    // dims, with regions ahead of images, while the others yield four.
    const auto crop = [&](const char* name, const std::string& call, const Shape& shape, Values expected,
                          const std::vector<std::string>& params = {}) {
        std::vector<std::string> all{"tensor<fp32, [2, 1, 4, 4]> x"};
        all.insert(all.end(), params.begin(), params.end());
        return OpCase{name,
                      all,
                      {"tensor<fp32, " + shapeText(shape) + "> y = " + call + "[name = string(\"y\")];"},
                      {tensorOf(DType::fp32, {2, 1, 4, 4}, ramp)},
                      {"y"},
                      {{DType::fp32, shape, std::move(expected)}},
                      1e-5};
    };
    // In this mode the first and last samples sit on the box edges, so a box from 1 to 3 with
    // three samples reads 1, 2, 3. The trailing comma and space let the text be spliced in before
    // the next argument.
    const std::string strict = "sampling_mode = string(\"STRICT_ALIGN_CORNERS\"), ";
    // Boxes are corner coordinates in pixels unless a case says otherwise. The normalized one has
    // centre x 0.5, centre y 0.25, width 1 and height 0.5; its edges are multiplied by 3, the last
    // pixel index, giving x from 0 to 3 and y from 0 to 1.5. Without the strict mode, two samples
    // over a box from 0 to 3 are expected at 0 and 2, not at its edges. With a spatial scale of 3,
    // the region from 0 to 1 covers the whole image.
    const OpCase cases[] = {
        crop("crop removes rows and columns",
             "crop(crop_height = tensor<int32, [2]>([1, 0]), crop_width = tensor<int32, [2]>([1, 2]), x = x)",
             {2, 1, 3, 1}, rampAt({0, 1}, {1, 2, 3}, {1})),
        crop("a box of the second image",
             "crop_resize(box_indices = tensor<int32, [1]>([1]), boxes = tensor<fp32, [1, 4]>([0x1p+0, "
             "0x1p+0, "
             "0x1.8p+1, 0x1.8p+1]), " +
                 strict + "target_height = int32(3), target_width = int32(3), x = x)",
             {1, 1, 3, 3}, rampAt({1}, {1, 2, 3}, {1, 2, 3})),
        crop("normalized centre and size, width first",
             "crop_resize(box_coordinate_mode = string(\"CENTER_SIZE_WIDTH_FIRST\"), box_indices = "
             "tensor<int32, "
             "[1]>([0]), boxes = tensor<fp32, [1, 4]>([0x1p-1, 0x1p-2, 0x1p+0, 0x1p-1]), "
             "normalized_coordinates = "
             "bool(true), " +
                 strict + "target_height = int32(2), target_width = int32(2), x = x)",
             {1, 1, 2, 2}, rampAt({0}, {0, 1.5}, {0, 3})),
        crop("samples outside the image take pad_value",
             "crop_resize(box_indices = tensor<int32, [1]>([0]), boxes = tensor<fp32, [1, 4]>([-0x1p+0, "
             "0x0p+0, "
             "0x1p+0, 0x0p+0]), pad_value = fp32(0x1.cp+2), " +
                 strict + "target_height = int32(3), target_width = int32(1), x = x)",
             {1, 1, 3, 1}, rampAt({0}, {-1, 0, 1}, {0}, 7)),
        crop("the default sampling spreads samples over the box",
             "crop_resize(box_indices = tensor<int32, [1]>([1]), boxes = tensor<fp32, [1, 4]>([0x0p+0, "
             "0x0p+0, "
             "0x1.8p+1, 0x1.8p+1]), target_height = int32(2), target_width = int32(2), x = x)",
             {1, 1, 2, 2}, rampAt({1}, {0, 2}, {0, 2})),
        crop("a region without an image index crops every image",
             "crop_resize(roi = tensor<fp32, [1, 1, 4, 1, 1]>([0x0p+0, 0x0p+0, 0x1.8p+1, 0x1.8p+1]), " +
                 strict + "target_height = int32(2), target_width = int32(2), x = x)",
             {1, 2, 1, 2, 2}, rampAt({0, 1}, {0, 3}, {0, 3})),
        crop("a region with an image index and a spatial scale",
             "crop_resize(roi = tensor<fp32, [1, 1, 5, 1, 1]>([0x1p+0, 0x0p+0, 0x0p+0, 0x1p+0, 0x1p+0]), " +
                 strict +
                 "spatial_scale = fp32(0x1.8p+1), target_height = int32(2), target_width = int32(2), x = x)",
             {1, 1, 1, 2, 2}, rampAt({1}, {0, 3}, {0, 3})),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsResize, RefusesBadSizes) {
    const struct {
        const char* name;
        std::string call;
        // Only the end of the message; the loop below adds the position and operation name.
        std::string error;
    } cases[] = {
        {"unknown sampling mode",
         "resize_bilinear(sampling_mode = string(\"CUBIC\"), target_size_height = int32(2), "
         "target_size_width = "
         "int32(2), x = x)",
         "unknown sampling_mode 'CUBIC'"},
        {"negative scale", "upsample_nearest_neighbor(scale_factor_height = fp32(-0x1p+0), x = x)",
         "scale factors must be positive"},
        {"both alignments",
         "upsample_bilinear(align_corners = bool(true), half_pixel_centers = bool(true), x = x)",
         "align_corners and half_pixel_centers cannot both be true"},
        {"resize of three dims",
         "resize(resized_dims = uint32(3), shape = tensor<int32, [3]>([1, 2, 2]), x = x)",
         "resizing more than the last two dims is not supported"},
        {"a crop larger than the image",
         "crop(crop_height = tensor<int32, [2]>([1, 1]), crop_width = tensor<int32, [2]>([2, 1]), x = x)",
         "crop of [1, 1] x [2, 1] does not fit [1, 1, 2, 2]"},
        // Their sum wraps to a small number: each side is measured against what the other leaves.
        {"crops whose sum overflows",
         "crop(crop_height = tensor<int64, [2]>([9223372036854775807, 9223372036854775807]), crop_width = "
         "tensor<int32, [2]>([0, 0]), x = x)",
         "crop of [9223372036854775807, 9223372036854775807] x [0, 0] does not fit [1, 1, 2, 2]"},
        {"a box of a missing image",
         "crop_resize(box_indices = tensor<int32, [1]>([1]), boxes = tensor<fp32, [1, 4]>([0x0p+0, 0x0p+0, "
         "0x1p+0, 0x1p+0]), x = x)",
         "box image index 1 is out of range for 1 images"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output dims are left as ? so that one declaration serves every case, whatever size
        // its call asks for.
        const std::string text = testing::programText(
            "ios17", {"tensor<fp32, [1, 1, 2, 2]> x"},
            {"tensor<fp32, [1, 1, ?, ?]> y = " + c.call + "[name = string(\"y\")];"}, {"y"});
        // The operation name is the call text before its first parenthesis, so each call must
        // start with the bare name.
        const std::string at = c.call.substr(0, c.call.find('('));
        // The whole message is compared, including the line number, so a change to the lines
        // programText places before the operation also changes this prefix. A mismatch does not
        // stop the loop, and the trace names the failing case.
        EXPECT_EQ(testing::programError(text, {tensorOf(DType::fp32, {1, 1, 2, 2}, {1, 2, 3, 4})}),
                  "test.mil line 4: operation '" + at + "' (value 'y'): " + c.error);
    }
}

} // namespace
} // namespace platform::ml
