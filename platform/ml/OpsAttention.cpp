// Fused attention: scaled_dot_product_attention, blocks of queries at a time.

#include "platform/ml/Float16.hpp"
#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/ProductKernels.hpp"
#include "platform/ml/VectorMath.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::ml {
namespace {

// Queries per block: enough rows that the products run near the machine's rate (each block
// packs the whole key and value matrices again, so short blocks spend their time packing), few
// enough that short sequences still split across threads.
constexpr std::int64_t kQueryBlock = 192;
// Scores of a block at most, in floats, so that they stay in a core's cache on long sequences.
constexpr std::int64_t kBlockScores = kQueryBlock * 1536;

// Queries per block for S keys: a function of the shapes only, so results do not depend on the
// thread count.
std::int64_t queryBlockRows(std::int64_t S) {
    return std::clamp<std::int64_t>(kBlockScores / std::max<std::int64_t>(S, 1), 16, kQueryBlock);
}

thread_local std::vector<float> attentionScratch; // one block's scores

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

// A product over a block of rows with explicit leading dimensions (at least 1, as BLAS wants
// them even for empty operands).
GemmCall blockProduct(bool transB, std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t lda,
                      std::int64_t ldb, std::int64_t ldc) {
    GemmCall g;
    g.transB = transB;
    g.m = m;
    g.n = n;
    g.k = k;
    g.lda = std::max<std::int64_t>(lda, 1);
    g.ldb = std::max<std::int64_t>(ldb, 1);
    g.ldc = std::max<std::int64_t>(ldc, 1);
    return g;
}

// Runs body(entry, firstRow, rows, scores) on the kernel threads for every block of up to
// queryBlockRows(S) query rows of every batch entry, `scores` a per-thread buffer of rows × S
// floats. The blocks depend only on the shapes, so results do not depend on the thread count.
template <class F>
void forEachQueryBlock(std::int64_t batches, std::int64_t L, std::int64_t S, F body) {
    const std::int64_t block = queryBlockRows(S), blocks = (L + block - 1) / block;
    parallelFor(batches * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float>& scores = attentionScratch;
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t l0 = t % blocks * block, rows = std::min(block, L - l0);
            scores.resize(static_cast<std::size_t>(std::max<std::int64_t>(rows * S, 1)));
            body(t / blocks, l0, rows, scores.data());
        }
    });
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
    FloatOutput out(q.dtype(), outShape, false);
    const float scale = E > 0 ? 1.0f / std::sqrt(static_cast<float>(E)) : 1.0f;
    const float negInf = -std::numeric_limits<float>::infinity();
    const Shape qDims = batchDims(q), kDims = batchDims(k), vDims = batchDims(v);
    // Each block of queries as two matrix products around a row-wise softmax; a head's keys and
    // values are packed once on each thread for all its blocks.
    const std::uint64_t version = newOperandVersion();
    forEachQueryBlock(
        elementCount(batch), L, S, [&](std::int64_t n, std::int64_t l0, std::int64_t rows, float* scores) {
            const float* vb = fv.data() + batchOffset(n, batch, vDims, S * EV);
            const std::int64_t mb = mask ? batchOffset(n, batch, maskDims, maskRows * maskCols) : 0;
            float* ob = out.data() + (n * L + l0) * EV;
            GemmCall qk = blockProduct(true, rows, S, E, E, E, S);
            qk.bVersion = version;
            qk.a = fq.data() + batchOffset(n, batch, qDims, L * E) + l0 * E;
            qk.b = fk.data() + batchOffset(n, batch, kDims, S * E);
            qk.c = scores;
            gemm(qk);
            std::array<bool, kQueryBlock> unattended{};
            for (std::int64_t r = 0; r < rows; ++r) {
                const std::int64_t l = l0 + r;
                float* row = scores + r * S;
                float top = negInf;
                for (std::int64_t j = 0; j < S; ++j) {
                    float score = row[j] * scale;
                    if (mask) {
                        const std::int64_t m =
                            mb + (maskRows == 1 ? 0 : l) * maskCols + (maskCols == 1 ? 0 : j);
                        if (boolMask)
                            score = maskBytes[m] != 0 ? score : negInf;
                        else
                            score += (*fm)[m];
                    }
                    row[j] = score;
                    top = std::max(top, score);
                }
                if (top == negInf) { // nothing may be attended: no distribution exists
                    std::fill_n(row, S, 0.0f);
                    unattended[static_cast<std::size_t>(r)] = true;
                    continue;
                }
                scaleRow(row, S, 1.0f / expShiftedRow(row, S, top));
            }
            GemmCall pv = blockProduct(false, rows, EV, S, S, EV, EV);
            pv.bVersion = version;
            pv.a = scores;
            pv.b = vb;
            pv.c = ob;
            gemm(pv);
            for (std::int64_t r = 0; r < rows; ++r)
                if (unattended[static_cast<std::size_t>(r)])
                    std::fill_n(ob + r * EV, EV, std::numeric_limits<float>::quiet_NaN());
        });
    ctx.setOutput(0, out.finish());
}

// row += the mask's elements from `at`, as an add of the stored scores would: in fp16 each score
// rounded as stored, then the sum rounded.
void addMaskRow(float* row, const Tensor& mask, std::int64_t at, std::int64_t n, bool half) {
    if (!half) {
        const float* m = mask.as<float>() + at;
        for (std::int64_t j = 0; j < n; ++j) row[j] += m[j];
        return;
    }
    // Whole rows through the block conversions: one element at a time, the conversions cost more
    // than the rest of a decoder step's attention.
    thread_local std::vector<std::uint16_t> bits;
    thread_local std::vector<float> widened;
    bits.resize(static_cast<std::size_t>(n));
    widened.resize(static_cast<std::size_t>(n));
    const auto count = static_cast<std::size_t>(n);
    const std::span<std::uint16_t> stored(bits.data(), count);
    const std::span<float> values(row, count), terms(widened.data(), count);
    halfToFloat(std::span(mask.as<std::uint16_t>() + at, count), terms);
    floatToHalf(values, stored);
    halfToFloat(stored, values);
    for (std::size_t j = 0; j < count; ++j) row[j] += terms[j];
    floatToHalf(values, stored);
    halfToFloat(stored, values);
}

// Buffers of a decoder step's attention, kept by the calling thread between steps.
struct StepScratch {
    std::vector<float> query, scores;
    std::unique_ptr<std::atomic<std::int64_t>[]> pending; // score blocks of each head still running
    std::int64_t heads = 0;
};
thread_local StepScratch stepScratch;

// Equal blocks of a multiple of 16 elements (so that the last size % 8 columns, which the one-row
// product sums apart, stay the last ones) covering `size` in `parts` or fewer.
std::int64_t blockEdge(std::int64_t size, std::int64_t parts) {
    return std::max<std::int64_t>(16, ((size + parts - 1) / parts + 15) / 16 * 16);
}

// A key or value of a decoder step's attention: a tensor's fp16 elements, or the sum that updates
// a cache (ProductSum), whose head's matrix is made into a buffer of the thread that reads it.
struct HeadOperand {
    const std::uint16_t* data = nullptr;
    const ProductSum* sum = nullptr;
    Shape dims; // batch dims
    std::int64_t matrix = 0;

    // Head n's matrix, made into `buffer` where it is a sum.
    const std::uint16_t* head(std::int64_t n, const Shape& batch, std::vector<std::uint16_t>& buffer) const {
        const std::int64_t at = batchOffset(n, batch, dims, matrix);
        if (!sum) return data + at;
        buffer.resize(static_cast<std::size_t>(matrix));
        sum->fill(at, at + matrix, buffer.data());
        return buffer.data();
    }
};

thread_local std::vector<std::uint16_t> keyHead, valueHead; // a head's keys and values, made here
thread_local std::vector<float> headQuery, headScores;      // a whole head's, on its thread

// x · s (s finite) as a multiply stores it in x's type: fp16 products rounded to fp16, and a NaN
// product of a NaN x that x, quieted, whichever operand the multiply took first.
void scaleRow(float* x, std::int64_t n, float s, bool half) {
    for (std::int64_t i = 0; i < n; ++i) {
        const float r = x[i] * s;
        x[i] = r == r || !std::isnan(x[i]) ? r : x[i] + x[i];
    }
    if (!half) return;
    std::uint16_t bits[256];
    for (std::int64_t at = 0; at < n; at += 256) {
        const auto len = static_cast<std::size_t>(std::min<std::int64_t>(256, n - at));
        floatToHalf(std::span<const float>(x + at, len), std::span(bits, len));
        halfToFloat(std::span<const std::uint16_t>(bits, len), std::span(x + at, len));
    }
}

// The query scaled as scaleRow does, as a tensor of its type and shape.
Tensor scaledQuery(const Tensor& q, float s) {
    Tensor out = recycledTensor(q.dtype(), q.shape(), false);
    const bool half = q.dtype() == DType::fp16;
    constexpr std::int64_t kPiece = 256;
    parallelFor((q.count() + kPiece - 1) / kPiece, 16, [&](std::int64_t begin, std::int64_t end) {
        float piece[kPiece];
        for (std::int64_t at = begin * kPiece; at < std::min(end * kPiece, q.count()); at += kPiece) {
            const std::int64_t len = std::min(kPiece, q.count() - at);
            const auto n = static_cast<std::size_t>(len);
            if (half)
                halfToFloat(std::span(q.as<std::uint16_t>() + at, n), std::span(piece, n));
            else
                std::copy_n(q.as<float>() + at, len, piece);
            scaleRow(piece, len, s, half);
            if (half)
                floatToHalf(std::span<const float>(piece, n), std::span(out.mut<std::uint16_t>() + at, n));
            else
                std::copy_n(piece, len, out.mut<float>() + at);
        }
    });
    return out;
}

// A decoder step's attention: one query row of fp16 operands, on a processor with the vector
// instructions the one-row fp16 products use. Each head's scores are shared among the threads in
// blocks of keys, the block that finishes a head last takes its mask and softmax, and the
// weighted sums are shared in blocks of output values: with a dozen heads and one row each, a
// split by heads alone leaves threads idle. Every score and every output is one dot over its
// whole sum in the order the separate products use, so neither the blocks nor the thread count
// change a bit of the result.
void attendOneQueryRow(const Tensor& q, std::optional<float> queryScale, const HeadOperand& k,
                       const HeadOperand& v, const Tensor* mask, bool tk, bool tv, const Shape& batch,
                       std::int64_t E, std::int64_t S, std::int64_t EV, std::int64_t perHead, Tensor& out,
                       Tensor* weights) {
    const std::int64_t heads = elementCount(batch);
    const Shape qDims = batchDims(q);
    // Head n's query row into `to` (a query row is contiguous, transposed or not), scaled.
    const auto widenQuery = [&](std::int64_t n, float* to) {
        halfToFloat(
            std::span(q.as<std::uint16_t>() + batchOffset(n, batch, qDims, E), static_cast<std::size_t>(E)),
            std::span(to, static_cast<std::size_t>(E)));
        if (queryScale) scaleRow(to, E, *queryScale, true);
    };
    std::uint16_t* result = out.mut<std::uint16_t>();
    // Scores of keys [j0, j0 + cols) of the query row `query` into row, whose keys are kb.
    const auto score = [&](const float* query, const std::uint16_t* kb, std::int64_t j0, std::int64_t cols,
                           float* row) {
        if (tk)
            halfRowDots(query, kb + j0 * E, E, cols, E, row + j0);
        else
            halfColumnDots(query, kb + j0, S, cols, E, row + j0);
    };
    // Head n's scores in row into its weights.
    const auto softmax = [&](std::int64_t n, float* row) {
        if (mask) addMaskRow(row, *mask, 0, S, true);
        softmaxRowThroughHalf(row, S);
        if (weights)
            floatToHalf(std::span(row, static_cast<std::size_t>(S)),
                        std::span(weights->mut<std::uint16_t>() + n * S, static_cast<std::size_t>(S)));
    };
    // Outputs [d0, d0 + cols) of head n, whose weights are row and values vb, through `sums`.
    const auto weigh = [&](std::int64_t n, const float* row, const std::uint16_t* vb, std::int64_t d0,
                           std::int64_t cols, float* sums) {
        if (tv)
            halfRowDots(row, vb + d0 * S, S, cols, S, sums);
        else
            halfColumnDots(row, vb + d0, EV, cols, S, sums);
        floatToHalf(std::span(sums, static_cast<std::size_t>(cols)),
                    std::span(result + n * EV + d0, static_cast<std::size_t>(cols)));
    };
    // A few heads at a time, not one range per thread: a thread held up (another process on its
    // core) then delays only the heads it has taken, the others being taken by the threads that
    // finish first. A whole head's query and scores stay on its thread, in its cache. Each loop
    // engages as many threads as the bytes it reads keep busy.
    const std::int64_t keyBytes = heads * E * S * 2, valueBytes = heads * S * EV * 2;
    if (perHead == 1) {
        parallelForChunks(
            heads, 1,
            [&](std::int64_t begin, std::int64_t end) {
                float* sums = rowScratch(EV);
                headQuery.resize(static_cast<std::size_t>(E));
                headScores.resize(static_cast<std::size_t>(S));
                for (std::int64_t n = begin; n < end; ++n) {
                    widenQuery(n, headQuery.data());
                    score(headQuery.data(), k.head(n, batch, keyHead), 0, S, headScores.data());
                    softmax(n, headScores.data());
                    weigh(n, headScores.data(), v.head(n, batch, valueHead), 0, EV, sums);
                }
            },
            {}, streamThreads(keyBytes + valueBytes));
        return;
    }
    // Split heads read tensors (a sum was made whole first) and share their scores.
    StepScratch& scratch = stepScratch;
    scratch.query.resize(static_cast<std::size_t>(heads * E));
    scratch.scores.resize(static_cast<std::size_t>(heads * S));
    if (scratch.heads < heads) {
        scratch.pending = std::make_unique<std::atomic<std::int64_t>[]>(static_cast<std::size_t>(heads));
        scratch.heads = heads;
    }
    float* query = scratch.query.data();
    float* scores = scratch.scores.data();
    std::atomic<std::int64_t>* pending = scratch.pending.get();
    for (std::int64_t n = 0; n < heads; ++n) widenQuery(n, query + n * E);
    const std::int64_t keyBlock = blockEdge(S, perHead), keyBlocks = (S + keyBlock - 1) / keyBlock;
    for (std::int64_t n = 0; n < heads; ++n) pending[n].store(keyBlocks, std::memory_order_relaxed);
    parallelForChunks(
        heads * keyBlocks, 1,
        [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t t = begin; t < end; ++t) {
                const std::int64_t n = t / keyBlocks, j0 = t % keyBlocks * keyBlock;
                score(query + n * E, k.head(n, batch, keyHead), j0, std::min(keyBlock, S - j0),
                      scores + n * S);
                // The head's last block sees every other block's scores.
                if (pending[n].fetch_sub(1, std::memory_order_acq_rel) == 1) softmax(n, scores + n * S);
            }
        },
        {}, streamThreads(keyBytes));
    const std::int64_t valueBlock = blockEdge(EV, perHead), valueBlocks = (EV + valueBlock - 1) / valueBlock;
    parallelForChunks(
        heads * valueBlocks, 1,
        [&](std::int64_t begin, std::int64_t end) {
            float* sums = rowScratch(valueBlock);
            for (std::int64_t t = begin; t < end; ++t) {
                const std::int64_t n = t / valueBlocks, d0 = t % valueBlocks * valueBlock;
                weigh(n, scores + n * S, v.head(n, batch, valueHead), d0, std::min(valueBlock, EV - d0),
                      sums);
            }
        },
        {}, streamThreads(valueBytes));
}

} // namespace

void matmulSoftmaxMatmul(OpContext& ctx) {
    const Tensor& q = ctx.in("query");
    // A query the program scales by a constant first ("query_scale"), scaled where it is read.
    std::optional<float> queryScale;
    if (const Tensor* scale = ctx.optional("query_scale")) {
        if (scale->count() != 1 || scale->dtype() != q.dtype() || !std::isfinite(scale->number(0)))
            ctx.fail("query_scale must be one finite value of the query's type");
        queryScale = static_cast<float>(scale->number(0));
    }
    // The key and value, each a tensor or the sum that updates its cache ("key_x"…, see
    // ProductSum) with the shape it is read in ("key_dims").
    std::array<const Tensor*, 2> given{};
    std::array<std::optional<ProductSum>, 2> sums;
    std::array<Shape, 2> shapes;
    std::array<DType, 2> types{};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string name = i == 0 ? "key" : "value";
        if (!ctx.has(name + "_dims")) {
            given[i] = &ctx.in(name);
            shapes[i] = given[i]->shape();
            types[i] = given[i]->dtype();
            continue;
        }
        const ProductSum& sum = sums[i].emplace(ctx, name + "_");
        shapes[i] = shapeFrom(ctx, ctx.ints(name + "_dims"));
        types[i] = sum.type();
        if (elementCount(shapes[i]) != elementCount(sum.shape()))
            ctx.fail("the " + name + " " + shapeText(sum.shape()) + " cannot be read as " +
                     shapeText(shapes[i]));
    }
    const Shape &kShape = shapes[0], &vShape = shapes[1];
    const DType type = q.dtype();
    const auto rank = [](const Shape& s) { return static_cast<std::int64_t>(s.size()); };
    for (const auto& [t, r] : {std::pair{type, rank(q.shape())}, std::pair{types[0], rank(kShape)},
                               std::pair{types[1], rank(vShape)}})
        if ((type != DType::fp16 && type != DType::fp32) || t != type || r < 2)
            ctx.fail("the operands must be fp16 or fp32 tensors of one type and rank 2 or more");
    const bool tq = ctx.boolValue("transpose_query", false);
    const bool tk = ctx.boolValue("transpose_key", false);
    const bool tv = ctx.boolValue("transpose_value", false);
    const auto last = [](const Shape& s, bool transposed, bool columns) {
        return s[s.size() - ((columns != transposed) ? 1 : 2)];
    };
    const std::int64_t L = last(q.shape(), tq, false), E = last(q.shape(), tq, true);
    const std::int64_t E2 = last(kShape, tk, false), S = last(kShape, tk, true);
    const std::int64_t S2 = last(vShape, tv, false), EV = last(vShape, tv, true);
    if (E != E2)
        ctx.fail("shapes " + shapeText(q.shape()) + " and " + shapeText(kShape) + " do not multiply");
    if (S != S2)
        ctx.fail("the scores' " + std::to_string(S) + " columns do not multiply " + shapeText(vShape));
    const Shape kDims(kShape.begin(), kShape.end() - 2), vDims(vShape.begin(), vShape.end() - 2);
    const Shape batch = broadcastShapes(ctx, broadcastShapes(ctx, batchDims(q), kDims), vDims);
    // The scores and weights are never stored, but they must still be what the program declares.
    Shape scoresShape = batch;
    scoresShape.insert(scoresShape.end(), {L, S});
    for (const char* name : {"scores_dims", "weights_dims", "masked_dims"}) {
        if (!ctx.has(name)) continue;
        const auto declared = ctx.ints(name);
        bool fits = declared.size() == scoresShape.size();
        for (std::size_t i = 0; fits && i < declared.size(); ++i)
            fits = declared[i] < 0 || declared[i] == scoresShape[i];
        if (!fits)
            ctx.fail("the attention scores are " + shapeText(scoresShape) + " but the program declares " +
                     shapeText(declared));
    }
    // An additive mask on the scores: one row for every query, or a row per query.
    const Tensor* mask = ctx.optional("mask");
    std::int64_t maskStride = 0;
    if (mask) {
        const Shape& m = mask->shape();
        const std::int64_t rows = m.size() >= 2 ? m[m.size() - 2] : 1;
        bool fits = mask->dtype() == type && !m.empty() && m.size() <= scoresShape.size() && m.back() == S &&
                    (rows == 1 || rows == L);
        for (std::size_t d = 0; fits && d + 2 < m.size(); ++d) fits = m[d] == 1;
        if (!fits)
            ctx.fail("mask " + shapeText(m) + " is not one row or a row per query of the scores " +
                     shapeText(scoresShape));
        maskStride = rows == 1 ? 0 : S;
    }
    Shape outShape = batch;
    outShape.insert(outShape.end(), {L, EV});
    // The softmax's weights, where the program reads them elsewhere too.
    std::optional<Tensor> weights;
    if (ctx.outputCount() > 1) weights = recycledTensor(type, scoresShape, false);
    // Heads split only where there are fewer than the threads the keys and values keep busy: each
    // loop handed to the threads costs more than a round of heads that leaves some threads idle.
    const std::int64_t heads = elementCount(batch);
    const int threads = streamThreads(heads * S * (E + EV) * 2);
    const std::int64_t perHead = heads > 0 ? (threads + heads - 1) / heads : 1;
    const bool oneRow = type == DType::fp16 && L == 1 && E > 0 && S > 0 && EV > 0 && hasHalfInstructions();
    // A sum is made where it is read only by whole heads; elsewhere it is made whole first.
    std::array<std::optional<Tensor>, 2> made;
    for (std::size_t i = 0; i < 2; ++i)
        if (sums[i] && (!oneRow || perHead > 1))
            given[i] = &made[i].emplace(sums[i]->whole().reshaped(shapes[i]));
    if (oneRow) {
        Tensor out = recycledTensor(type, outShape, false);
        const auto operand = [&](std::size_t i, const Shape& dims, std::int64_t matrix) {
            return HeadOperand{given[i] ? given[i]->as<std::uint16_t>() : nullptr,
                               given[i] ? nullptr : &*sums[i], dims, matrix};
        };
        attendOneQueryRow(q, queryScale, operand(0, kDims, S * E), operand(1, vDims, S * EV), mask, tk, tv,
                          batch, E, S, EV, perHead, out, weights ? &*weights : nullptr);
        ctx.setOutput(0, std::move(out));
        if (weights) ctx.setOutput(1, std::move(*weights));
        return;
    }
    const Tensor &k = *given[0], &v = *given[1];
    std::optional<Tensor> scaled;
    if (queryScale) scaled = scaledQuery(q, *queryScale);
    const Tensor& query = scaled ? *scaled : q;
    GemmCall qk = blockProduct(tk, 0, S, E, tq ? L : E, tk ? E : S, S),
             pv = blockProduct(tv, 0, EV, S, S, tv ? S : EV, EV);
    qk.transA = tq;
    // A head's keys and values are packed once on each thread for all its blocks.
    qk.bVersion = pv.bVersion = newOperandVersion();
    // One query row in fp16 without the vector instructions: the operands go to the products as
    // they lie, as a separate matmul's do, which then gives the same bits. More rows: widened once
    // here, not again for every block.
    std::optional<FloatInput> wq, wk, wv;
    const auto operand = [&](std::optional<FloatInput>& widened, const Tensor& t, const float*& data,
                             const std::uint16_t*& halfData) {
        if (t.dtype() == DType::fp16 && L == 1)
            halfData = t.as<std::uint16_t>();
        else
            data = widened.emplace(t).data();
    };
    operand(wq, query, qk.a, qk.aHalf);
    operand(wk, k, qk.b, qk.bHalf);
    operand(wv, v, pv.b, pv.bHalf);
    const bool half = type == DType::fp16;
    Tensor out = recycledTensor(type, outShape, false);
    const Shape qDims = batchDims(query);
    // Per block of rows: the scores, stored and read back in the program's type as the separate
    // operations would, the softmax, and the second product.
    forEachQueryBlock(elementCount(batch), L, S,
                      [&](std::int64_t n, std::int64_t l0, std::int64_t rows, float* scores) {
                          GemmCall first = qk;
                          first.m = rows;
                          first.advance(batchOffset(n, batch, qDims, L * E) + (tq ? l0 : l0 * E),
                                        batchOffset(n, batch, kDims, S * E), 0);
                          first.c = scores;
                          gemm(first);
                          if (mask)
                              for (std::int64_t r = 0; r < rows; ++r)
                                  addMaskRow(scores + r * S, *mask, (l0 + r) * maskStride, S, half);
                          for (std::int64_t r = 0; r < rows; ++r)
                              (half ? softmaxRowThroughHalf : softmaxRow)(scores + r * S, S);
                          if (weights) {
                              const std::int64_t from = (n * L + l0) * S;
                              const auto count = static_cast<std::size_t>(rows * S);
                              if (half)
                                  floatToHalf(std::span(scores, count),
                                              std::span(weights->mut<std::uint16_t>() + from, count));
                              else
                                  std::copy_n(scores, count, weights->mut<float>() + from);
                          }
                          GemmCall second = pv;
                          second.m = rows;
                          second.a = scores;
                          const std::int64_t at = (n * L + l0) * EV;
                          second.advance(0, batchOffset(n, batch, vDims, S * EV), 0);
                          if (half)
                              second.cHalf = out.mut<std::uint16_t>() + at;
                          else
                              second.c = out.mut<float>() + at;
                          gemm(second);
                      });
    ctx.setOutput(0, std::move(out));
    if (weights) ctx.setOutput(1, std::move(*weights));
}

void registerAttentionOps(OpRegistry& r) {
    r.add({"scaled_dot_product_attention",
           18,
           {{"query", kRequired}, {"key", kRequired}, {"value", kRequired}, {"attn_mask", 0}},
           scaledDotProductAttention,
           {"query", "key", "value"},
           kFloat});
}

} // namespace platform::ml
