// Run-time quantisation to 8-bit integers and back.

#include "platform/ml/KernelSupport.hpp"

#include <cmath>

namespace platform::ml {
namespace {

// Per-axis parameter lookup: a scalar, or a vector along `axis`.
struct AxisParam {
    // Null when the parameter is absent, in which case at() returns its fallback. The split is
    // filled in only for a vector, the one case that reads it.
    const Tensor* t = nullptr;
    AxisSplit split;
    // i is a flat index into x. Dividing by inner drops the position within the later dims, and
    // the remainder picks the index along the axis: for [2, 2] and axis 0, i = 3 gives (3 / 2) % 2
    // = 1.
    double at(std::int64_t i, double fallback) const {
        if (!t) return fallback;
        return t->count() == 1 ? t->number(0) : t->number((i / split.inner) % split.size);
    }
};

AxisParam axisParam(const OpContext& ctx, const Tensor& x, const char* name) {
    AxisParam p;
    p.t = ctx.optional(name);
    if (!p.t) return p;
    // A single value applies to the whole tensor, so no axis is needed.
    if (p.t->count() == 1) return p;
    if (!ctx.has("axis")) ctx.fail(std::string(name) + " is a vector but no axis is given");
    p.split = splitAt(x.shape(), ctx.axis(ctx.intValue("axis", 0), x.rank()));
    if (p.t->count() != p.split.size)
        ctx.fail(std::string(name) + " needs one value per element of the axis");
    return p;
}

void quantize(OpContext& ctx) {
    const Tensor& x = ctx.in("input");
    if (!isFloat(x.dtype())) ctx.fail("input must be fp16 or fp32");
    const std::string type = ctx.stringValue("output_dtype", "");
    if (type != "int8" && type != "uint8") ctx.fail("output_dtype must be int8 or uint8");
    const AxisParam scale = axisParam(ctx, x, "scale");
    const AxisParam zero = axisParam(ctx, x, "zero_point");
    const double lo = type == "int8" ? -128.0 : 0.0, hi = type == "int8" ? 127.0 : 255.0;
    Tensor out(*dtypeFromName(type), x.shape());
    const FloatInput in(x);
    for (std::int64_t i = 0; i < x.count(); ++i) {
        // nearbyint rounds ties to even in the default rounding mode, and the zero point is added
        // after rounding: 0.25 at scale 0.5 is 0.5, rounds to 0, and zero point 1 makes it 1.
        const double q = std::nearbyint(static_cast<double>(in[i]) / scale.at(i, 1.0)) + zero.at(i, 0.0);
        // NaN is tested first because std::max(lo, q) would turn it into lo. Infinities are
        // clamped like other large values.
        storeNumber(out, i, std::isnan(q) ? 0.0 : std::min(hi, std::max(lo, q)));
    }
    ctx.setOutput(0, std::move(out));
}

void dequantize(OpContext& ctx) {
    const Tensor& x = ctx.in("input");
    if (x.dtype() != DType::int8 && x.dtype() != DType::uint8) ctx.fail("input must be int8 or uint8");
    const Tensor& scaleT = ctx.in("scale");
    if (!isFloat(scaleT.dtype())) ctx.fail("scale must be fp16 or fp32");
    const AxisParam scale = axisParam(ctx, x, "scale");
    const AxisParam zero = axisParam(ctx, x, "zero_point");
    // The result takes its type from scale, since the integer input cannot say which float type is
    // wanted.
    FloatOutput out(scaleT.dtype(), x.shape());
    for (std::int64_t i = 0; i < x.count(); ++i)
        out.data()[i] = static_cast<float>(scale.at(i, 1.0) * (x.number(i) - zero.at(i, 0.0)));
    ctx.setOutput(0, out.finish());
}

} // namespace

// Scale is required for both ops, while a missing zero_point counts as 0.
void registerQuantOps(OpRegistry& r) {
    r.add({"quantize",
           17,
           {{"input", kRequired},
            {"scale", kRequired | kConst},
            {"zero_point", kConst},
            {"axis", kConst},
            {"output_dtype", kRequired | kConst}},
           quantize,
           {},
           kAnyType});
    r.add({"dequantize",
           17,
           {{"input", kRequired}, {"scale", kRequired | kConst}, {"zero_point", kConst}, {"axis", kConst}},
           dequantize,
           {},
           kAnyType});
}

} // namespace platform::ml
