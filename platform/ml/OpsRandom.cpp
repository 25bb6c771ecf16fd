// Random values: random_uniform, random_normal, random_bernoulli, random_categorical. A given seed
// gives the same values on every run and machine (our own generator, so no library's choice of
// algorithm can change them); seed -1 draws a fresh seed each run.

#include "platform/ml/KernelSupport.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace platform::ml {
namespace {

// SplitMix64: tiny, fast, and statistically sound for this use.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), 53 bits.
    double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }
    // Standard normal (Box-Muller; 1 - u keeps the logarithm finite).
    double normal() noexcept {
        const double r = std::sqrt(-2.0 * std::log(1.0 - uniform()));
        return r * std::cos(2.0 * 3.14159265358979323846 * uniform());
    }

private:
    std::uint64_t state_;
};

Generator generatorFor(const OpContext& ctx) {
    const std::int64_t seed = ctx.intValue("seed", -1);
    if (seed == -1) {
        std::random_device device;
        return Generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
    }
    return Generator(static_cast<std::uint64_t>(seed));
}

Shape requestedShape(const OpContext& ctx) {
    const Tensor& shape = ctx.in("shape");
    if (shape.rank() != 1 || !isInteger(shape.dtype())) ctx.fail("shape must be a vector of integers");
    return shapeFrom(ctx, ctx.ints("shape"));
}

DType floatOutput(const OpContext& ctx) {
    const DType t = ctx.outputType(0);
    if (t != DType::fp16 && t != DType::fp32) ctx.fail("the result must be fp16 or fp32");
    return t;
}

// Rounds `v` as the output type stores it.
float stored(float v, DType type) {
    return type == DType::fp16 ? halfBitsToFloat(floatToHalfBits(v)) : v;
}

// The largest value of the output type below `top` (itself a value of that type).
float largestBelow(float top, DType type) {
    if (type != DType::fp16) return std::nextafter(top, -std::numeric_limits<float>::infinity());
    const std::uint16_t bits = floatToHalfBits(top);
    const auto previous = static_cast<std::uint16_t>((bits & 0x7FFF) == 0 ? 0x8001 // below zero
                                                     : (bits & 0x8000)    ? bits + 1
                                                                          : bits - 1);
    return halfBitsToFloat(previous);
}

void randomUniform(OpContext& ctx) {
    const double low = ctx.floatValue("low", 0.0);
    const double high = ctx.floatValue("high", 1.0);
    const DType type = floatOutput(ctx);
    const auto top = stored(static_cast<float>(high), type);
    // Rounding to the output type can reach `high`, and the range is half-open.
    const float below = largestBelow(top, type);
    if (!std::isfinite(low) || !std::isfinite(high) || !(stored(static_cast<float>(low), type) < top))
        ctx.fail("low must be below high, both finite");
    Generator g = generatorFor(ctx);
    FloatOutput out(type, requestedShape(ctx), false);
    float* y = out.data();
    for (std::int64_t i = 0; i < out.count(); ++i)
        y[i] = std::min(static_cast<float>(low + (high - low) * g.uniform()), below);
    ctx.setOutput(0, out.finish());
}

void randomNormal(OpContext& ctx) {
    const double mean = ctx.floatValue("mean", 0.0);
    const double stddev = ctx.floatValue("stddev", 1.0);
    if (!std::isfinite(mean) || !std::isfinite(stddev) || stddev < 0.0)
        ctx.fail("mean must be finite and stddev finite and not negative");
    Generator g = generatorFor(ctx);
    FloatOutput out(floatOutput(ctx), requestedShape(ctx), false);
    float* y = out.data();
    for (std::int64_t i = 0; i < out.count(); ++i) y[i] = static_cast<float>(mean + stddev * g.normal());
    ctx.setOutput(0, out.finish());
}

void randomBernoulli(OpContext& ctx) {
    const double p = ctx.floatValue("prob", 0.5);
    if (!(p >= 0.0 && p <= 1.0)) ctx.fail("prob must be between 0 and 1");
    Generator g = generatorFor(ctx);
    FloatOutput out(floatOutput(ctx), requestedShape(ctx), false);
    float* y = out.data();
    for (std::int64_t i = 0; i < out.count(); ++i) y[i] = g.uniform() < p ? 1.0f : 0.0f;
    ctx.setOutput(0, out.finish());
}

// Draws `size` class indices per row of x's last axis, from logits or from probabilities.
void randomCategorical(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) || x.rank() < 1 || x.shape().back() < 1)
        ctx.fail("x must be a float tensor with at least one class on its last axis");
    const std::string mode = ctx.stringValue("mode", "logits");
    if (mode != "logits" && mode != "probs") ctx.fail("unknown mode '" + mode + "'");
    const std::int64_t size = ctx.intValue("size", 1);
    if (size < 0) ctx.fail("size must not be negative");
    const std::int64_t classes = x.shape().back();
    const std::int64_t rows = x.count() / classes;
    Shape shape = x.shape();
    shape.back() = size;
    const DType outType = ctx.outputType(0);
    if (outType != DType::fp16 && outType != DType::fp32 && outType != DType::int32)
        ctx.fail("the result must be fp16, fp32 or int32");
    Generator g = generatorFor(ctx);
    const FloatInput in(x);
    FloatOutput out(outType, shape, false);
    std::vector<double> cumulative(static_cast<std::size_t>(classes));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = in.data() + r * classes;
        double top = -std::numeric_limits<double>::infinity();
        if (mode == "logits")
            for (std::int64_t k = 0; k < classes; ++k) top = std::max(top, static_cast<double>(row[k]));
        double total = 0.0;
        for (std::int64_t k = 0; k < classes; ++k) {
            const double w = mode == "logits" ? std::exp(static_cast<double>(row[k]) - top) : row[k];
            if (!(w >= 0.0) || std::isinf(w)) ctx.fail("probabilities must be finite and not negative");
            total += w;
            cumulative[static_cast<std::size_t>(k)] = total;
        }
        if (!(total > 0.0) || std::isinf(total)) ctx.fail("a row has no probability mass");
        for (std::int64_t s = 0; s < size; ++s) {
            const double u = g.uniform() * total;
            std::int64_t k = 0;
            while (k + 1 < classes && !(u < cumulative[static_cast<std::size_t>(k)])) ++k;
            // A class of zero weight is never drawn, even where rounding lands on its boundary.
            while (k > 0 &&
                   cumulative[static_cast<std::size_t>(k)] == cumulative[static_cast<std::size_t>(k - 1)])
                --k;
            out.data()[r * size + s] = static_cast<float>(k);
        }
    }
    ctx.setOutput(0, out.finish());
}

} // namespace

void registerRandomOps(OpRegistry& r) {
    const auto add = [&r](OpDef def) {
        def.foldable = false; // a new draw on every run, even when every input is constant
        r.add(std::move(def));
    };
    const ParamSpec shape{"shape", kRequired};
    const ParamSpec seed{"seed", kConst};
    add({"random_uniform",
         15,
         {shape, {"low", kConst}, {"high", kConst}, seed},
         randomUniform,
         {"low", "high"},
         kFloat});
    add({"random_normal",
         15,
         {shape, {"mean", kConst}, {"stddev", kConst}, seed},
         randomNormal,
         {"mean", "stddev"},
         kFloat});
    add({"random_bernoulli", 15, {shape, {"prob", kConst}, seed}, randomBernoulli, {"prob"}, kFloat});
    add({"random_categorical",
         15,
         {{"x", kRequired}, {"mode", kConst}, {"size", kConst}, seed},
         randomCategorical,
         {"x"},
         kFloat});
}

} // namespace platform::ml
