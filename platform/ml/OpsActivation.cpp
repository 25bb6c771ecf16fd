// Activations and softmax.

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ml {
namespace {

// Work per chunk on the kernel threads, in elements: large enough that handing a chunk to a
// worker costs little next to computing it.
constexpr std::int64_t kElementGrain = 16 * 1024;
// Row work is also measured in elements, and rowGrain() turns this into a number of rows.
constexpr std::int64_t kRowGrainElements = 4 * 1024;

// Rows of 1000 elements give chunks of 4 rows, and rows of 10000 give 1, since a chunk needs at
// least one row. A row size of 0 is treated as 1 to avoid dividing by zero.
std::int64_t rowGrain(std::int64_t rowSize) {
    return std::max<std::int64_t>(1, kRowGrainElements / std::max<std::int64_t>(rowSize, 1));
}

// The two forms are equal mathematically, but each is used where its exponent is not positive, so
// exp() cannot overflow. The second form at v = 100 would compute inf / inf and return NaN.
float sigmoid(float v) {
    if (v >= 0) return 1.0f / (1.0f + std::exp(-v));
    const float e = std::exp(v);
    return e / (1.0f + e);
}

// Above 20 the exact result exceeds v by less than exp(-20), about 2e-9, which is below float
// precision there. Returning v also keeps exp() from overflowing to infinity near 89.
float softplus(float v) {
    return v > 20.0f ? v : std::log1p(std::exp(v));
}

// Per-channel parameters over [B, C, ...].
template <class F>
void channelActivation(OpContext& ctx, F f) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) || x.rank() < 2) ctx.fail("x must be an fp16 or fp32 tensor [B, C, ...]");
    const Tensor& alphaT = ctx.in("alpha");
    const Tensor* betaT = ctx.optional("beta");
    const std::int64_t channels = x.shape()[1];
    // The loop below indexes both parameters by channel, so a shorter one would be read past its
    // end.
    if (alphaT.count() != channels || (betaT && betaT->count() != channels))
        ctx.fail("alpha and beta need one value per channel");
    const FloatInput in(x), alpha(alphaT);
    // Without a beta argument each channel gets 1, so f can be called with both parameters in
    // either case.
    std::vector<float> beta(static_cast<std::size_t>(channels), 1.0f);
    if (betaT) {
        const FloatInput b(*betaT);
        std::copy_n(b.data(), channels, beta.begin());
    }
    const AxisSplit s = splitAt(x.shape(), 1);
    FloatOutput out(x.dtype(), x.shape(), false);
    if (x.count() == 0) { // nothing to count through, however large x's other sizes
        ctx.setOutput(0, out.finish());
        return;
    }
    float* o = out.data();
    // Rows of `inner` elements, one per (outer, channel) pair.
    parallelFor(s.outer * channels, rowGrain(s.inner), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            // Rows run through the channels of one outer index before the next. With 3 channels
            // and 20 inner elements, row 4 is outer index 1, channel 1, and starts at element 80.
            const std::int64_t c = row % channels;
            const float a = alpha[c], b = beta[static_cast<std::size_t>(c)];
            for (std::int64_t i = 0; i < s.inner; ++i) {
                const std::int64_t k = row * s.inner + i;
                o[k] = f(in[k], a, b);
            }
        }
    });
    ctx.setOutput(0, out.finish());
}

// out[at, at + n) = f(x[at, at + n)), worked in float32 (f runs in place on n floats) and stored
// in x's type (fp16 or fp32), which `out` shares.
template <class F>
void transformPiece(const Tensor& x, const Tensor& out, std::int64_t at, std::int64_t n, F& f) {
    const auto count = static_cast<std::size_t>(n);
    if (x.dtype() == DType::fp16) {
        // fp16 values are widened into scratch, changed there and narrowed straight into their
        // place in the output.
        float* row = rowScratch(n);
        halfToFloat(std::span(x.as<std::uint16_t>() + at, count), std::span(row, count));
        f(row, n);
        floatToHalf(std::span<const float>(row, count), std::span(out.mut<std::uint16_t>() + at, count));
    } else {
        // For fp32 the output range itself is the work area, so no scratch is needed and x stays
        // unchanged.
        float* row = out.mut<float>() + at;
        std::copy_n(x.as<float>() + at, n, row);
        f(row, n);
    }
}

// An element-wise function given as f(float* values, n) over x in pieces that stay in cache, so no
// float32 copy of a whole fp16 tensor is ever made.
template <class F>
void pieceWise(OpContext& ctx, const Tensor& x, F f) {
    // Counted in elements: a chunk of 16384 is worked as four pieces, and the std::min below
    // shortens the last piece when a chunk is not a multiple of 4096.
    constexpr std::int64_t kPiece = 4096;
    if (x.dtype() != DType::fp16 && x.dtype() != DType::fp32) { // fp64: worked in float32 as a whole
        const FloatInput in(x);
        FloatOutput out(x.dtype(), x.shape(), false);
        float* o = out.data();
        parallelFor(x.count(), kElementGrain, [&](std::int64_t begin, std::int64_t end) {
            std::copy(in.data() + begin, in.data() + end, o + begin);
            f(o + begin, end - begin);
        });
        ctx.setOutput(0, out.finish());
        return;
    }
    Tensor out = recycledTensor(x.dtype(), x.shape(), false);
    // Chunks write disjoint ranges of the output, so they need no locking. They share one f by
    // reference, so f must not keep state between calls.
    parallelFor(x.count(), kElementGrain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t at = begin; at < end; at += kPiece)
            transformPiece(x, out, at, std::min(kPiece, end - at), f);
    });
    ctx.setOutput(0, std::move(out));
}

// Turns a scalar function f(v, alpha, beta) into the in-place form pieceWise() expects. The
// parameters are read once, before the parallel work starts; one the operation does not have
// arrives as 0 and is ignored by its function.
template <class F>
void activation(OpContext& ctx, F f) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
    const float alpha = static_cast<float>(ctx.floatValue("alpha", 0.0));
    const float beta = static_cast<float>(ctx.floatValue("beta", 0.0));
    pieceWise(ctx, x, [&](float* v, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) v[i] = f(v[i], alpha, beta);
    });
}

// Applies `f` (in place on n floats) to the rows of `x` along `axis`, each in float32 and
// stored once in x's type.
template <class F>
void rowWise(OpContext& ctx, const Tensor& x, std::int64_t axis, F f) {
    if (x.count() == 0) { // no row, however large x's other sizes
        ctx.setOutput(0, FloatOutput(x.dtype(), x.shape(), false).finish());
        return;
    }
    // Shape [2, 3, 4] along axis 2 splits into outer 6, size 4, inner 1, so each row is
    // contiguous. Along axis 1 it splits into outer 2, size 3, inner 4, and the elements of a row
    // lie 4 apart.
    const AxisSplit s = splitAt(x.shape(), axis);
    if (s.inner == 1 && (x.dtype() == DType::fp16 || x.dtype() == DType::fp32)) {
        // Contiguous rows go from input to output one at a time.
        Tensor out = recycledTensor(x.dtype(), x.shape(), false);
        parallelFor(s.outer, rowGrain(s.size), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) transformPiece(x, out, r * s.size, s.size, f);
        });
        ctx.setOutput(0, std::move(out));
        return;
    }
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    float* o = out.data();
    // One row per (outer, inner) pair, s.size elements s.inner apart.
    parallelFor(s.outer * s.inner, rowGrain(s.size), [&](std::int64_t begin, std::int64_t end) {
        float* row = rowScratch(s.size);
        for (std::int64_t r = begin; r < end; ++r) {
            // The division must come first, as it selects the outer block. With outer 2, size 3
            // and inner 4, row 5 gives 5 / 4 * 3 * 4 + 5 % 4 = 13, so the row is elements 13, 17
            // and 21.
            const std::int64_t base = r / s.inner * s.size * s.inner + r % s.inner;
            // f works on adjacent floats, so the spaced elements are gathered into a row and
            // scattered back to the same positions afterwards.
            for (std::int64_t k = 0; k < s.size; ++k) row[k] = in[base + k * s.inner];
            f(row, s.size);
            for (std::int64_t k = 0; k < s.size; ++k) o[base + k * s.inner] = row[k];
        }
    });
    ctx.setOutput(0, out.finish());
}

void softmax(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
    // The default is the last axis. The axis is normalised first because rowWise() passes it on to
    // splitAt() as it is; a rank 0 tensor fails in that step.
    rowWise(ctx, x, ctx.axis(ctx.intValue("axis", -1), x.rank()), softmaxRow);
}

void gelu(OpContext& ctx) {
    const std::string mode = ctx.stringValue("mode", "EXACT");
    if (mode == "EXACT") {
        const Tensor& x = ctx.in("x");
        if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
        // The exact form is a function over a whole row, so it goes to pieceWise() directly and
        // the type check of activation() has to be repeated here.
        pieceWise(ctx, x, geluExactRow);
    } else if (mode == "TANH_APPROXIMATION") {
        activation(ctx, [](float v, float, float) {
            // This is sqrt(2 / pi), about 0.798. For v = 1 the tanh argument is about 0.834 and
            // the result about 0.841.
            const float k = std::sqrt(2.0f / 3.14159265358979f);
            return 0.5f * v * (1.0f + std::tanh(k * (v + 0.044715f * v * v * v)));
        });
    } else if (mode == "SIGMOID_APPROXIMATION") {
        // For v = 1 this gives sigmoid(1.702), about 0.846, slightly more than the tanh form.
        activation(ctx, [](float v, float, float) { return v * sigmoid(1.702f * v); });
    } else {
        ctx.fail("unknown gelu mode '" + mode + "'");
    }
}

void clip(OpContext& ctx) {
    const float lo = static_cast<float>(ctx.floatValue("alpha", 0.0));
    const float hi = static_cast<float>(ctx.floatValue("beta", 0.0));
    // The negated comparison also rejects NaN bounds. Below opset 17 equal or reversed bounds are
    // accepted, and the upper one wins because std::min is applied last: alpha 5 and beta 1 turn
    // every ordinary number into 1.
    if (ctx.opset() >= 17 && !(lo < hi)) ctx.fail("clip needs alpha < beta");
    activation(ctx, [](float v, float a, float b) { return std::min(std::max(v, a), b); });
}

void threshold(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    // int32 is compared as integers because float32 cannot represent each integer beyond 2^24
    // exactly. Other types go through activation(), which fails for anything that is not float.
    if (x.dtype() == DType::int32) {
        const auto a = static_cast<std::int32_t>(ctx.intValue("alpha", 0));
        Tensor out(DType::int32, x.shape());
        for (std::int64_t i = 0; i < x.count(); ++i)
            out.mut<std::int32_t>()[i] = std::max(x.as<std::int32_t>()[i], a);
        ctx.setOutput(0, std::move(out));
        return;
    }
    activation(ctx, [](float v, float a, float) { return std::max(v, a); });
}

void addActivation(OpRegistry& r, std::string_view name, Kernel k, std::vector<ParamSpec> extra = {}) {
    std::vector<ParamSpec> params{{"x", kRequired}};
    params.insert(params.end(), extra.begin(), extra.end());
    // The values follow the field order of OpDef, so reordering that struct affects this line. The
    // empty sameType list and kAnyType state no type constraint, which leaves checking x to the
    // kernels. The remaining fields keep their defaults until assignOutputRules() sets the output
    // rule.
    r.add({name, 15, std::move(params), k, {}, kAnyType});
}

} // namespace

// A Kernel is a plain function pointer, so these lambdas must not capture anything; parameters
// reach them through the context. The names registered here also appear in assignOutputRules()
// under likeX, and a new or renamed activation needs its entry there for its output to be
// inferred.
void registerActivationOps(OpRegistry& r) {
    const ParamSpec alpha{"alpha", kRequired | kConst};
    const ParamSpec beta{"beta", kRequired | kConst};
    addActivation(r, "relu", [](OpContext& c) {
        // The comparison is false for NaN, so relu maps NaN to 0.
        activation(c, [](float v, float, float) { return v > 0 ? v : 0.0f; });
    });
    addActivation(r, "relu6", [](OpContext& c) {
        activation(c, [](float v, float, float) { return std::min(std::max(v, 0.0f), 6.0f); });
    });
    addActivation(r, "sigmoid",
                  [](OpContext& c) { activation(c, [](float v, float, float) { return sigmoid(v); }); });
    addActivation(r, "silu",
                  [](OpContext& c) { activation(c, [](float v, float, float) { return v * sigmoid(v); }); });
    addActivation(r, "softplus",
                  [](OpContext& c) { activation(c, [](float v, float, float) { return softplus(v); }); });
    addActivation(r, "softsign", [](OpContext& c) {
        activation(c, [](float v, float, float) { return v / (1.0f + std::fabs(v)); });
    });
    addActivation(
        r, "leaky_relu",
        [](OpContext& c) { activation(c, [](float v, float a, float) { return v >= 0 ? v : a * v; }); },
        {alpha});
    // Negative values level off at -alpha: with alpha 1, v = -1 gives about -0.632.
    addActivation(r, "elu",
                  [](OpContext& c) {
                      activation(
                          c, [](float v, float a, float) { return v > 0 ? v : a * (std::exp(v) - 1.0f); });
                  },
                  {alpha});
    // Values below alpha become 0, whereas threshold raises them to alpha. With alpha 1, an input
    // of 0.5 gives 0 here and 1 there; v equal to alpha is kept by both.
    addActivation(
        r, "thresholded_relu",
        [](OpContext& c) { activation(c, [](float v, float a, float) { return v >= a ? v : 0.0f; }); },
        {alpha});
    addActivation(r, "clamped_relu",
                  [](OpContext& c) {
                      // The cap applies after the slope. With alpha 0.1 and beta 6, -10 gives -1
                      // and 8 gives 6.
                      activation(c,
                                 [](float v, float a, float b) { return std::min(b, v >= 0 ? v : a * v); });
                  },
                  {alpha, beta});
    addActivation(r, "linear_activation",
                  [](OpContext& c) { activation(c, [](float v, float a, float b) { return a * v + b; }); },
                  {alpha, beta});
    addActivation(
        r, "scaled_tanh",
        [](OpContext& c) { activation(c, [](float v, float a, float b) { return a * std::tanh(b * v); }); },
        {alpha, beta});
    addActivation(r, "sigmoid_hard",
                  [](OpContext& c) {
                      // With alpha 0.2 and beta 0.5, v = 1 gives 0.7, and v = 3 gives 1.1, which
                      // is cut to 1.
                      activation(c, [](float v, float a, float b) {
                          return std::min(std::max(a * v + b, 0.0f), 1.0f);
                      });
                  },
                  {alpha, beta});
    addActivation(r, "clip", clip, {alpha, beta});
    addActivation(r, "threshold", threshold, {alpha});
    // Same formula as leaky_relu for ordinary numbers, but alpha holds one value per channel, so x
    // needs a channel axis.
    addActivation(
        r, "prelu",
        [](OpContext& c) { channelActivation(c, [](float v, float a, float) { return v > 0 ? v : a * v; }); },
        {alpha});
    addActivation(r, "softplus_parametric",
                  [](OpContext& c) {
                      // Beta is required here, so the default of 1 in channelActivation() is not
                      // used by this operation.
                      channelActivation(c, [](float v, float a, float b) { return a * softplus(b * v); });
                  },
                  {alpha, beta});
    // Without kRequired, mode and axis may be left out; the kernels then use "EXACT" and -1.
    addActivation(r, "gelu", gelu, {{"mode", kConst}});
    addActivation(r, "softmax", softmax, {{"axis", kConst}});
}

} // namespace platform::ml
