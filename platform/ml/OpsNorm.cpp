// Normalisations: layer, batch, instance, l2 and local response.

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace platform::ml {
namespace {

// Rows per chunk on the kernel threads: about this many elements, so that handing a chunk to a
// worker costs little next to computing it.
constexpr std::int64_t kRowGrainElements = 4 * 1024;

// Both clamps guard an edge: the inner one keeps an empty row from dividing by zero, and the outer
// one keeps a chunk from holding zero rows. Rows of 384 elements give 4096 / 384 = 10 rows per
// chunk, and rows longer than 4096 elements get one each.
std::int64_t rowGrain(std::int64_t rowSize) {
    return std::max<std::int64_t>(1, kRowGrainElements / std::max<std::int64_t>(rowSize, 1));
}

// An absent parameter comes back as `channels` copies of the fallback, so the kernels can index by
// channel without asking whether it was given. A given one must hold exactly `channels` values,
// because the copy reads that many.
std::vector<float> channelParam(const OpContext& ctx, const char* name, std::int64_t channels,
                                float fallback) {
    std::vector<float> v(static_cast<std::size_t>(channels), fallback);
    if (const Tensor* t = ctx.optional(name)) {
        if (t->count() != channels)
            ctx.fail(std::string(name) + " needs " + std::to_string(channels) + " values");
        const FloatInput f(*t);
        std::copy_n(f.data(), channels, v.begin());
    }
    return v;
}

// Elements [at, at + to.size()) of a per-element parameter as float32, or `fallback` throughout
// when it is absent.
void widenParameter(const Tensor* t, std::int64_t at, float fallback, std::span<float> to) {
    // Absence is tested first because the other branches dereference t. fp32 and fp16 are
    // converted in bulk, other types one number at a time. The range is not checked here: the
    // caller must already know that t holds at least at + to.size() values.
    if (!t)
        std::fill(to.begin(), to.end(), fallback);
    else if (t->dtype() == DType::fp32)
        std::copy_n(t->as<float>() + at, to.size(), to.begin());
    else if (t->dtype() == DType::fp16)
        halfToFloat(std::span(t->as<std::uint16_t>() + at, to.size()), to);
    else
        for (std::size_t i = 0; i < to.size(); ++i)
            to[i] = static_cast<float>(t->number(at + static_cast<std::int64_t>(i)));
}

} // namespace

// gamma and beta are widened a piece at a time on the stack: a decoder normalises one row per
// call, and a float32 copy of them each time would cost more than the row's arithmetic.
void layerNormRow(float* row, std::int64_t n, float eps, const Tensor* gamma, const Tensor* beta) {
    // Mean and variance are taken over the whole row before anything is written, since the loop
    // below overwrites the row in place. The variance divides by n, not n - 1: [1, 2, 4, 8] has
    // mean 3.75 and variance 28.75 / 4 = 7.1875.
    const float mean = rowSum(row, n) / static_cast<float>(n);
    const float var = rowSquaredDeviations(row, n, mean) / static_cast<float>(n);
    // A row of equal values has zero variance, and a positive eps keeps this finite. Its
    // deviations are then zero, so the row comes out as beta.
    const float inv = 1.0f / std::sqrt(var + eps);
    constexpr std::int64_t kPiece = 256;
    float g[kPiece], b[kPiece];
    for (std::int64_t at = 0; at < n; at += kPiece) {
        // The last piece may be short: n = 600 runs as 256, 256 and 88. Mean and inv belong to the
        // whole row, so cutting it into pieces does not change the result.
        const auto len = static_cast<std::size_t>(std::min(kPiece, n - at));
        widenParameter(gamma, at, 1.0f, std::span(g, len));
        widenParameter(beta, at, 0.0f, std::span(b, len));
        float* r = row + at;
        for (std::size_t i = 0; i < len; ++i) r[i] = (r[i] - mean) * inv * g[i] + b[i];
    }
}

namespace {

// When the normalised axes are the last ones, each group is contiguous and layerNormRows does the
// work. Other axis sets are gathered through offset lists into a scratch row, normalised by the
// same layerNormRow and scattered back. Leaving out axes normalises over all of them as one group.
void layerNorm(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
    const std::int64_t rank = x.rank();
    const Tensor* gammaT = ctx.optional("gamma");
    const Tensor* betaT = ctx.optional("beta");
    const float eps = static_cast<float>(ctx.floatValue("epsilon", 1e-5));
    // gamma and beta hold one value per element of a group of the normalised dims `shape`.
    const auto checkParameters = [&](std::int64_t groupSize, const Shape& shape) {
        // widenParameter later reads both by flat offset up to groupSize, so it is the element
        // count that has to match.
        if ((gammaT && gammaT->count() != groupSize) || (betaT && betaT->count() != groupSize))
            ctx.fail("gamma and beta must have shape " + shapeText(shape));
    };
    // The usual case, one trailing axis given, without the bookkeeping of several.
    if (const Tensor* a = ctx.optional("axes"); a && a->count() == 1 && isInteger(a->dtype()) &&
                                                (x.dtype() == DType::fp16 || x.dtype() == DType::fp32) &&
                                                ctx.axis(a->integer(0), rank) == rank - 1) {
        // The condition compares the resolved axis, so -1 and rank - 1 both arrive here.
        const std::int64_t groupSize = x.shape().back();
        checkParameters(groupSize, Shape{groupSize});
        ctx.setOutput(0, layerNormRows(x, groupSize, eps, gammaT, betaT));
        return;
    }
    std::vector<std::int64_t> axes;
    if (ctx.has("axes")) {
        // Axes are resolved against the rank before the duplicate check, so that one axis written
        // in two ways, such as [1, -1] for rank 2, is still caught.
        for (const auto a : ctx.ints("axes")) axes.push_back(ctx.axis(a, rank));
    } else {
        for (std::int64_t a = 0; a < rank; ++a) axes.push_back(a);
    }
    // Sorting puts equal axes side by side for adjacent_find. The trailing test and the order in
    // which a group's elements meet gamma and beta also rely on ascending axes: [-1, 1] for rank 3
    // becomes [1, 2].
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) ctx.fail("repeated axis");
    // Normalised dims: gather them into a "group" index; other dims form the "batch" index.
    std::vector<bool> reduced(static_cast<std::size_t>(rank), false);
    for (const auto a : axes) reduced[static_cast<std::size_t>(a)] = true;
    // The product starts at 1, so an empty axis list makes each element a group of its own.
    std::int64_t groupSize = 1;
    Shape paramShape;
    for (const auto a : axes) {
        groupSize *= x.shape()[static_cast<std::size_t>(a)];
        paramShape.push_back(x.shape()[static_cast<std::size_t>(a)]);
    }
    checkParameters(groupSize, paramShape);
    // The sorted axes are trailing when they are exactly the last dims. For rank 3, [1, 2] passes
    // because the loop expects 3 - 2 and then 3 - 1, while [0, 2] fails on its first axis.
    bool trailing = x.dtype() == DType::fp16 || x.dtype() == DType::fp32;
    for (std::size_t i = 0; i < axes.size(); ++i)
        trailing = trailing && axes[i] == rank - static_cast<std::int64_t>(axes.size() - i);
    if (trailing) {
        ctx.setOutput(0, layerNormRows(x, groupSize, eps, gammaT, betaT));
        return;
    }
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    const auto strides = rowMajorStrides(x.shape());
    // Offsets of the elements of one group, relative to the group's first element.
    std::vector<std::int64_t> groupOffsets;
    groupOffsets.reserve(static_cast<std::size_t>(groupSize));
    {
        // Walking just the normalised dims with their strides in x yields each group member's
        // offset. For [2, 4] over axis 0 the stride is 4 and the offsets are 0 and 4. An element's
        // position in this list is also its index into gamma and beta.
        Shape gs;
        std::vector<std::int64_t> gstr;
        for (const auto a : axes) {
            gs.push_back(x.shape()[static_cast<std::size_t>(a)]);
            gstr.push_back(strides[static_cast<std::size_t>(a)]);
        }
        // forEachBroadcast walks two sets of strides at once. One is enough here, so the other is
        // all zeros and the callback ignores its offset.
        const std::vector<std::int64_t> zero(gs.size(), 0);
        forEachBroadcast(gs, gstr, zero,
                         [&](std::int64_t, std::int64_t off, std::int64_t) { groupOffsets.push_back(off); });
    }
    // The remaining dims, walked the same way, give where each group starts: 0, 1, 2 and 3 for [2,
    // 4] over axis 0.
    Shape bs;
    std::vector<std::int64_t> bstr;
    for (std::int64_t a = 0; a < rank; ++a)
        if (!reduced[static_cast<std::size_t>(a)]) {
            bs.push_back(x.shape()[static_cast<std::size_t>(a)]);
            bstr.push_back(strides[static_cast<std::size_t>(a)]);
        }
    const std::vector<std::int64_t> zero(bs.size(), 0);
    // This return has to come before the division by groupSize below, since an empty x may have a
    // groupSize of zero.
    if (x.count() == 0) {
        ctx.setOutput(0, out.finish());
        return;
    }
    // First element of each group; the groups are then normalised on the kernel threads.
    std::vector<std::int64_t> groupBases;
    groupBases.reserve(static_cast<std::size_t>(x.count() / groupSize));
    forEachBroadcast(bs, bstr, zero,
                     [&](std::int64_t, std::int64_t base, std::int64_t) { groupBases.push_back(base); });
    float* o = out.data();
    parallelFor(std::ssize(groupBases), rowGrain(groupSize), [&](std::int64_t begin, std::int64_t end) {
        // Fetched inside the chunk because the row is overwritten for every group and chunks may
        // run at the same time.
        float* row = rowScratch(groupSize);
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t base = groupBases[static_cast<std::size_t>(r)];
            for (std::size_t g = 0; g < groupOffsets.size(); ++g) row[g] = in[base + groupOffsets[g]];
            layerNormRow(row, groupSize, eps, gammaT, betaT);
            // No two groups share an element, so chunks write to separate positions of the output
            // and need no locking.
            for (std::size_t g = 0; g < groupOffsets.size(); ++g) o[base + groupOffsets[g]] = row[g];
        }
    });
    ctx.setOutput(0, out.finish());
}

// Mean and variance are inputs here, not computed from x, so an element's result depends only on
// its own value and its channel's parameters.
void batchNorm(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) || x.rank() < 2) ctx.fail("x must be an fp16 or fp32 tensor [N, C, ...]");
    const std::int64_t C = x.shape()[1];
    const auto mean = channelParam(ctx, "mean", C, 0.0f);
    const auto var = channelParam(ctx, "variance", C, 1.0f);
    const auto gamma = channelParam(ctx, "gamma", C, 1.0f);
    const auto beta = channelParam(ctx, "beta", C, 0.0f);
    const float eps = static_cast<float>(ctx.floatValue("epsilon", 1e-5));
    // Splitting at axis 1 leaves the batch size in outer and the product of the dims after C in
    // inner: [2, 64, 1000] becomes 128 rows of 1000 elements.
    const AxisSplit s = splitAt(x.shape(), 1);
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    if (x.count() == 0) { // nothing to count through, however large x's other sizes
        ctx.setOutput(0, out.finish());
        return;
    }
    float* o = out.data();
    // One row of s.inner elements per (n, c).
    parallelFor(s.outer * C, rowGrain(s.inner), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            // Rows pass through all channels of one batch item before the next, so the remainder
            // is the channel: with C = 64, row 70 is n = 1, c = 6. C cannot be zero here because
            // an empty x has already returned.
            const auto ci = static_cast<std::size_t>(row % C);
            // Folding gamma in leaves one multiplication per element. With mean 1, variance 4, eps
            // 0 and no gamma or beta, the scale is 0.5 and x = 2 becomes 0.5.
            const float scale = gamma[ci] / std::sqrt(var[ci] + eps);
            for (std::int64_t i = 0; i < s.inner; ++i) {
                const std::int64_t k = row * s.inner + i;
                o[k] = (in[k] - mean[ci]) * scale + beta[ci];
            }
        }
    });
    ctx.setOutput(0, out.finish());
}

// Uses the row layout of batchNorm, but each row supplies its own mean and variance, so batch
// items do not affect one another. With rank 2 a row would be a single element with no deviation
// and would always come out as beta, hence the minimum of 3.
void instanceNorm(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) || x.rank() < 3) ctx.fail("x must be an fp16 or fp32 tensor [N, C, ...]");
    const std::int64_t C = x.shape()[1];
    const auto gamma = channelParam(ctx, "gamma", C, 1.0f);
    const auto beta = channelParam(ctx, "beta", C, 0.0f);
    const float eps = static_cast<float>(ctx.floatValue("epsilon", 1e-5));
    const AxisSplit s = splitAt(x.shape(), 1);
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    if (x.count() == 0) { // nothing to count through, however large x's other sizes
        ctx.setOutput(0, out.finish());
        return;
    }
    float* o = out.data();
    parallelFor(s.outer * C, rowGrain(s.inner), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t base = row * s.inner;
            float mean = 0.0f;
            for (std::int64_t i = 0; i < s.inner; ++i) mean += in[base + i];
            mean /= static_cast<float>(s.inner);
            float var = 0.0f;
            // A second pass is needed because deviations can be taken only once the mean is
            // complete. Both divisions by s.inner are by a nonzero size, as an empty x has
            // returned above.
            for (std::int64_t i = 0; i < s.inner; ++i) {
                const float d = in[base + i] - mean;
                var += d * d;
            }
            var /= static_cast<float>(s.inner);
            const float inv = 1.0f / std::sqrt(var + eps);
            const auto ci = static_cast<std::size_t>(row % C);
            for (std::int64_t i = 0; i < s.inner; ++i)
                o[base + i] = (in[base + i] - mean) * inv * gamma[ci] + beta[ci];
        }
    });
    ctx.setOutput(0, out.finish());
}

// Divides each group, the last three dims together, by the square root of its sum of squares plus
// eps. No mean is subtracted and the sum is not divided by the element count. An x of [40, 8, 16,
// 16] has 40 groups of 2048 elements, handed out two per chunk.
void l2Norm(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) || x.rank() < 3) ctx.fail("x must be an fp16 or fp32 tensor of rank 3 or more");
    const float eps = static_cast<float>(ctx.floatValue("epsilon", 1e-6));
    const std::int64_t group =
        x.shape()[x.shape().size() - 1] * x.shape()[x.shape().size() - 2] * x.shape()[x.shape().size() - 3];
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    float* o = out.data();
    // An empty group would divide by zero; counting no groups instead leaves nothing to loop over,
    // and the empty result is still set.
    const std::int64_t groups = group > 0 ? x.count() / group : 0;
    parallelFor(groups, rowGrain(group), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t base = r * group;
            float sum = 0.0f;
            for (std::int64_t i = 0; i < group; ++i) sum += in[base + i] * in[base + i];
            // A group of zeros stays zero as long as eps is positive, because the factor is then
            // finite.
            const float inv = 1.0f / std::sqrt(sum + eps);
            for (std::int64_t i = 0; i < group; ++i) o[base + i] = in[base + i] * inv;
        }
    });
    ctx.setOutput(0, out.finish());
}

// Divides each element by a power of the summed squares at the same position in nearby channels.
// The sum is rebuilt for each element, so the cost grows with size, and the loops run on the
// calling thread.
void localResponseNorm(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) || x.rank() < 3) ctx.fail("x must be an fp16 or fp32 tensor [N, C, ...]");
    const std::int64_t size = ctx.intValue("size", 1);
    if (size < 1) ctx.fail("size must be positive");
    const float alpha = static_cast<float>(ctx.floatValue("alpha", 1e-4));
    const float beta = static_cast<float>(ctx.floatValue("beta", 0.75));
    const float k = static_cast<float>(ctx.floatValue("k", 1.0));
    const std::int64_t C = x.shape()[1];
    const AxisSplit s = splitAt(x.shape(), 1);
    // The window includes the channel itself. An odd size is centred, while an even one reaches
    // one channel further forward: size 3 gives 1 and 1, size 4 gives 1 before and 2 after.
    const std::int64_t before = (size - 1) / 2, after = size - 1 - before;
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape());
    if (x.count() == 0) { // nothing to count through, however large x's other sizes
        ctx.setOutput(0, out.finish());
        return;
    }
    for (std::int64_t n = 0; n < s.outer; ++n)
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t i = 0; i < s.inner; ++i) {
                float sum = 0.0f;
                // The window is clipped at the first and last channel, so edge channels sum fewer
                // terms, yet alpha is still divided by the full size.
                for (std::int64_t cc = std::max<std::int64_t>(0, c - before);
                     cc <= std::min(C - 1, c + after); ++cc) {
                    const float v = in[(n * C + cc) * s.inner + i];
                    sum += v * v;
                }
                const std::int64_t idx = (n * C + c) * s.inner + i;
                // Input and output are separate buffers, so neighbours contribute their original
                // values. For channels [1, 2, 3], size 3 and alpha 0.5, channel 0 sums 1 + 4 = 5
                // and is divided by (k + 0.5 / 3 * 5) to the power beta.
                out.data()[idx] = in[idx] / std::pow(k + alpha / static_cast<float>(size) * sum, beta);
            }
    ctx.setOutput(0, out.finish());
}

} // namespace

// Normalised over trailing axes (groupSize elements) of an fp16 or fp32 x: each row goes from
// input to output on its own, with no float32 copy of the whole tensor. One row (a decoder's
// token) runs on the calling thread.
Tensor layerNormRows(const Tensor& x, std::int64_t groupSize, float eps, const Tensor* gamma,
                     const Tensor* beta) {
    // groupSize must be the product of x's trailing dims, so that whole rows cover x and each
    // element of this output is written below.
    Tensor out = recycledTensor(x.dtype(), x.shape(), false);
    const bool half = x.dtype() == DType::fp16;
    const auto n = static_cast<std::size_t>(groupSize);
    // A groupSize of zero means no rows, which also avoids dividing by it.
    parallelFor(groupSize == 0 ? 0 : x.count() / groupSize, rowGrain(groupSize),
                [&](std::int64_t begin, std::int64_t end) {
                    float* row = rowScratch(groupSize);
                    for (std::int64_t r = begin; r < end; ++r) {
                        const std::int64_t at = r * groupSize;
                        if (half)
                            halfToFloat(std::span(x.as<std::uint16_t>() + at, n), std::span(row, n));
                        else
                            std::copy_n(x.as<float>() + at, n, row);
                        // layerNormRow overwrites what it is given, so even an fp32 row is copied
                        // to scratch first and x stays unchanged. An fp16 row is computed in
                        // float32 and narrowed only when stored.
                        layerNormRow(row, groupSize, eps, gamma, beta);
                        if (half)
                            floatToHalf(std::span<const float>(row, n),
                                        std::span(out.mut<std::uint16_t>() + at, n));
                        else
                            std::copy_n(row, n, out.mut<float>() + at);
                    }
                });
    return out;
}

// Ties each kernel to its op name and parameters. The names listed must match those the kernel
// asks its context for, and a parameter without kRequired needs a fallback in the kernel. The
// entries accept any type, and each kernel itself refuses an x that is not floating point.
void registerNormOps(OpRegistry& r) {
    r.add({"layer_norm",
           15,
           {{"x", kRequired}, {"axes", kConst}, {"gamma", kConst}, {"beta", kConst}, {"epsilon", kConst}},
           layerNorm,
           {},
           kAnyType});
    r.add({"batch_norm",
           15,
           {{"x", kRequired},
            {"mean", kRequired | kConst},
            {"variance", kRequired | kConst},
            {"gamma", kConst},
            {"beta", kConst},
            {"epsilon", kConst}},
           batchNorm,
           {},
           kAnyType});
    r.add({"instance_norm",
           15,
           {{"x", kRequired}, {"gamma", kConst}, {"beta", kConst}, {"epsilon", kConst}},
           instanceNorm,
           {},
           kAnyType});
    r.add({"l2_norm", 15, {{"x", kRequired}, {"epsilon", kConst}}, l2Norm, {}, kAnyType});
    r.add(
        {"local_response_norm",
         15,
         {{"x", kRequired}, {"size", kRequired | kConst}, {"alpha", kConst}, {"beta", kConst}, {"k", kConst}},
         localResponseNorm,
         {},
         kAnyType});
}

} // namespace platform::ml
