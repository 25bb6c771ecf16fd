// Fused attention: scaled_dot_product_attention.

#include "platform/ml/KernelSupport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace platform::ml {
namespace {

// Leading (batch) dims of a tensor whose last two dims are matrix rows and columns.
Shape batchDims(const Tensor& t) {
    return Shape(t.shape().begin(), t.shape().end() - 2);
}

// Element offset of the batch entry `index` of `out` in a tensor with batch dims `dims` (right
// aligned, size-1 dims broadcast), each batch entry holding `matrix` elements.
std::int64_t batchOffset(std::int64_t index, const Shape& out, const Shape& dims, std::int64_t matrix) {
    std::int64_t offset = 0, stride = matrix;
    for (std::size_t k = out.size(); k > 0; --k) {
        const std::int64_t i = index % out[k - 1];
        index /= out[k - 1];
        const std::size_t lead = out.size() - dims.size();
        if (k - 1 < lead) continue;
        const std::int64_t size = dims[k - 1 - lead];
        if (size != 1) offset += i * stride;
        stride *= size;
    }
    return offset;
}

void scaledDotProductAttention(OpContext& ctx) {
    const Tensor& q = ctx.in("query");
    const Tensor& k = ctx.in("key");
    const Tensor& v = ctx.in("value");
    const Tensor* mask = ctx.optional("attn_mask");
    for (const Tensor* t : {&q, &k, &v})
        if (!isFloat(t->dtype()) || t->rank() < 3)
            ctx.fail("query, key and value must be fp16 or fp32 tensors of rank 3 or more");
    const std::int64_t L = q.shape()[q.shape().size() - 2], E = q.shape().back();
    const std::int64_t S = k.shape()[k.shape().size() - 2], EV = v.shape().back();
    if (k.shape().back() != E || v.shape()[v.shape().size() - 2] != S)
        ctx.fail("query " + shapeText(q.shape()) + ", key " + shapeText(k.shape()) + " and value " +
                 shapeText(v.shape()) + " do not match");
    const Shape batch = broadcastShapes(ctx, broadcastShapes(ctx, batchDims(q), batchDims(k)), batchDims(v));
    Shape maskDims;
    std::int64_t maskRows = 1, maskCols = 1;
    if (mask) {
        if (mask->dtype() != DType::boolean && !isFloat(mask->dtype()))
            ctx.fail("attn_mask must be bool, fp16 or fp32");
        // Right-aligned broadcast to [batch..., L, S]: split into batch dims and the last two.
        Shape m = mask->shape();
        while (m.size() < 2) m.insert(m.begin(), 1);
        maskRows = m[m.size() - 2];
        maskCols = m.back();
        maskDims.assign(m.begin(), m.end() - 2);
        if ((maskRows != 1 && maskRows != L) || (maskCols != 1 && maskCols != S))
            ctx.fail("attn_mask " + shapeText(mask->shape()) + " does not broadcast to the scores");
        Shape full = batch;
        full.insert(full.end(), {L, S});
        if (broadcastShapes(ctx, full, mask->shape()) != full)
            ctx.fail("attn_mask " + shapeText(mask->shape()) + " does not broadcast to the scores");
    }
    Shape outShape = batch;
    outShape.insert(outShape.end(), {L, EV});
    const FloatInput fq(q), fk(k), fv(v);
    std::optional<FloatInput> fm;
    if (mask && mask->dtype() != DType::boolean) fm.emplace(*mask);
    const bool boolMask = mask && mask->dtype() == DType::boolean;
    const auto* maskBytes = boolMask ? mask->as<std::uint8_t>() : nullptr;
    FloatOutput out(q.dtype(), outShape);
    const float scale = E > 0 ? 1.0f / std::sqrt(static_cast<float>(E)) : 1.0f;
    const float negInf = -std::numeric_limits<float>::infinity();
    std::vector<float> scores(static_cast<std::size_t>(S));
    const std::int64_t batches = elementCount(batch);
    const Shape qDims = batchDims(q), kDims = batchDims(k), vDims = batchDims(v);
    for (std::int64_t n = 0; n < batches; ++n) {
        const float* qb = fq.data() + batchOffset(n, batch, qDims, L * E);
        const float* kb = fk.data() + batchOffset(n, batch, kDims, S * E);
        const float* vb = fv.data() + batchOffset(n, batch, vDims, S * EV);
        const std::int64_t mb = mask ? batchOffset(n, batch, maskDims, maskRows * maskCols) : 0;
        for (std::int64_t l = 0; l < L; ++l) {
            const float* ql = qb + l * E;
            float top = negInf;
            for (std::int64_t s = 0; s < S; ++s) {
                const float* ks = kb + s * E;
                float sum = 0.0f;
                for (std::int64_t e = 0; e < E; ++e) sum += ql[e] * ks[e];
                float score = sum * scale;
                if (mask) {
                    const std::int64_t m = mb + (maskRows == 1 ? 0 : l) * maskCols + (maskCols == 1 ? 0 : s);
                    if (boolMask)
                        score = maskBytes[m] != 0 ? score : negInf;
                    else
                        score += (*fm)[m];
                }
                scores[static_cast<std::size_t>(s)] = score;
                top = std::max(top, score);
            }
            float* o = out.data() + (n * L + l) * EV;
            if (top == negInf) { // nothing may be attended: no distribution exists
                std::fill_n(o, EV, std::numeric_limits<float>::quiet_NaN());
                continue;
            }
            float total = 0.0f;
            for (auto& s : scores) {
                s = std::exp(s - top);
                total += s;
            }
            std::fill_n(o, EV, 0.0f);
            for (std::int64_t s = 0; s < S; ++s) {
                const float p = scores[static_cast<std::size_t>(s)] / total;
                const float* vs = vb + s * EV;
                for (std::int64_t e = 0; e < EV; ++e) o[e] += p * vs[e];
            }
        }
    }
    ctx.setOutput(0, out.finish());
}

} // namespace

void registerAttentionOps(OpRegistry& r) {
    r.add({"scaled_dot_product_attention",
           18,
           {{"query", kRequired}, {"key", kRequired}, {"value", kRequired}, {"attn_mask", 0}},
           scaledDotProductAttention,
           {"query", "key", "value"},
           kFloat});
}

} // namespace platform::ml
