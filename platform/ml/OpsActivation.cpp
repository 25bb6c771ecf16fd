// Activations and softmax.

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/Parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ml {
namespace {

// Work per chunk on the kernel threads, in elements: large enough that handing a chunk to a
// worker costs little next to computing it.
constexpr std::int64_t kElementGrain = 16 * 1024;
constexpr std::int64_t kRowGrainElements = 4 * 1024;

std::int64_t rowGrain(std::int64_t rowSize) {
    return std::max<std::int64_t>(1, kRowGrainElements / std::max<std::int64_t>(rowSize, 1));
}

template <class F>
void activation(OpContext& ctx, F f) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
    const float alpha = static_cast<float>(ctx.floatValue("alpha", 0.0));
    const float beta = static_cast<float>(ctx.floatValue("beta", 0.0));
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    float* o = out.data();
    parallelFor(out.count(), kElementGrain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) o[i] = f(in[i], alpha, beta);
    });
    ctx.setOutput(0, out.finish());
}

float sigmoid(float v) {
    if (v >= 0) return 1.0f / (1.0f + std::exp(-v));
    const float e = std::exp(v);
    return e / (1.0f + e);
}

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
    if (alphaT.count() != channels || (betaT && betaT->count() != channels))
        ctx.fail("alpha and beta need one value per channel");
    const FloatInput in(x), alpha(alphaT);
    std::vector<float> beta(static_cast<std::size_t>(channels), 1.0f);
    if (betaT) {
        const FloatInput b(*betaT);
        std::copy_n(b.data(), channels, beta.begin());
    }
    const AxisSplit s = splitAt(x.shape(), 1);
    FloatOutput out(x.dtype(), x.shape(), false);
    float* o = out.data();
    // Rows of `inner` elements, one per (outer, channel) pair.
    parallelFor(s.outer * channels, rowGrain(s.inner), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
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

void softmax(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", -1), x.rank());
    const AxisSplit s = splitAt(x.shape(), axis);
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    float* o = out.data();
    // One row per (outer, inner) pair, s.size elements s.inner apart.
    parallelFor(s.outer * s.inner, rowGrain(s.size), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t a = row / s.inner, i = row % s.inner;
            const std::int64_t base = a * s.size * s.inner + i;
            float m = -std::numeric_limits<float>::infinity();
            for (std::int64_t k = 0; k < s.size; ++k) m = std::max(m, in[base + k * s.inner]);
            float sum = 0.0f;
            for (std::int64_t k = 0; k < s.size; ++k) {
                const float e = std::exp(in[base + k * s.inner] - m);
                o[base + k * s.inner] = e;
                sum += e;
            }
            for (std::int64_t k = 0; k < s.size; ++k) o[base + k * s.inner] /= sum;
        }
    });
    ctx.setOutput(0, out.finish());
}

void gelu(OpContext& ctx) {
    const std::string mode = ctx.stringValue("mode", "EXACT");
    if (mode == "EXACT") {
        activation(ctx,
                   [](float v, float, float) { return 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f))); });
    } else if (mode == "TANH_APPROXIMATION") {
        activation(ctx, [](float v, float, float) {
            const float k = std::sqrt(2.0f / 3.14159265358979f);
            return 0.5f * v * (1.0f + std::tanh(k * (v + 0.044715f * v * v * v)));
        });
    } else if (mode == "SIGMOID_APPROXIMATION") {
        activation(ctx, [](float v, float, float) { return v * sigmoid(1.702f * v); });
    } else {
        ctx.fail("unknown gelu mode '" + mode + "'");
    }
}

void clip(OpContext& ctx) {
    const float lo = static_cast<float>(ctx.floatValue("alpha", 0.0));
    const float hi = static_cast<float>(ctx.floatValue("beta", 0.0));
    if (ctx.opset() >= 17 && !(lo < hi)) ctx.fail("clip needs alpha < beta");
    activation(ctx, [](float v, float a, float b) { return std::min(std::max(v, a), b); });
}

void threshold(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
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
    r.add({name, 15, std::move(params), k, {}, kAnyType});
}

} // namespace

void registerActivationOps(OpRegistry& r) {
    const ParamSpec alpha{"alpha", kRequired | kConst};
    const ParamSpec beta{"beta", kRequired | kConst};
    addActivation(r, "relu", [](OpContext& c) {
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
    addActivation(r, "elu",
                  [](OpContext& c) {
                      activation(
                          c, [](float v, float a, float) { return v > 0 ? v : a * (std::exp(v) - 1.0f); });
                  },
                  {alpha});
    addActivation(
        r, "thresholded_relu",
        [](OpContext& c) { activation(c, [](float v, float a, float) { return v >= a ? v : 0.0f; }); },
        {alpha});
    addActivation(r, "clamped_relu",
                  [](OpContext& c) {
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
                      activation(c, [](float v, float a, float b) {
                          return std::min(std::max(a * v + b, 0.0f), 1.0f);
                      });
                  },
                  {alpha, beta});
    addActivation(r, "clip", clip, {alpha, beta});
    addActivation(r, "threshold", threshold, {alpha});
    addActivation(
        r, "prelu",
        [](OpContext& c) { channelActivation(c, [](float v, float a, float) { return v > 0 ? v : a * v; }); },
        {alpha});
    addActivation(r, "softplus_parametric",
                  [](OpContext& c) {
                      channelActivation(c, [](float v, float a, float b) { return a * softplus(b * v); });
                  },
                  {alpha, beta});
    addActivation(r, "gelu", gelu, {{"mode", kConst}});
    addActivation(r, "softmax", softmax, {{"axis", kConst}});
}

} // namespace platform::ml
