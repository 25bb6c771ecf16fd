// Convolution (im2col + sgemm), transposed convolution and pooling over 1 to 3 spatial dims.
// Shapes are handled as three spatial dims, with leading 1s for fewer.

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/Parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace platform::ml {
namespace {

// An empty result is set at once: the loops of a convolution or a pooling would still count
// through every batch, group or plane of it. Whether it was.
bool setWhenEmpty(OpContext& ctx, const Tensor& x, const Shape& outShape) {
    if (elementCount(outShape) != 0) return false;
    // The result keeps the element type of x, as the non-empty path of each caller does.
    ctx.setOutput(0, Tensor(x.dtype(), outShape));
    return true;
}

using Dims3 = std::array<std::int64_t, 3>;

// Bound on strides, dilations, kernel sizes and pads, far above any real model's, so that size
// arithmetic on them cannot overflow.
constexpr std::int64_t kMaxWindow = std::int64_t{1} << 20;

// Sizes of one sliding window operation, aligned to the right: a 1D input of length 8 is stored as
// {1, 1, 8} and its parameters sit at index 2. The defaults make the unused leading dims neutral,
// since a kernel, stride and input of 1 without padding give an output of 1. Conv and pooling read
// `before` and `after` as padding; convTranspose uses `before` as the amount cropped from the
// start and leaves `after` at 0.
struct Window {
    int spatial = 0; // 1..3
    Dims3 input{1, 1, 1};
    Dims3 kernel{1, 1, 1};
    Dims3 stride{1, 1, 1};
    Dims3 dilation{1, 1, 1};
    Dims3 before{0, 0, 0};
    Dims3 after{0, 0, 0};
    Dims3 output{1, 1, 1};
};

// Spatial parameter lists (strides, dilations, kernel sizes) into three dims.
Dims3 spatialParam(const OpContext& ctx, const char* name, int spatial, std::int64_t fallback) {
    // Unused leading dims keep the value 1. With two spatial dims, strides [2, 3] become {1, 2,
    // 3}; a missing list becomes `fallback` for each spatial dim.
    Dims3 d{1, 1, 1};
    const auto values =
        ctx.ints(name, std::vector<std::int64_t>(static_cast<std::size_t>(spatial), fallback));
    if (static_cast<int>(values.size()) != spatial)
        ctx.fail(std::string(name) + " needs " + std::to_string(spatial) + " values");
    for (int i = 0; i < spatial; ++i) {
        // Zero is refused along with negative values, because strides are used as divisors in
        // planWindow.
        if (values[static_cast<std::size_t>(i)] <= 0 || values[static_cast<std::size_t>(i)] > kMaxWindow)
            ctx.fail(std::string(name) + " must be between 1 and " + std::to_string(kMaxWindow));
        d[static_cast<std::size_t>(3 - spatial + i)] = values[static_cast<std::size_t>(i)];
    }
    return d;
}

// Padding and output sizes for conv and pooling.
void planWindow(const OpContext& ctx, Window& w, bool allowCeil) {
    // Expects input, kernel, stride and dilation to be filled in already, and derives before,
    // after and output from them. The `pad` list is used only with pad_type "custom"; with the
    // other types its values are ignored.
    const std::string padType = ctx.stringValue("pad_type", "valid");
    const auto pads = ctx.ints("pad", std::vector<std::int64_t>(static_cast<std::size_t>(2 * w.spatial), 0));
    const bool ceil = allowCeil && ctx.boolValue("ceil_mode", false);
    for (int s = 0; s < w.spatial; ++s) {
        const auto i = static_cast<std::size_t>(3 - w.spatial + s);
        // Extent of the kernel once dilated: 3 taps with dilation 2 reach over (3 - 1) * 2 + 1 = 5
        // elements.
        const std::int64_t k = (w.kernel[i] - 1) * w.dilation[i] + 1;
        const std::int64_t d = w.input[i];
        if (padType == "custom") {
            if (static_cast<int>(pads.size()) != 2 * w.spatial)
                ctx.fail("pad needs " + std::to_string(2 * w.spatial) + " values");
            // Pads come in pairs per spatial dim, start then end: [1, 2, 3, 4] pads the first dim
            // by 1 and 2 and the second by 3 and 4.
            w.before[i] = pads[static_cast<std::size_t>(2 * s)];
            w.after[i] = pads[static_cast<std::size_t>(2 * s + 1)];
            if (w.before[i] < 0 || w.after[i] < 0 || w.before[i] > kMaxWindow || w.after[i] > kMaxWindow)
                ctx.fail("padding out of range");
        } else if (padType == "same" || padType == "same_lower") {
            // Chooses the padding that makes the output ceil(d / stride). For d = 6, stride 2 and
            // k = 3 the output is 3 and the total is (3 - 1) * 2 + 3 - 6 = 1. A stride larger than
            // the kernel can make this negative, hence the clamp to 0.
            const std::int64_t total =
                std::max<std::int64_t>(0, ((d + w.stride[i] - 1) / w.stride[i] - 1) * w.stride[i] + k - d);
            // An odd total cannot be split evenly. "same" puts the extra element at the end and
            // "same_lower" at the start, so a total of 1 gives 0 and 1, or 1 and 0.
            w.before[i] = padType == "same" ? total / 2 : total - total / 2;
            w.after[i] = total - w.before[i];
        } else if (padType != "valid") {
            ctx.fail("unknown pad_type '" + padType + "'");
        }
        // Span is how far the window can slide from its first position.
        const std::int64_t span = d + w.before[i] + w.after[i] - k;
        // Has to come before the division below: integer division truncates toward zero, so a span
        // of -1 with stride 2 would otherwise yield an output of 1.
        if (span < 0) ctx.fail("the kernel is larger than the padded input");
        // With d = 6, k = 3, stride 2 and no padding the span is 3, which gives 2 outputs rounded
        // down and 3 rounded up.
        w.output[i] = (ceil ? (span + w.stride[i] - 1) / w.stride[i] : span / w.stride[i]) + 1;
        // Rounding up may add a window that starts at or beyond the end of the input, where it
        // would see no real element. For d = 5, k = 1 and stride 3 the rounded count is 3, but the
        // third window would start at 6, so 2 remain.
        if (ceil && (w.output[i] - 1) * w.stride[i] >= d + w.before[i]) --w.output[i];
    }
}

// Fills in only the spatial count and the input sizes. The caller sets the kernel and strides, and
// where it has them the dilations, before the output can be planned.
Window windowFor(const OpContext& ctx, const Tensor& x, int minSpatial = 1) {
    if (x.rank() < 2 + minSpatial || x.rank() > 5)
        ctx.fail("x must be [N, C, spatial...] with 1 to 3 spatial dims");
    Window w;
    w.spatial = static_cast<int>(x.rank() - 2);
    for (int s = 0; s < w.spatial; ++s)
        w.input[static_cast<std::size_t>(3 - w.spatial + s)] = x.shape()[static_cast<std::size_t>(2 + s)];
    return w;
}

// Drops the leading dims again, so a 1D operation returns [n, c, length] and not five dims.
Shape outputShape(std::int64_t n, std::int64_t c, const Window& w) {
    Shape s{n, c};
    for (int i = 0; i < w.spatial; ++i) s.push_back(w.output[static_cast<std::size_t>(3 - w.spatial + i)]);
    return s;
}

// Has no overflow check of its own. The callers take the product of output sizes only after
// shapeFrom has accepted the output shape.
std::int64_t product(const Dims3& d) {
    return d[0] * d[1] * d[2];
}

// Weight is [Cout, Cin / groups, kernel...]. Each batch and group becomes one matrix product: the
// weight as coutG x rows, times the unfolded input as rows x outSize. For x [1, 4, 8, 8], weight
// [6, 2, 3, 3] and 2 groups, that is 3 x 18 times 18 x 36. The output takes the element type of x,
// whatever the weight's type is.
void conv(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& weight = ctx.in("weight");
    const Tensor* bias = ctx.optional("bias");
    if (!isFloat(x.dtype()) || !isFloat(weight.dtype())) ctx.fail("x and weight must be fp16 or fp32");
    Window w = windowFor(ctx, x);
    const std::int64_t N = x.shape()[0], Cin = x.shape()[1];
    const std::int64_t groups = ctx.intValue("groups", 1);
    // Equal ranks are needed before the weight's channel and kernel dims are indexed.
    if (weight.rank() != x.rank())
        ctx.fail("weight " + shapeText(weight.shape()) + " does not match x " + shapeText(x.shape()));
    const std::int64_t Cout = weight.shape()[0];
    // The test for groups <= 0 comes first so that the remainders never divide by zero. Zero
    // channels pass with any positive group count, since 0 % groups is 0.
    if (groups <= 0 || Cin % groups != 0 || Cout % groups != 0 || weight.shape()[1] != Cin / groups)
        ctx.fail("weight " + shapeText(weight.shape()) + " and groups " + std::to_string(groups) +
                 " do not match x " + shapeText(x.shape()));
    if (bias && bias->count() != Cout) ctx.fail("bias needs " + std::to_string(Cout) + " values");
    for (int s = 0; s < w.spatial; ++s)
        w.kernel[static_cast<std::size_t>(3 - w.spatial + s)] =
            weight.shape()[static_cast<std::size_t>(2 + s)];
    w.stride = spatialParam(ctx, "strides", w.spatial, 1);
    w.dilation = spatialParam(ctx, "dilations", w.spatial, 1);
    // Ceil rounding is switched off here, so the output size is always rounded down.
    planWindow(ctx, w, false);
    const Shape outShape = shapeFrom(ctx, outputShape(N, Cout, w));
    // A group count is anything that divides no channels.
    if (setWhenEmpty(ctx, x, outShape)) return;
    const std::int64_t cinG = Cin / groups, coutG = Cout / groups;
    const std::int64_t kSize = product(w.kernel), inSize = product(w.input), outSize = product(w.output);
    const std::int64_t rows = cinG * kSize;
    // A 1x1 window with unit strides and no padding reads the input as it lies: no im2col copy.
    bool direct = kSize == 1 && outSize == inSize;
    // Dilation needs no test, because a kernel of one tap has nothing to spread.
    for (std::size_t i = 0; i < 3; ++i)
        direct = direct && w.stride[i] == 1 && w.before[i] == 0 && w.after[i] == 0;
    // A template for every product. The operand and output helpers below are handed its fields, so
    // they have to be constructed before the loop starts copying it.
    GemmCall base = rowMajorProduct(false, false, coutG, outSize, rows, nullptr, nullptr, nullptr);
    const ProductOperand fw(weight, base.a, base.aHalf);
    // Exactly one of the two is constructed: directInput when the product reads x in place, fx
    // when the unfolding below reads it as floats.
    std::optional<ProductOperand> directInput;
    std::optional<FloatInput> fx;
    if (direct)
        directInput.emplace(x, base.b, base.bHalf);
    else
        fx.emplace(x);
    std::optional<FloatInput> fb;
    if (bias) fb.emplace(*bias);
    ProductOutput out(x.dtype(), outShape, base);
    std::shared_ptr<void> colBuffer;
    if (!direct) {
        // Empty operands may still have sizes whose unfolded input would not fit in memory.
        if (rows > 0 && outSize > kMaxTensorElements / rows)
            ctx.fail("the unfolded input of " + std::to_string(rows) + " x " + std::to_string(outSize) +
                     " values is too large");
        // One buffer serves all batches and groups, because the unfolding writes every element of
        // it, padding included, before each product.
        colBuffer = recycledBuffer(static_cast<std::size_t>(rows * outSize) * sizeof(float), false);
    }
    float* col = static_cast<float*>(colBuffer.get());
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t g = 0; g < groups; ++g) {
            GemmCall call = base;
            // Moves a copy of the template to this batch and group. In the example above, group 1
            // starts 3 * 18 = 54 values into the weight. The weight offset does not depend on n,
            // as all batches share it. The input offset is 0 on the unfolded path, where the
            // buffer always starts at col.
            call.advance(g * coutG * rows, direct ? (n * Cin + g * cinG) * inSize : 0,
                         (n * Cout + g * coutG) * outSize);
            if (!direct) {
                const float* input = fx->data() + (n * Cin + g * cinG) * inSize;
                // col[(c, k0, k1, k2), (o0, o1, o2)] = padded input under that kernel tap.
                parallelFor(rows, 1, [&](std::int64_t begin, std::int64_t end) {
                    // Each r fills its own stretch of outSize values, so ranges running in
                    // parallel never write to the same place.
                    for (std::int64_t r = begin; r < end; ++r) {
                        // Splits the row number into channel and kernel tap. With a kernel of {1,
                        // 3, 3}, r = 14 is channel 1 and tap 5, which is k0 = 0, k1 = 1, k2 = 2.
                        const std::int64_t c = r / kSize;
                        const std::int64_t k0 = (r % kSize) / (w.kernel[1] * w.kernel[2]);
                        const std::int64_t k1 = (r % (w.kernel[1] * w.kernel[2])) / w.kernel[2];
                        const std::int64_t k2 = r % w.kernel[2];
                        const float* plane = input + c * inSize;
                        float* dst = col + r * outSize;
                        for (std::int64_t o0 = 0; o0 < w.output[0]; ++o0) {
                            // Position in the unpadded input, which may lie outside it: with a
                            // leading pad of 1, output 0 and tap 0 give -1, and that reads as 0.
                            const std::int64_t i0 = o0 * w.stride[0] + k0 * w.dilation[0] - w.before[0];
                            for (std::int64_t o1 = 0; o1 < w.output[1]; ++o1) {
                                const std::int64_t i1 = o1 * w.stride[1] + k1 * w.dilation[1] - w.before[1];
                                // Settled once per output row; only i2 still changes in the inner
                                // loop. A row outside the input still writes its zeros, so that
                                // dst stays in step.
                                const bool rowInside =
                                    i0 >= 0 && i0 < w.input[0] && i1 >= 0 && i1 < w.input[1];
                                for (std::int64_t o2 = 0; o2 < w.output[2]; ++o2) {
                                    const std::int64_t i2 =
                                        o2 * w.stride[2] + k2 * w.dilation[2] - w.before[2];
                                    *dst++ = rowInside && i2 >= 0 && i2 < w.input[2]
                                                 ? plane[(i0 * w.input[1] + i1) * w.input[2] + i2]
                                                 : 0.0f;
                                }
                            }
                        }
                    }
                });
                call.b = col;
            }
            // One bias value per output channel, so the group takes its own coutG values.
            if (fb) call.rowBias = fb->data() + g * coutG;
            gemm(call);
        }
    ctx.setOutput(0, out.finish());
}

// Runs a convolution backwards: each input element is multiplied by the whole kernel and added
// into the output at its stride position. Weight is [Cin, Cout / groups, kernel...], with the
// input channels first, unlike conv. A matrix product forms all the contributions of a group, then
// the loops below scatter them.
void convTranspose(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& weight = ctx.in("weight");
    const Tensor* bias = ctx.optional("bias");
    if (!isFloat(x.dtype()) || !isFloat(weight.dtype())) ctx.fail("x and weight must be fp16 or fp32");
    Window w = windowFor(ctx, x);
    const std::int64_t N = x.shape()[0], Cin = x.shape()[1];
    const std::int64_t groups = ctx.intValue("groups", 1);
    if (weight.rank() != x.rank() || weight.shape()[0] != Cin || groups <= 0 || Cin % groups != 0)
        ctx.fail("weight " + shapeText(weight.shape()) + " does not match x " + shapeText(x.shape()));
    const std::int64_t coutG = weight.shape()[1];
    // When x has no channels, any positive group count passes the check above, so the product for
    // Cout is bounded here before it is formed.
    if (coutG > 0 && groups > kMaxTensorElements / coutG)
        ctx.fail(std::to_string(groups) + " groups of " + std::to_string(coutG) + " channels are too many");
    const std::int64_t Cout = coutG * groups, cinG = Cin / groups;
    if (bias && bias->count() != Cout) ctx.fail("bias needs " + std::to_string(Cout) + " values");
    for (int s = 0; s < w.spatial; ++s)
        w.kernel[static_cast<std::size_t>(3 - w.spatial + s)] =
            weight.shape()[static_cast<std::size_t>(2 + s)];
    w.stride = spatialParam(ctx, "strides", w.spatial, 1);
    w.dilation = spatialParam(ctx, "dilations", w.spatial, 1);
    const std::string padType = ctx.stringValue("pad_type", "valid");
    const auto pads = ctx.ints("pad", std::vector<std::int64_t>(static_cast<std::size_t>(2 * w.spatial), 0));
    const auto target = ctx.ints("output_shape");
    Dims3 full{1, 1, 1};
    for (int s = 0; s < w.spatial; ++s) {
        const auto i = static_cast<std::size_t>(3 - w.spatial + s);
        // Size before cropping: 3 inputs with stride 2 and a kernel of 3 cover (3 - 1) * 2 + 2 + 1
        // = 7 positions.
        full[i] = (w.input[i] - 1) * w.stride[i] + (w.kernel[i] - 1) * w.dilation[i] + 1;
        if (padType == "custom") {
            if (static_cast<int>(pads.size()) != 2 * w.spatial)
                ctx.fail("pad needs " + std::to_string(2 * w.spatial) + " values");
            for (const auto pad :
                 {pads[static_cast<std::size_t>(2 * s)], pads[static_cast<std::size_t>(2 * s + 1)]})
                if (pad < -kMaxWindow || pad > kMaxWindow) ctx.fail("padding out of range");
            // Padding crops here instead of adding. A negative leading pad is refused further
            // down, while a negative trailing pad lengthens the output beyond the full size.
            w.before[i] = pads[static_cast<std::size_t>(2 * s)];
            w.output[i] =
                full[i] - pads[static_cast<std::size_t>(2 * s)] - pads[static_cast<std::size_t>(2 * s + 1)];
        } else if (padType == "same") {
            // The output is exactly input * stride, and half of the excess, rounded down, is
            // cropped at the start. For 3 inputs with stride 2, a kernel of 4 gives 8 - 6 = 2 and
            // crops 1; a kernel of 3 gives 7 - 6 = 1 and crops 0.
            w.output[i] = w.input[i] * w.stride[i];
            w.before[i] = std::max<std::int64_t>(0, full[i] - w.output[i]) / 2;
        } else if (padType == "valid") {
            w.output[i] = full[i];
        } else {
            ctx.fail("unknown pad_type '" + padType + "'");
        }
        // An explicit output_shape replaces the computed size but leaves the crop at the start as
        // pad_type set it. It may list the spatial sizes alone or follow two leading entries,
        // which are not read: with four entries and two spatial dims, entries 2 and 3 count.
        if (!target.empty()) {
            const auto t = static_cast<int>(target.size());
            if (t != w.spatial && t != w.spatial + 2) ctx.fail("output_shape has the wrong length");
            w.output[i] = target[static_cast<std::size_t>(t - w.spatial + s)];
        }
        if (w.output[i] < 0 || w.before[i] < 0) ctx.fail("negative output size");
    }
    // Checked before any product of the sizes is formed: output_shape may hold anything.
    const Shape outShape = shapeFrom(ctx, outputShape(N, Cout, w));
    if (setWhenEmpty(ctx, x, outShape)) return;
    const std::int64_t kSize = product(w.kernel), inSize = product(w.input), outSize = product(w.output);
    // Bounds the scratch buffer, whose size the output shape does not limit. The first test also
    // keeps the division away from zero.
    if (coutG * kSize > 0 && inSize > kMaxTensorElements / (coutG * kSize))
        ctx.fail("the products of " + std::to_string(coutG * kSize) + " x " + std::to_string(inSize) +
                 " values are too large");
    const FloatInput fx(x), fw(weight);
    // The scatter adds into this output, so it has to start out as zeros.
    FloatOutput out(x.dtype(), outShape);
    // Holds one row per output channel and kernel tap and one column per input position; it is
    // reused for every batch and group.
    std::vector<float> cols(static_cast<std::size_t>(coutG * kSize * inSize));
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t g = 0; g < groups; ++g) {
            // cols[(co, k), i] = Σ_ci W[ci, co, k] · x[ci, i]
            gemm(rowMajorProduct(true, false, coutG * kSize, inSize, cinG,
                                 fw.data() + g * cinG * coutG * kSize,
                                 fx.data() + (n * Cin + g * cinG) * inSize, cols.data()));
            for (std::int64_t co = 0; co < coutG; ++co) {
                float* plane = out.data() + (n * Cout + g * coutG + co) * outSize;
                for (std::int64_t k = 0; k < kSize; ++k) {
                    // Turns the flat tap number into coordinates, last dim fastest: with a kernel
                    // of {1, 3, 3}, tap 5 is (0, 1, 2). The input position i is split in the same
                    // way below.
                    const std::int64_t k0 = k / (w.kernel[1] * w.kernel[2]),
                                       k1 = (k / w.kernel[2]) % w.kernel[1], k2 = k % w.kernel[2];
                    const float* src = cols.data() + (co * kSize + k) * inSize;
                    for (std::int64_t i = 0; i < inSize; ++i) {
                        const std::int64_t i0 = i / (w.input[1] * w.input[2]),
                                           i1 = (i / w.input[2]) % w.input[1], i2 = i % w.input[2];
                        // The mapping conv uses for reading, used here for writing. With stride 2,
                        // dilation 1 and a crop of 1, input 1 and tap 2 land on 1 * 2 + 2 - 1 = 3.
                        const std::int64_t p0 = i0 * w.stride[0] + k0 * w.dilation[0] - w.before[0];
                        const std::int64_t p1 = i1 * w.stride[1] + k1 * w.dilation[1] - w.before[1];
                        const std::int64_t p2 = i2 * w.stride[2] + k2 * w.dilation[2] - w.before[2];
                        // Contributions that fall in the cropped border, or beyond a smaller
                        // output_shape, are dropped.
                        if (p0 < 0 || p0 >= w.output[0] || p1 < 0 || p1 >= w.output[1] || p2 < 0 ||
                            p2 >= w.output[2])
                            continue;
                        // Several inputs can reach the same output: with stride 2, a kernel of 3
                        // and no crop, position 2 receives input 0 through tap 2 and input 1
                        // through tap 0.
                        plane[(p0 * w.output[1] + p1) * w.output[2] + p2] += src[i];
                    }
                }
            }
        }
    // Added after all scattering, once per output position. Inside the scatter it would be counted
    // once for each overlapping contribution.
    if (bias) {
        const FloatInput fb(*bias);
        for (std::int64_t n = 0; n < N; ++n)
            for (std::int64_t c = 0; c < Cout; ++c)
                for (std::int64_t i = 0; i < outSize; ++i) out.data()[(n * Cout + c) * outSize + i] += fb[c];
    }
    ctx.setOutput(0, out.finish());
}

enum class Pool { average, maximum, l2 };

// Pools each channel of each batch on its own, visiting every tap of every window. There is no
// dilation parameter, so the window keeps its dilation of 1 and taps are adjacent elements.
void pool(OpContext& ctx, Pool kind) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
    Window w = windowFor(ctx, x);
    w.kernel = spatialParam(ctx, "kernel_sizes", w.spatial, 1);
    w.stride = spatialParam(ctx, "strides", w.spatial, 1);
    // ceil_mode is consulted for average and maximum only; l2 always rounds down.
    planWindow(ctx, w, kind != Pool::l2);
    const bool exclude = ctx.boolValue("exclude_padding_from_average", false);
    const Shape outShape = shapeFrom(ctx, outputShape(x.shape()[0], x.shape()[1], w));
    if (setWhenEmpty(ctx, x, outShape)) return;
    const std::int64_t planes = x.shape()[0] * x.shape()[1];
    const std::int64_t inSize = product(w.input), outSize = product(w.output);
    const FloatInput fx(x);
    FloatOutput out(x.dtype(), outShape, false);
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* plane = fx.data() + p * inSize;
        float* dst = out.data() + p * outSize;
        for (std::int64_t o0 = 0; o0 < w.output[0]; ++o0)
            for (std::int64_t o1 = 0; o1 < w.output[1]; ++o1)
                for (std::int64_t o2 = 0; o2 < w.output[2]; ++o2) {
                    // The maximum starts at minus infinity, so that a window of negative values
                    // gives its largest one and not 0.
                    float acc = kind == Pool::maximum ? -std::numeric_limits<float>::infinity() : 0.0f;
                    // `real` counts taps on input elements; `padded` also counts those on padding.
                    std::int64_t real = 0, padded = 0;
                    for (std::int64_t k0 = 0; k0 < w.kernel[0]; ++k0)
                        for (std::int64_t k1 = 0; k1 < w.kernel[1]; ++k1)
                            for (std::int64_t k2 = 0; k2 < w.kernel[2]; ++k2) {
                                const std::int64_t i0 = o0 * w.stride[0] + k0 - w.before[0];
                                const std::int64_t i1 = o1 * w.stride[1] + k1 - w.before[1];
                                const std::int64_t i2 = o2 * w.stride[2] + k2 - w.before[2];
                                // Only the upper end needs a test, since no tap lies before the
                                // leading padding. With ceil_mode the last window may run past the
                                // trailing padding: for 6 inputs, a kernel of 3 and stride 2, the
                                // third window covers 4, 5 and 6, and 6 is not counted.
                                const bool inPadded = i0 < w.input[0] + w.after[0] &&
                                                      i1 < w.input[1] + w.after[1] &&
                                                      i2 < w.input[2] + w.after[2];
                                if (inPadded) ++padded;
                                // Padding adds nothing to a sum and takes no part in a maximum; it
                                // can only raise the divisor of an average.
                                if (i0 < 0 || i0 >= w.input[0] || i1 < 0 || i1 >= w.input[1] || i2 < 0 ||
                                    i2 >= w.input[2])
                                    continue;
                                const float v = plane[(i0 * w.input[1] + i1) * w.input[2] + i2];
                                ++real;
                                if (kind == Pool::maximum)
                                    acc = std::max(acc, v);
                                else if (kind == Pool::l2)
                                    acc += v * v;
                                else
                                    acc += v;
                            }
                    float result = acc;
                    if (kind == Pool::average) {
                        // A window over one padding element and the values 4 and 8 averages to 12
                        // / 3 = 4, or to 12 / 2 = 6 when padding is excluded.
                        const std::int64_t divisor = exclude ? real : padded;
                        // With padding excluded, a window that lies wholly in padding has no
                        // elements, and the result is 0 instead of 0 / 0.
                        result = divisor > 0 ? acc / static_cast<float>(divisor) : 0.0f;
                    } else if (kind == Pool::l2) {
                        // The root of the sum of squares, not divided by the number of elements.
                        result = std::sqrt(acc);
                    }
                    *dst++ = result;
                }
    }
    ctx.setOutput(0, out.finish());
}

} // namespace

// Optional parameters get their defaults in the kernels, such as 1 for strides and "valid" for a
// convolution's pad_type. Pooling has to state its pad_type and kernel_sizes.
void registerConvOps(OpRegistry& r) {
    const std::vector<ParamSpec> common{{"x", kRequired},      {"weight", kRequired}, {"bias", kConst},
                                        {"strides", kConst},   {"pad_type", kConst},  {"pad", kConst},
                                        {"dilations", kConst}, {"groups", kConst}};
    r.add({"conv", 15, common, conv, {}, kAnyType});
    // A copy, so that output_shape is accepted by conv_transpose but not by conv.
    auto transposeParams = common;
    transposeParams.push_back({"output_shape", kConst});
    r.add({"conv_transpose", 15, transposeParams, convTranspose, {}, kAnyType});
    const std::vector<ParamSpec> poolParams{{"x", kRequired},
                                            {"kernel_sizes", kRequired | kConst},
                                            {"strides", kConst},
                                            {"pad_type", kRequired | kConst},
                                            {"pad", kConst},
                                            {"ceil_mode", kConst},
                                            {"exclude_padding_from_average", kConst}};
    // The three pooling operations share one kernel and one parameter list. Captureless lambdas
    // fix the kind, and exclude_padding_from_average changes the result of avg_pool alone.
    r.add({"avg_pool", 15, poolParams, [](OpContext& c) { pool(c, Pool::average); }, {}, kAnyType});
    r.add({"max_pool", 15, poolParams, [](OpContext& c) { pool(c, Pool::maximum); }, {}, kAnyType});
    r.add({"l2_pool", 15, poolParams, [](OpContext& c) { pool(c, Pool::l2); }, {}, kAnyType});
}

} // namespace platform::ml
