// Image resizing over the last two dims: upsample_nearest_neighbor, upsample_bilinear,
// resize_nearest_neighbor, resize_bilinear.

#include "platform/ml/KernelSupport.hpp"

#include <algorithm>
#include <cmath>

namespace platform::ml {
namespace {

constexpr std::int64_t kMaxSide = std::int64_t{1} << 24;

struct Plane {
    std::int64_t planes = 1; // product of the leading dims
    std::int64_t height = 0;
    std::int64_t width = 0;
};

Plane planeOf(const OpContext& ctx, const Tensor& x) {
    if (!isFloat(x.dtype()) || x.rank() < 2) ctx.fail("x must be an fp16 or fp32 tensor of rank 2 or more");
    Plane p;
    p.height = x.shape()[x.shape().size() - 2];
    p.width = x.shape().back();
    for (std::size_t i = 0; i + 2 < x.shape().size(); ++i) p.planes *= x.shape()[i];
    return p;
}

Shape resizedShape(const Tensor& x, std::int64_t height, std::int64_t width) {
    Shape s = x.shape();
    s[s.size() - 2] = height;
    s.back() = width;
    return s;
}

std::int64_t checkedSide(const OpContext& ctx, double value, const char* name) {
    if (!(value >= 0.0) || value > static_cast<double>(kMaxSide))
        ctx.fail(std::string(name) + " gives an output size out of range");
    return static_cast<std::int64_t>(value);
}

// Source coordinate of each output index along one axis.
using Coordinates = std::vector<float>;

// Linear interpolation of each plane along both axes at the given (clamped) coordinates.
void interpolate(const FloatInput& in, const Plane& p, const Coordinates& ys, const Coordinates& xs,
                 float* out) {
    const auto outH = static_cast<std::int64_t>(ys.size()), outW = static_cast<std::int64_t>(xs.size());
    const auto clampTo = [](float v, std::int64_t size) {
        return std::clamp(v, 0.0f, static_cast<float>(std::max<std::int64_t>(size - 1, 0)));
    };
    for (std::int64_t n = 0; n < p.planes; ++n) {
        const float* src = in.data() + n * p.height * p.width;
        float* dst = out + n * outH * outW;
        for (std::int64_t i = 0; i < outH; ++i) {
            const float y = clampTo(ys[static_cast<std::size_t>(i)], p.height);
            const auto y0 = static_cast<std::int64_t>(std::floor(y));
            const std::int64_t y1 = std::min(y0 + 1, p.height - 1);
            const float fy = y - static_cast<float>(y0);
            for (std::int64_t j = 0; j < outW; ++j) {
                const float x = clampTo(xs[static_cast<std::size_t>(j)], p.width);
                const auto x0 = static_cast<std::int64_t>(std::floor(x));
                const std::int64_t x1 = std::min(x0 + 1, p.width - 1);
                const float fx = x - static_cast<float>(x0);
                const float top = src[y0 * p.width + x0] * (1 - fx) + src[y0 * p.width + x1] * fx;
                const float bottom = src[y1 * p.width + x0] * (1 - fx) + src[y1 * p.width + x1] * fx;
                dst[i * outW + j] = top * (1 - fy) + bottom * fy;
            }
        }
    }
}

void nearest(const FloatInput& in, const Plane& p, const std::vector<std::int64_t>& ys,
             const std::vector<std::int64_t>& xs, float* out) {
    const auto outH = static_cast<std::int64_t>(ys.size()), outW = static_cast<std::int64_t>(xs.size());
    for (std::int64_t n = 0; n < p.planes; ++n) {
        const float* src = in.data() + n * p.height * p.width;
        float* dst = out + n * outH * outW;
        for (std::int64_t i = 0; i < outH; ++i)
            for (std::int64_t j = 0; j < outW; ++j)
                dst[i * outW + j] =
                    src[ys[static_cast<std::size_t>(i)] * p.width + xs[static_cast<std::size_t>(j)]];
    }
}

// Nearest source index of each output index for `scale` = out / in.
std::vector<std::int64_t> nearestIndices(std::int64_t in, std::int64_t out, double scale) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(out));
    for (std::int64_t i = 0; i < out; ++i)
        v[static_cast<std::size_t>(i)] =
            std::min(static_cast<std::int64_t>(std::floor(static_cast<double>(i) / scale)), in - 1);
    return v;
}

void upsampleNearestNeighbor(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Plane p = planeOf(ctx, x);
    const double sh = ctx.floatValue("scale_factor_height", 1.0);
    const double sw = ctx.floatValue("scale_factor_width", 1.0);
    if (!(sh > 0.0) || !(sw > 0.0)) ctx.fail("scale factors must be positive");
    const std::int64_t H =
        checkedSide(ctx, std::floor(static_cast<double>(p.height) * sh), "scale_factor_height");
    const std::int64_t W =
        checkedSide(ctx, std::floor(static_cast<double>(p.width) * sw), "scale_factor_width");
    const FloatInput in(x);
    FloatOutput out(x.dtype(), resizedShape(x, H, W));
    nearest(in, p, nearestIndices(p.height, H, sh), nearestIndices(p.width, W, sw), out.data());
    ctx.setOutput(0, out.finish());
}

void resizeNearestNeighbor(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Plane p = planeOf(ctx, x);
    const std::int64_t H =
        checkedSide(ctx, static_cast<double>(ctx.intValue("target_size_height", 0)), "target_size_height");
    const std::int64_t W =
        checkedSide(ctx, static_cast<double>(ctx.intValue("target_size_width", 0)), "target_size_width");
    if ((H > 0 && p.height == 0) || (W > 0 && p.width == 0)) ctx.fail("cannot resize an empty image");
    const FloatInput in(x);
    FloatOutput out(x.dtype(), resizedShape(x, H, W));
    nearest(in, p,
            nearestIndices(p.height, H,
                           static_cast<double>(H) / static_cast<double>(std::max<std::int64_t>(p.height, 1))),
            nearestIndices(p.width, W,
                           static_cast<double>(W) / static_cast<double>(std::max<std::int64_t>(p.width, 1))),
            out.data());
    ctx.setOutput(0, out.finish());
}

enum class Sampling { strictAlignCorners, alignCorners, legacy, offsetCorners, halfPixel, asymmetric };

Coordinates coordinates(std::int64_t in, std::int64_t out, Sampling mode) {
    Coordinates c(static_cast<std::size_t>(out));
    const double xin = static_cast<double>(in), xout = static_cast<double>(out);
    for (std::int64_t i = 0; i < out; ++i) {
        const double k = static_cast<double>(i);
        double v = 0.0;
        switch (mode) {
        case Sampling::strictAlignCorners:
            v = out > 1 ? k * (xin - 1) / (xout - 1) : 0.0;
            break;
        case Sampling::alignCorners:
            v = out > 1 ? k * (xin - 1) / (xout - 1) : (xin - 1) / 2;
            break;
        case Sampling::legacy:
            v = out > 1 ? k * (xin - xin / xout) / (xout - 1) : 0.0;
            break;
        case Sampling::offsetCorners: {
            const double delta = std::max(1.0, xin - 1) / xout;
            v = delta / 2 + k * delta;
            break;
        }
        case Sampling::halfPixel:
            v = (k + 0.5) * xin / xout - 0.5;
            break;
        case Sampling::asymmetric:
            v = k * xin / xout;
            break;
        }
        c[static_cast<std::size_t>(i)] = static_cast<float>(v);
    }
    return c;
}

void bilinear(OpContext& ctx, const Tensor& x, const Plane& p, std::int64_t H, std::int64_t W,
              Sampling mode) {
    if ((H > 0 && p.height == 0) || (W > 0 && p.width == 0)) ctx.fail("cannot resize an empty image");
    const FloatInput in(x);
    FloatOutput out(x.dtype(), resizedShape(x, H, W));
    interpolate(in, p, coordinates(p.height, H, mode), coordinates(p.width, W, mode), out.data());
    ctx.setOutput(0, out.finish());
}

void upsampleBilinear(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Plane p = planeOf(ctx, x);
    const double sh = ctx.floatValue("scale_factor_height", 1.0);
    const double sw = ctx.floatValue("scale_factor_width", 1.0);
    if (!(sh > 0.0) || !(sw > 0.0)) ctx.fail("scale factors must be positive");
    const bool alignCorners = ctx.boolValue("align_corners", true);
    const bool halfPixel = ctx.boolValue("half_pixel_centers", !alignCorners);
    if (alignCorners && halfPixel) ctx.fail("align_corners and half_pixel_centers cannot both be true");
    const Sampling mode = alignCorners ? Sampling::strictAlignCorners
                          : halfPixel  ? Sampling::halfPixel
                                       : Sampling::asymmetric;
    bilinear(ctx, x, p,
             checkedSide(ctx, std::floor(static_cast<double>(p.height) * sh), "scale_factor_height"),
             checkedSide(ctx, std::floor(static_cast<double>(p.width) * sw), "scale_factor_width"), mode);
}

void resizeBilinear(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Plane p = planeOf(ctx, x);
    const std::string name = ctx.stringValue("sampling_mode", "DEFAULT");
    Sampling mode = Sampling::legacy;
    if (name == "STRICT_ALIGN_CORNERS")
        mode = Sampling::strictAlignCorners;
    else if (name == "ALIGN_CORNERS")
        mode = Sampling::alignCorners;
    else if (name == "OFFSET_CORNERS")
        mode = Sampling::offsetCorners;
    else if (name == "UNALIGN_CORNERS")
        mode = Sampling::halfPixel;
    else if (name != "DEFAULT")
        ctx.fail("unknown sampling_mode '" + name + "'");
    bilinear(
        ctx, x, p,
        checkedSide(ctx, static_cast<double>(ctx.intValue("target_size_height", 1)), "target_size_height"),
        checkedSide(ctx, static_cast<double>(ctx.intValue("target_size_width", 1)), "target_size_width"),
        mode);
}

} // namespace

void registerResizeOps(OpRegistry& r) {
    const ParamSpec x{"x", kRequired};
    r.add({"upsample_nearest_neighbor",
           15,
           {x, {"scale_factor_height", kConst}, {"scale_factor_width", kConst}},
           upsampleNearestNeighbor,
           {},
           kAnyType});
    r.add({"resize_nearest_neighbor",
           15,
           {x, {"target_size_height", kRequired | kConst}, {"target_size_width", kRequired | kConst}},
           resizeNearestNeighbor,
           {},
           kAnyType});
    r.add({"upsample_bilinear",
           15,
           {x,
            {"scale_factor_height", kConst},
            {"scale_factor_width", kConst},
            {"align_corners", kConst},
            {"half_pixel_centers", kConst}},
           upsampleBilinear,
           {},
           kAnyType});
    r.add({"resize_bilinear",
           15,
           {x, {"target_size_height", kConst}, {"target_size_width", kConst}, {"sampling_mode", kConst}},
           resizeBilinear,
           {},
           kAnyType});
}

} // namespace platform::ml
