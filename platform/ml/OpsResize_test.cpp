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
    for (const double y : ys)
        for (const double x : xs) v.push_back(1 + x + 2 * y);
    return v;
}

OpCase resize(const char* name, const std::string& call, const Values& ys, const Values& xs,
              const std::string& opset = "ios17") {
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
    const Values corners{0, 1.0 / 3, 2.0 / 3, 1};
    const Values halfPixel{0, 0.25, 0.75, 1}; // -0.25 and 1.25 clamped
    const Values asymmetric{0, 0.5, 1, 1};    // 1.5 clamped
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
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsResize, RefusesBadSizes) {
    const struct {
        const char* name;
        std::string call;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = testing::programText(
            "ios17", {"tensor<fp32, [1, 1, 2, 2]> x"},
            {"tensor<fp32, [1, 1, ?, ?]> y = " + c.call + "[name = string(\"y\")];"}, {"y"});
        const std::string at = c.call.substr(0, c.call.find('('));
        EXPECT_EQ(testing::programError(text, {tensorOf(DType::fp32, {1, 1, 2, 2}, {1, 2, 3, 4})}),
                  "test.mil line 4: operation '" + at + "' (value 'y'): " + c.error);
    }
}

} // namespace
} // namespace platform::ml
