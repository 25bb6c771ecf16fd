// Image resizing over the last two dims: upsample_nearest_neighbor, upsample_bilinear,
// resize_nearest_neighbor, resize_bilinear, resize; cropping: crop, crop_resize.

#include "platform/ml/KernelSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::ml {
namespace {

// Largest side checkedSide() accepts. Up to 2^24 a float holds each whole number exactly, which
// matters because Coordinates are floats.
constexpr std::int64_t kMaxSide = std::int64_t{1} << 24;

// View of a tensor as a stack of images over its last two dims. The default of one plane makes a
// rank 2 tensor a single image.
struct Plane {
    std::int64_t planes = 1; // product of the leading dims
    std::int64_t height = 0;
    std::int64_t width = 0;
};

// Shape [2, 3, 4, 5] becomes 6 planes of height 4 and width 5. The rank check has to come first,
// as the second last dim is read right after it.
Plane planeOf(const OpContext& ctx, const Tensor& x) {
    if (!isFloat(x.dtype()) || x.rank() < 2) ctx.fail("x must be an fp16 or fp32 tensor of rank 2 or more");
    Plane p;
    p.height = x.shape()[x.shape().size() - 2];
    p.width = x.shape().back();
    for (std::size_t i = 0; i + 2 < x.shape().size(); ++i) p.planes *= x.shape()[i];
    return p;
}

// Needs a rank of at least 2, which the callers have checked by then.
Shape resizedShape(const Tensor& x, std::int64_t height, std::int64_t width) {
    Shape s = x.shape();
    s[s.size() - 2] = height;
    s.back() = width;
    return s;
}

std::int64_t checkedSide(const OpContext& ctx, double value, const char* name) {
    // Written as a negated comparison so that NaN is refused too. The check precedes the cast
    // because converting a double outside the integer's range is undefined.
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
    if (ys.empty() || xs.empty()) return; // planes of nothing, however many
    // std::clamp needs an upper bound no lower than the lower one, hence the inner max for a size
    // of 0. Clamping repeats the edge pixels: a coordinate of -0.25 reads pixel 0.
    const auto clampTo = [](float v, std::int64_t size) {
        return std::clamp(v, 0.0f, static_cast<float>(std::max<std::int64_t>(size - 1, 0)));
    };
    for (std::int64_t n = 0; n < p.planes; ++n) {
        const float* src = in.data() + n * p.height * p.width;
        float* dst = out + n * outH * outW;
        for (std::int64_t i = 0; i < outH; ++i) {
            const float y = clampTo(ys[static_cast<std::size_t>(i)], p.height);
            const auto y0 = static_cast<std::int64_t>(std::floor(y));
            // On the last row there is no next one, so y1 stays on y0. For height 3 and y = 2,
            // both are 2 and fy is 0.
            const std::int64_t y1 = std::min(y0 + 1, p.height - 1);
            const float fy = y - static_cast<float>(y0);
            for (std::int64_t j = 0; j < outW; ++j) {
                const float x = clampTo(xs[static_cast<std::size_t>(j)], p.width);
                const auto x0 = static_cast<std::int64_t>(std::floor(x));
                const std::int64_t x1 = std::min(x0 + 1, p.width - 1);
                const float fx = x - static_cast<float>(x0);
                // Blends along x on the two rows first, then between the rows along y. Neighbours
                // 0 and 10 with fx = 0.25 give 2.5.
                const float top = src[y0 * p.width + x0] * (1 - fx) + src[y0 * p.width + x1] * fx;
                const float bottom = src[y1 * p.width + x0] * (1 - fx) + src[y1 * p.width + x1] * fx;
                dst[i * outW + j] = top * (1 - fy) + bottom * fy;
            }
        }
    }
}

// Copies one source pixel per output pixel. The indices are used unchecked, so the caller must
// keep them within the plane; out needs room for planes * ys.size() * xs.size() floats.
void nearest(const FloatInput& in, const Plane& p, const std::vector<std::int64_t>& ys,
             const std::vector<std::int64_t>& xs, float* out) {
    if (ys.empty() || xs.empty()) return; // planes of nothing, however many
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
    // For 3 pixels and scale 2.5, the 7 outputs read 0, 0, 0, 1, 1, 2, 2. The cap at in - 1 holds
    // back a quotient that reaches the end; it is a valid index only for a non-empty source.
    for (std::int64_t i = 0; i < out; ++i)
        v[static_cast<std::size_t>(i)] =
            std::min(static_cast<std::int64_t>(std::floor(static_cast<double>(i) / scale)), in - 1);
    return v;
}

// Needs no test for an empty image: a side of 0 times a finite scale is 0, so no pixel is asked of
// it.
void upsampleNearestNeighbor(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Plane p = planeOf(ctx, x);
    const double sh = ctx.floatValue("scale_factor_height", 1.0);
    const double sw = ctx.floatValue("scale_factor_width", 1.0);
    // The negated form also refuses NaN.
    if (!(sh > 0.0) || !(sw > 0.0)) ctx.fail("scale factors must be positive");
    // Partial pixels are dropped: height 3 at scale 2.5 is 7.5 and gives 7 rows. The indices are
    // then computed from the scale itself, not from 7 / 3.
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
    // An output pixel needs a source pixel to copy. An empty side may still be resized to 0.
    if ((H > 0 && p.height == 0) || (W > 0 && p.width == 0)) ctx.fail("cannot resize an empty image");
    const FloatInput in(x);
    FloatOutput out(x.dtype(), resizedShape(x, H, W));
    // The max only avoids a division by zero for an empty side. The target is 0 then, so no index
    // is computed from that scale.
    nearest(in, p,
            nearestIndices(p.height, H,
                           static_cast<double>(H) / static_cast<double>(std::max<std::int64_t>(p.height, 1))),
            nearestIndices(p.width, W,
                           static_cast<double>(W) / static_cast<double>(std::max<std::int64_t>(p.width, 1))),
            out.data());
    ctx.setOutput(0, out.finish());
}

// Rules that place output pixels on the source axis. coordinates() applies them to a whole axis
// and boxCoordinates() to the span of a box.
enum class Sampling { strictAlignCorners, alignCorners, legacy, offsetCorners, halfPixel, asymmetric };

// For 4 source and 2 output pixels the modes give: strictAlignCorners and alignCorners 0 and 3,
// legacy and asymmetric 0 and 2, offsetCorners 0.75 and 2.25, halfPixel 0.5 and 2.5. Results may
// fall outside the source, so the users of the list clamp them.
Coordinates coordinates(std::int64_t in, std::int64_t out, Sampling mode) {
    Coordinates c(static_cast<std::size_t>(out));
    const double xin = static_cast<double>(in), xout = static_cast<double>(out);
    for (std::int64_t i = 0; i < out; ++i) {
        const double k = static_cast<double>(i);
        double v = 0.0;
        switch (mode) {
        // The two corner modes differ only for a single output pixel, where out - 1 would divide
        // by zero: the strict one takes pixel 0, the other the centre, for example 2 of 5 pixels.
        case Sampling::strictAlignCorners:
            v = out > 1 ? k * (xin - 1) / (xout - 1) : 0.0;
            break;
        case Sampling::alignCorners:
            v = out > 1 ? k * (xin - 1) / (xout - 1) : (xin - 1) / 2;
            break;
        // For more than one output pixel this equals k * in / out, the asymmetric rule, apart from
        // rounding.
        case Sampling::legacy:
            v = out > 1 ? k * (xin - xin / xout) / (xout - 1) : 0.0;
            break;
        case Sampling::offsetCorners: {
            const double delta = std::max(1.0, xin - 1) / xout;
            v = delta / 2 + k * delta;
            break;
        }
        // Aligns pixel centres, so enlarging starts before the source: 2 pixels to 4 puts the
        // first sample at 0.5 * 2 / 4 - 0.5 = -0.25.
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

// Common end of upsampleBilinear() and resizeBilinear(), which differ only in how they arrive at
// the target size and the mode.
void bilinear(OpContext& ctx, const Tensor& x, const Plane& p, std::int64_t H, std::int64_t W,
              Sampling mode) {
    // Without this check interpolate() would clamp to row 0 of a plane that has none.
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
    // The default is the opposite of align_corners, so align_corners = false alone selects
    // halfPixel. Asymmetric sampling needs both set to false, and half_pixel_centers = true needs
    // align_corners = false beside it.
    const bool halfPixel = ctx.boolValue("half_pixel_centers", !alignCorners);
    if (alignCorners && halfPixel) ctx.fail("align_corners and half_pixel_centers cannot both be true");
    const Sampling mode = alignCorners ? Sampling::strictAlignCorners
                          : halfPixel  ? Sampling::halfPixel
                                       : Sampling::asymmetric;
    bilinear(ctx, x, p,
             checkedSide(ctx, std::floor(static_cast<double>(p.height) * sh), "scale_factor_height"),
             checkedSide(ctx, std::floor(static_cast<double>(p.width) * sw), "scale_factor_width"), mode);
}

// Maps the parameter shared by resize_bilinear, resize and crop_resize. Asymmetric is not among
// the results; only upsampleBilinear() selects it.
Sampling samplingMode(const OpContext& ctx) {
    const std::string name = ctx.stringValue("sampling_mode", "DEFAULT");
    if (name == "STRICT_ALIGN_CORNERS") return Sampling::strictAlignCorners;
    if (name == "ALIGN_CORNERS") return Sampling::alignCorners;
    if (name == "OFFSET_CORNERS") return Sampling::offsetCorners;
    if (name == "UNALIGN_CORNERS") return Sampling::halfPixel;
    if (name != "DEFAULT") ctx.fail("unknown sampling_mode '" + name + "'");
    return Sampling::legacy;
}

void resizeBilinear(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Plane p = planeOf(ctx, x);
    const Sampling mode = samplingMode(ctx);
    bilinear(
        ctx, x, p,
        checkedSide(ctx, static_cast<double>(ctx.intValue("target_size_height", 1)), "target_size_height"),
        checkedSide(ctx, static_cast<double>(ctx.intValue("target_size_width", 1)), "target_size_width"),
        mode);
}

// Nearest source index per output index: the legacy mode takes floor(i · in / out) like
// resize_nearest_neighbor; the others round the mode's coordinate.
std::vector<std::int64_t> nearestFor(std::int64_t in, std::int64_t out, Sampling mode) {
    if (mode == Sampling::legacy)
        return nearestIndices(in, out,
                              static_cast<double>(out) / static_cast<double>(std::max<std::int64_t>(in, 1)));
    const Coordinates c = coordinates(in, out, mode);
    std::vector<std::int64_t> v(c.size());
    // Halves round up: halfPixel from 4 to 2 pixels gives 0.5 and 2.5, hence indices 1 and 3. The
    // clamp brings coordinates outside the source back to an edge and needs in to be at least 1,
    // which resize() checks whenever out is above 0.
    for (std::size_t i = 0; i < c.size(); ++i)
        v[i] = std::clamp(static_cast<std::int64_t>(std::floor(c[i] + 0.5f)), std::int64_t{0}, in - 1);
    return v;
}

// Runtime target sizes for the last `resized_dims` dims, right-aligned with `shape`; 0 keeps a size.
void resize(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) && x.dtype() != DType::int32) ctx.fail("x must be fp16, fp32 or int32");
    const Tensor& shapeArg = ctx.in("shape");
    if (shapeArg.rank() != 1 || !isInteger(shapeArg.dtype())) ctx.fail("shape must be a vector of integers");
    const auto target = ctx.ints("shape");
    const std::int64_t dims = ctx.intValue("resized_dims", 0);
    const auto k = static_cast<std::int64_t>(target.size());
    // This and the next check keep the right-aligned indexing below inside both target and
    // outShape.
    if (k > x.rank()) ctx.fail("shape has more entries than x has dims");
    if (dims < 0 || dims > k) ctx.fail("resized_dims must be between 0 and the length of shape");
    if (dims > 2) ctx.fail("resizing more than the last two dims is not supported");
    const std::string interpolation = ctx.stringValue("interpolation_mode", "LINEAR");
    if (interpolation != "LINEAR" && interpolation != "NEAREST_NEIGHBOR")
        ctx.fail("unknown interpolation_mode '" + interpolation + "'");
    const Sampling mode = samplingMode(ctx);
    Shape outShape = x.shape();
    // i counts from the end. For x of shape [1, 3, 4, 5], shape = [9, 0, 10] and resized_dims = 2,
    // the width becomes 10, the 0 keeps height 4, and the 9 is not read.
    for (std::int64_t i = 1; i <= dims; ++i) {
        const std::int64_t size = target[static_cast<std::size_t>(k - i)];
        if (size < 0) ctx.fail("shape has a negative size");
        if (size != 0) outShape[outShape.size() - static_cast<std::size_t>(i)] = size;
    }
    (void)shapeFrom(ctx, outShape);
    // One resized dim is a plane of height 1.
    Plane p;
    // A scalar counts as a plane of one pixel. With resized_dims = 2 the checks above guarantee a
    // rank of at least 2, so the second last dim exists.
    p.width = x.rank() > 0 ? x.shape().back() : 1;
    p.height = dims == 2 ? x.shape()[x.shape().size() - 2] : 1;
    // Whatever is not height or width becomes planes: [2, 3, 4] with one resized dim is 6 planes
    // of 1 by 4. An empty plane would divide by zero and counts as none.
    p.planes = p.height * p.width > 0 ? x.count() / (p.height * p.width) : 0;
    const std::int64_t H = dims == 2 ? outShape[outShape.size() - 2] : 1;
    const std::int64_t W = dims >= 1 ? outShape.back() : p.width;
    // Both interpolation paths index pixel 0 at the least, so a source side of 0 can only produce
    // an output side of 0.
    if ((H > 0 && p.height == 0) || (W > 0 && p.width == 0)) ctx.fail("cannot resize an empty tensor");
    const FloatInput in(x);
    FloatOutput out(x.dtype(), outShape, false);
    if (interpolation == "LINEAR")
        interpolate(in, p, coordinates(p.height, H, mode), coordinates(p.width, W, mode), out.data());
    else
        nearest(in, p, nearestFor(p.height, H, mode), nearestFor(p.width, W, mode), out.data());
    ctx.setOutput(0, out.finish());
}

// Removes crop_height = (top, bottom) rows and crop_width = (left, right) columns.
void crop(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    // Strings are refused because the rows are copied below as raw bytes.
    if (x.rank() < 2 || x.dtype() == DType::string) ctx.fail("x must be a tensor of rank 2 or more");
    const auto ch = ctx.ints("crop_height", {0, 0});
    const auto cw = ctx.ints("crop_width", {0, 0});
    if (ch.size() != 2 || cw.size() != 2) ctx.fail("crop_height and crop_width need two values each");
    const std::int64_t h = x.shape()[x.shape().size() - 2], w = x.shape().back();
    // Each side against what the other leaves: their sum may overflow.
    if (ch[0] < 0 || ch[1] < 0 || cw[0] < 0 || cw[1] < 0 || ch[0] > h || ch[1] > h - ch[0] || cw[0] > w ||
        cw[1] > w - cw[0])
        ctx.fail("crop of " + shapeText(ch) + " x " + shapeText(cw) + " does not fit " +
                 shapeText(x.shape()));
    const std::int64_t H = h - ch[0] - ch[1], W = w - cw[0] - cw[1];
    Tensor out(x.dtype(), resizedShape(x, H, W));
    // Guards the division for an image without pixels, which has no rows to copy.
    const std::int64_t planes = h * w > 0 ? x.count() / (h * w) : 0;
    const std::int64_t size = storageSize(x.dtype());
    const auto rowBytes = static_cast<std::size_t>(W * size);
    // Each kept row is contiguous and moves in one copy. For a 4 by 5 image with crop_height (1,
    // 1) and crop_width (2, 0), the output is 2 by 3 and its first row starts at source element 1
    // * 5 + 2 = 7. A row of no bytes ends the inner loop at once.
    for (std::int64_t n = 0; n < planes; ++n)
        for (std::int64_t i = 0; i < H && rowBytes > 0; ++i)
            std::memcpy(out.mutableBytes() + (n * H + i) * W * size,
                        x.bytes() + ((n * h + i + ch[0]) * w + cw[0]) * size, rowBytes);
    ctx.setOutput(0, std::move(out));
}

// One region to sample from one image. Whole coordinates are pixel centres and both ends are
// inclusive, so top 2 and bottom 5 span four rows.
struct Box {
    std::int64_t image = 0;
    double top = 0, left = 0, bottom = 0, right = 0; // pixel coordinates
};

// Boxes as four numbers each in `mode`'s order, scaled to pixel coordinates.
Box boxFrom(const OpContext& ctx, const float* v, const std::string& mode, bool normalized, double scale,
            std::int64_t height, std::int64_t width) {
    double a = v[0], b = v[1], c = v[2], d = v[3];
    // Brings width-first input into height-first order, so the two layouts below need only one
    // form each.
    if (mode == "CORNERS_WIDTH_FIRST" || mode == "CENTER_SIZE_WIDTH_FIRST") {
        std::swap(a, b);
        std::swap(c, d);
    }
    Box box;
    if (mode == "CORNERS_HEIGHT_FIRST" || mode == "CORNERS_WIDTH_FIRST") {
        box = {0, a, b, c, d};
    } else if (mode == "CENTER_SIZE_HEIGHT_FIRST" || mode == "CENTER_SIZE_WIDTH_FIRST") {
        // Here a, b are the centre and c, d the size. The values 5, 4, 2, 6 give top 4, left 1,
        // bottom 6, right 7.
        box = {0, a - c / 2, b - d / 2, a + c / 2, b + d / 2};
    } else {
        ctx.fail("unknown box_coordinate_mode '" + mode + "'");
    }
    // Normalized coordinates reach from the first pixel centre to the last: with height 5, 0.5
    // becomes row 2 and 1.0 row 4. spatial_scale is then ignored; otherwise it applies to both
    // axes.
    const double sy = normalized ? static_cast<double>(height - 1) : scale;
    const double sx = normalized ? static_cast<double>(width - 1) : scale;
    box.top *= sy;
    box.bottom *= sy;
    box.left *= sx;
    box.right *= sx;
    return box;
}

// Sample positions of `out` points across [start, end]: the sampling mode's coordinates for a
// source of (end - start + 1) pixels, moved to start.
Coordinates boxCoordinates(double start, double end, std::int64_t out, Sampling mode) {
    // The end pixel belongs to the box, so 2 to 5 has an extent of 4. With two samples,
    // strictAlignCorners gives 2 and 5, halfPixel 2.5 and 4.5.
    const double extent = end - start + 1;
    Coordinates c(static_cast<std::size_t>(out));
    for (std::int64_t i = 0; i < out; ++i) {
        const double k = static_cast<double>(i), n = static_cast<double>(out);
        double v = 0.0;
        switch (mode) {
        case Sampling::strictAlignCorners:
            v = out > 1 ? k * (extent - 1) / (n - 1) : 0.0;
            break;
        case Sampling::alignCorners:
            v = out > 1 ? k * (extent - 1) / (n - 1) : (extent - 1) / 2;
            break;
        case Sampling::legacy:
            v = out > 1 ? k * (extent - extent / n) / (n - 1) : 0.0;
            break;
        case Sampling::offsetCorners: {
            const double delta = std::max(1.0, extent - 1) / n;
            v = delta / 2 + k * delta;
            break;
        }
        // samplingMode() does not return asymmetric, so in practice this is the halfPixel rule.
        case Sampling::halfPixel:
        case Sampling::asymmetric:
            v = (k + 0.5) * extent / n - 0.5;
            break;
        }
        // Moved to the start but not clamped, since cropResize() has to see which samples leave
        // the image.
        c[static_cast<std::size_t>(i)] = static_cast<float>(start + v);
    }
    return c;
}

// The boxes to crop and the output shape: boxes [N, 4] with box_indices [N] give [N, C, h, w];
// a region tensor roi [N, 1, 4 or 5, 1, 1] gives [N, B, C, h, w], where a region without an image
// index crops every image.
std::vector<Box> boxesOf(const OpContext& ctx, const Shape& image, std::int64_t th, std::int64_t tw,
                         Shape& outShape) {
    const std::int64_t B = image[0], C = image[1], h = image[2], w = image[3];
    const bool normalized = ctx.boolValue("normalized_coordinates", false);
    const double scale = ctx.floatValue("spatial_scale", 1.0);
    const std::string boxMode = ctx.stringValue("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
    std::vector<Box> boxes;
    // When boxes is present it decides the form and roi is not looked at.
    if (ctx.has("boxes")) {
        const Tensor& b = ctx.in("boxes");
        if (!isFloat(b.dtype()) || b.rank() != 2 || b.shape()[1] != 4) ctx.fail("boxes must be [N, 4]");
        const std::int64_t n = b.shape()[0];
        std::vector<std::int64_t> images = ctx.ints("box_indices");
        // Without indices the pairing is accepted only when it is plain: a single image serves all
        // boxes, or box i crops image i when the counts match.
        if (images.empty() && n > 0) {
            if (B != 1 && B != n) ctx.fail("box_indices are needed to tell which image each box crops");
            for (std::int64_t i = 0; i < n; ++i) images.push_back(B == 1 ? 0 : i);
        }
        if (static_cast<std::int64_t>(images.size()) != n) ctx.fail("box_indices need one index per box");
        const FloatInput v(b);
        for (std::int64_t i = 0; i < n; ++i) {
            Box box = boxFrom(ctx, v.data() + i * 4, boxMode, normalized, scale, h, w);
            // Indices are stored as given; cropResize() checks their range for both input forms.
            box.image = images[static_cast<std::size_t>(i)];
            boxes.push_back(box);
        }
        outShape = {n, C, th, tw};
        return boxes;
    }
    const Tensor& roi = ctx.in("roi");
    if (!isFloat(roi.dtype()) || roi.rank() != 5 || roi.shape()[1] != 1 ||
        (roi.shape()[2] != 4 && roi.shape()[2] != 5) || roi.shape()[3] != 1 || roi.shape()[4] != 1)
        ctx.fail("roi must be [N, 1, 4, 1, 1] or [N, 1, 5, 1, 1]");
    const std::int64_t n = roi.shape()[0], k = roi.shape()[2];
    // Five numbers name their image, so the second dim is 1. Four numbers crop each of the B
    // images, so it is B.
    outShape = shapeFrom(ctx, {n, k == 5 ? 1 : B, C, th, tw});
    // A region without an image index is one box per image, of which an empty x may have any
    // number: for an empty result there is nothing to crop.
    if (k == 4 && elementCount(outShape) == 0) return boxes;
    const FloatInput v(roi);
    for (std::int64_t i = 0; i < n; ++i) {
        const float* row = v.data() + i * k;
        if (k == 5) {
            // The image index comes first in a row of five, so the coordinates start one further
            // on.
            Box box = boxFrom(ctx, row + 1, boxMode, normalized, scale, h, w);
            box.image = static_cast<std::int64_t>(row[0]);
            boxes.push_back(box);
            continue;
        }
        // Boxes are listed by region, then by image, which is the order of the first two output
        // dims. cropResize() writes its results in list order and relies on that.
        for (std::int64_t image = 0; image < B; ++image) {
            Box box = boxFrom(ctx, row, boxMode, normalized, scale, h, w);
            box.image = image;
            boxes.push_back(box);
        }
    }
    return boxes;
}

// Bilinear samples of each box of each image; samples outside the image take pad_value.
void cropResize(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) || x.rank() != 4) ctx.fail("x must be an fp16 or fp32 tensor [B, C, H, W]");
    const std::int64_t B = x.shape()[0], C = x.shape()[1], h = x.shape()[2], w = x.shape()[3];
    const std::int64_t th = ctx.intValue("target_height", 1), tw = ctx.intValue("target_width", 1);
    if (th < 0 || tw < 0) ctx.fail("target sizes must not be negative");
    const float pad = static_cast<float>(ctx.floatValue("pad_value", 0.0));
    const Sampling mode = samplingMode(ctx);
    Shape outShape;
    const std::vector<Box> boxes = boxesOf(ctx, x.shape(), th, tw, outShape);
    (void)shapeFrom(ctx, outShape);
    // Every index is checked before the first pixel is read, because src is computed from it
    // directly.
    for (const auto& box : boxes)
        if (box.image < 0 || box.image >= B)
            ctx.fail("box image index " + std::to_string(box.image) + " is out of range for " +
                     std::to_string(B) + " images");
    const FloatInput in(x);
    FloatOutput out(x.dtype(), outShape, false);
    // Runs through the output once without being recomputed: the loops over boxes, channels, rows
    // and columns nest in the order of the output dims.
    float* dst = out.data();
    for (const auto& box : boxes) {
        // The positions depend on the box alone, so its channels share them.
        const Coordinates ys = boxCoordinates(box.top, box.bottom, th, mode);
        const Coordinates xs = boxCoordinates(box.left, box.right, tw, mode);
        for (std::int64_t c = 0; c < C; ++c) {
            const float* src = in.data() + (box.image * C + c) * h * w;
            for (std::int64_t i = 0; i < th; ++i) {
                const float y = ys[static_cast<std::size_t>(i)];
                // A NaN coordinate fails the test and counts as outside. So does any row of an
                // image with height 0, which is why an empty image needs no check of its own and
                // gives only padding.
                const bool rowInside = y >= 0.0f && y <= static_cast<float>(h - 1);
                // Outside rows take 0 so that a far-off coordinate is not converted to an integer;
                // y0 and fy go unused for them.
                const auto y0 = rowInside ? static_cast<std::int64_t>(std::floor(y)) : 0;
                const std::int64_t y1 = std::min(y0 + 1, h - 1);
                const float fy = y - static_cast<float>(y0);
                // dst advances in the loop header, so the continue after a padded sample moves it
                // on as well.
                for (std::int64_t j = 0; j < tw; ++j, ++dst) {
                    const float xv = xs[static_cast<std::size_t>(j)];
                    if (!rowInside || !(xv >= 0.0f && xv <= static_cast<float>(w - 1))) {
                        *dst = pad;
                        continue;
                    }
                    // Same blend as in interpolate(), but the test above takes the place of the
                    // clamp: samples beyond the edge are padded, not repeated from it.
                    const auto x0 = static_cast<std::int64_t>(std::floor(xv));
                    const std::int64_t x1 = std::min(x0 + 1, w - 1);
                    const float fx = xv - static_cast<float>(x0);
                    const float top = src[y0 * w + x0] * (1 - fx) + src[y0 * w + x1] * fx;
                    const float bottom = src[y1 * w + x0] * (1 - fx) + src[y1 * w + x1] * fx;
                    *dst = top * (1 - fy) + bottom * fy;
                }
            }
        }
    }
    ctx.setOutput(0, out.finish());
}

} // namespace

// The ops are registered with kAnyType, so each kernel checks the dtype itself: planeOf() for the
// upsample ops and the two with fixed target sizes, own tests in resize(), crop() and
// cropResize().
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
    // shape carries no kConst, unlike resized_dims, which fits its use as a size computed while
    // the model runs.
    r.add({"resize",
           17,
           {x,
            {"shape", kRequired},
            {"resized_dims", kRequired | kConst},
            {"interpolation_mode", kConst},
            {"sampling_mode", kConst}},
           resize,
           {},
           kAnyType});
    r.add({"crop",
           15,
           {x, {"crop_height", kRequired | kConst}, {"crop_width", kRequired | kConst}},
           crop,
           {},
           kAnyType});
    // roi and boxes are both optional here because either one will do; boxesOf() chooses between
    // them and reads box_indices only together with boxes.
    r.add({"crop_resize",
           15,
           {x,
            {"roi", 0},
            {"boxes", 0},
            {"box_indices", 0},
            {"target_height", kConst},
            {"target_width", kConst},
            {"normalized_coordinates", kConst},
            {"spatial_scale", kConst},
            {"box_coordinate_mode", kConst},
            {"sampling_mode", kConst},
            {"pad_value", kConst}},
           cropResize,
           {},
           kAnyType});
}

} // namespace platform::ml
