// Sampling images at arbitrary points: resample (at given coordinates) and affine (at an affine
// map of the output grid). Images are [B, C, H, W]; a coordinate pair is (x, y), width first.

#include "platform/ml/KernelSupport.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform::ml {
namespace {

enum class CoordinateMode { unnormalized, minusOneToOne, zeroToOne };
enum class Padding { constant, border, reflection, symmetric };

struct Sampler {
    bool bilinear = true;
    Padding padding = Padding::constant;
    float paddingValue = 0.0f;
    CoordinateMode coordinates = CoordinateMode::minusOneToOne;
    bool alignCorners = false;
};

Sampler samplerFrom(const OpContext& ctx) {
    Sampler s;
    const std::string sampling = ctx.stringValue("sampling_mode", "bilinear");
    if (sampling != "bilinear" && sampling != "nearest") ctx.fail("unknown sampling_mode '" + sampling + "'");
    s.bilinear = sampling == "bilinear";
    const std::string padding = ctx.stringValue("padding_mode", "constant");
    if (padding == "constant")
        s.padding = Padding::constant;
    else if (padding == "border")
        s.padding = Padding::border;
    else if (padding == "reflection")
        s.padding = Padding::reflection;
    else if (padding == "symmetric")
        s.padding = Padding::symmetric;
    else
        ctx.fail("unknown padding_mode '" + padding + "'");
    s.paddingValue = static_cast<float>(ctx.floatValue("padding_value", 0.0));
    const std::string mode = ctx.stringValue("coordinates_mode", "normalized_minus_one_to_one");
    if (mode == "unnormalized")
        s.coordinates = CoordinateMode::unnormalized;
    else if (mode == "normalized_minus_one_to_one")
        s.coordinates = CoordinateMode::minusOneToOne;
    else if (mode == "normalized_zero_to_one")
        s.coordinates = CoordinateMode::zeroToOne;
    else
        ctx.fail("unknown coordinates_mode '" + mode + "'");
    s.alignCorners = ctx.boolValue("align_corners", false);
    return s;
}

// A coordinate of `mode` as a pixel position along an axis of `n` pixels.
double toPixel(double c, std::int64_t n, const Sampler& s) {
    const auto size = static_cast<double>(n);
    switch (s.coordinates) {
    case CoordinateMode::unnormalized:
        return c;
    case CoordinateMode::minusOneToOne:
        return s.alignCorners ? (c + 1) / 2 * (size - 1) : ((c + 1) * size - 1) / 2;
    case CoordinateMode::zeroToOne:
        return s.alignCorners ? c * (size - 1) : c * size - 0.5;
    }
    return c;
}

// The coordinate of `mode` at pixel `i` of an axis of `n` pixels (the inverse of toPixel).
double fromPixel(std::int64_t i, std::int64_t n, const Sampler& s) {
    const auto k = static_cast<double>(i), size = static_cast<double>(n);
    switch (s.coordinates) {
    case CoordinateMode::unnormalized:
        return k;
    case CoordinateMode::minusOneToOne:
        if (s.alignCorners) return n > 1 ? -1 + 2 * k / (size - 1) : -1;
        return (2 * k + 1) / size - 1;
    case CoordinateMode::zeroToOne:
        if (s.alignCorners) return n > 1 ? k / (size - 1) : 0;
        return (k + 0.5) / size;
    }
    return k;
}

// Mirrors p into [lo, hi].
double reflect(double p, double lo, double hi) {
    const double span = hi - lo;
    if (span <= 0) return lo;
    const double d = std::fmod(std::abs(p - lo), 2 * span);
    return d <= span ? lo + d : hi - (d - span);
}

// Border and mirror modes move the position inside the axis; reflection mirrors about the edge
// pixels, symmetric about the image's outer edges (so the edge pixel repeats).
double padded(double p, std::int64_t n, Padding padding) {
    const auto last = static_cast<double>(n - 1);
    switch (padding) {
    case Padding::constant:
        return p;
    case Padding::border:
        return std::clamp(p, 0.0, last);
    case Padding::reflection:
        return reflect(p, 0.0, last);
    case Padding::symmetric:
        return std::clamp(reflect(p, -0.5, last + 0.5), 0.0, last);
    }
    return p;
}

// One channel of one image, sampled at pixel position (px, py). A position that is not finite
// samples nothing of the image and gives the padding value.
float sample(const float* plane, std::int64_t h, std::int64_t w, double px, double py, const Sampler& s) {
    if (!std::isfinite(px) || !std::isfinite(py)) return s.paddingValue;
    px = padded(px, w, s.padding);
    py = padded(py, h, s.padding);
    // Far outside, every neighbour is padding; this also keeps the integer conversions in range.
    if (px < -2 || py < -2 || px > static_cast<double>(w) + 1 || py > static_cast<double>(h) + 1)
        return s.paddingValue;
    const auto at = [&](std::int64_t y, std::int64_t x) {
        return y < 0 || y >= h || x < 0 || x >= w ? s.paddingValue : plane[y * w + x];
    };
    if (!s.bilinear)
        return at(static_cast<std::int64_t>(std::nearbyint(py)),
                  static_cast<std::int64_t>(std::nearbyint(px)));
    const double fx = std::floor(px), fy = std::floor(py);
    const auto x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
    const double wx = px - fx, wy = py - fy;
    const double top = at(y0, x0) * (1 - wx) + at(y0, x0 + 1) * wx;
    const double bottom = at(y0 + 1, x0) * (1 - wx) + at(y0 + 1, x0 + 1) * wx;
    return static_cast<float>(top * (1 - wy) + bottom * wy);
}

struct Image {
    std::int64_t batch = 0, channels = 0, height = 0, width = 0;
};

Image imageOf(const OpContext& ctx, const Tensor& x) {
    if (!isFloat(x.dtype()) || x.rank() != 4) ctx.fail("x must be an fp16 or fp32 tensor [B, C, H, W]");
    return {x.shape()[0], x.shape()[1], x.shape()[2], x.shape()[3]};
}

// Fills out[b, c, i, j] from the pixel positions `at(b, i, j)` gives.
template <class Position>
Tensor sampleAll(const OpContext& ctx, const Tensor& x, const Image& img, std::int64_t outH,
                 std::int64_t outW, const Sampler& s, Position&& at) {
    (void)shapeFrom(ctx, {img.batch, img.channels, outH, outW});
    const FloatInput in(x);
    FloatOutput out(x.dtype(), {img.batch, img.channels, outH, outW}, false);
    if (out.count() == 0) return out.finish(); // no sample, however many positions
    float* dst = out.data();
    for (std::int64_t b = 0; b < img.batch; ++b)
        for (std::int64_t i = 0; i < outH; ++i)
            for (std::int64_t j = 0; j < outW; ++j) {
                const auto [px, py] = at(b, i, j);
                for (std::int64_t c = 0; c < img.channels; ++c) {
                    const float* plane = in.data() + (b * img.channels + c) * img.height * img.width;
                    dst[((b * img.channels + c) * outH + i) * outW + j] =
                        sample(plane, img.height, img.width, px, py, s);
                }
            }
    return out.finish();
}

void resample(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Image img = imageOf(ctx, x);
    const Tensor& grid = ctx.in("coordinates");
    if (!isFloat(grid.dtype()) || grid.rank() != 4 || grid.shape()[0] != img.batch || grid.shape()[3] != 2)
        ctx.fail("coordinates must be a float tensor [B, H_out, W_out, 2] for " + std::to_string(img.batch) +
                 " images");
    const Sampler s = samplerFrom(ctx);
    const std::int64_t outH = grid.shape()[1], outW = grid.shape()[2];
    const FloatInput g(grid);
    ctx.setOutput(0,
                  sampleAll(ctx, x, img, outH, outW, s, [&](std::int64_t b, std::int64_t i, std::int64_t j) {
                      const float* c = g.data() + ((b * outH + i) * outW + j) * 2;
                      return std::pair(toPixel(c[0], img.width, s), toPixel(c[1], img.height, s));
                  }));
}

// transform_matrix row b = (a0, a1, a2, b0, b1, b2) maps output coordinates (x, y) to input
// coordinates (a0·x + a1·y + a2, b0·x + b1·y + b2), both in coordinates_mode.
void affine(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Image img = imageOf(ctx, x);
    const Tensor& m = ctx.in("transform_matrix");
    if (!isFloat(m.dtype()) || m.rank() != 2 || m.shape()[1] != 6 ||
        (m.shape()[0] != img.batch && m.shape()[0] != 1))
        ctx.fail("transform_matrix must be [B, 6] or [1, 6] for " + std::to_string(img.batch) + " images");
    const std::int64_t outH = ctx.intValue("output_height", 0), outW = ctx.intValue("output_width", 0);
    if (outH < 0 || outW < 0) ctx.fail("output sizes must not be negative");
    const Sampler s = samplerFrom(ctx);
    const FloatInput t(m);
    ctx.setOutput(0,
                  sampleAll(ctx, x, img, outH, outW, s, [&](std::int64_t b, std::int64_t i, std::int64_t j) {
                      const float* a = t.data() + (m.shape()[0] == 1 ? 0 : b) * 6;
                      const double u = fromPixel(j, outW, s), v = fromPixel(i, outH, s);
                      return std::pair(toPixel(a[0] * u + a[1] * v + a[2], img.width, s),
                                       toPixel(a[3] * u + a[4] * v + a[5], img.height, s));
                  }));
}

} // namespace

void registerImageOps(OpRegistry& r) {
    const std::vector<ParamSpec> sampling{{"sampling_mode", kConst},
                                          {"padding_mode", kConst},
                                          {"padding_value", kConst},
                                          {"coordinates_mode", kConst},
                                          {"align_corners", kConst}};
    std::vector<ParamSpec> params{{"x", kRequired}, {"coordinates", kRequired}};
    params.insert(params.end(), sampling.begin(), sampling.end());
    r.add({"resample", 15, params, resample, {}, kAnyType});
    params = {{"x", kRequired},
              {"transform_matrix", kRequired},
              {"output_height", kRequired | kConst},
              {"output_width", kRequired | kConst}};
    params.insert(params.end(), sampling.begin(), sampling.end());
    r.add({"affine", 15, params, affine, {}, kAnyType});
}

} // namespace platform::ml
