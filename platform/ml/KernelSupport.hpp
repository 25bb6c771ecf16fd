#pragma once

// Helpers shared by the kernels: float32 views of fp16/fp32 inputs, float32 outputs stored in
// the declared type, broadcasting and axis arithmetic. Internal.

#include "platform/ml/Float16.hpp"
#include "platform/ml/OpRegistry.hpp"
#include "platform/ml/Tensor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::ml {

// Zero-filled storage of `bytes` (64-byte aligned), taken from buffers that earlier results
// freed when one of the same size is free. Large results come back on every run of a model, and
// fresh memory from the system costs a page fault per page each time.
[[nodiscard]] std::shared_ptr<void> recycledBuffer(std::size_t bytes, bool zeroed = true);
// A tensor over recycled storage, zero-filled unless `zeroed` is false. Throws MLModelError
// (parameters) when the size overflows.
[[nodiscard]] Tensor recycledTensor(DType type, Shape shape, bool zeroed = true);

// The elements of a numeric tensor as contiguous float32: a view for fp32, else converted once.
class FloatInput {
public:
    explicit FloatInput(const Tensor& t);
    [[nodiscard]] const float* data() const noexcept { return data_; }
    [[nodiscard]] std::span<const float> span() const noexcept {
        return {data_, static_cast<std::size_t>(count_)};
    }
    [[nodiscard]] float operator[](std::int64_t i) const noexcept { return data_[i]; }

private:
    std::shared_ptr<void> converted_;
    const float* data_ = nullptr;
    std::int64_t count_ = 0;
};

// A float32 buffer that becomes a tensor of `type` (fp16, fp32 or another numeric type; values
// rounded once when stored).
class FloatOutput {
public:
    // Starts at zero; a kernel that writes every element passes `zeroed` = false.
    FloatOutput(DType type, Shape shape, bool zeroed = true);
    [[nodiscard]] float* data() noexcept { return data_; }
    [[nodiscard]] std::int64_t count() const noexcept { return tensor_.count(); }
    [[nodiscard]] Tensor finish();

private:
    Tensor tensor_;
    std::shared_ptr<void> scratch_;
    float* data_ = nullptr;
};

// The calling thread's own buffer of at least n floats, for one row of a row-wise kernel at a
// time (valid until the thread asks again).
[[nodiscard]] float* rowScratch(std::int64_t n);

// Blocks of fp16 <-> fp32 with the processor's conversion instructions where it has them, bit for
// bit the same as convertHalfToFloat / convertFloatToHalf (NaN included), and like them refusing
// spans of different lengths.
void halfToFloat(std::span<const std::uint16_t> from, std::span<float> to);
void floatToHalf(std::span<const float> from, std::span<std::uint16_t> to);

// One row-major float32 product c = op(a) · op(b) (op = transpose when asked), m x n over k, with
// leading dimensions as cblas takes them. An optional bias is added after the product: rowBias
// per row of c (m values), columnBias per column (n values), or columnBiasHalf, an fp16 one
// widened per tile.
//
// Any operand may instead be fp16 (aHalf, bHalf, cHalf; the float pointer is then unused, the
// leading dimension applies as it is). Inputs are widened per tile, exactly, and results rounded
// to fp16 once when stored, so neither a widened copy of a whole operand nor a float32 result
// buffer is ever made: the arithmetic and the results are those of the float32 product.
struct GemmCall {
    bool transA = false;
    bool transB = false;
    std::int64_t m = 0, n = 0, k = 0;
    const float* a = nullptr;
    std::int64_t lda = 0;
    const float* b = nullptr;
    std::int64_t ldb = 0;
    float* c = nullptr;
    std::int64_t ldc = 0;
    const float* rowBias = nullptr;
    const float* columnBias = nullptr;
    const std::uint16_t* columnBiasHalf = nullptr;
    // Makes the float32 row a one-row product multiplies from its fp16 row aHalf (k elements),
    // in place of widening it: each thread makes it once per product, as it starts its tiles.
    void (*rowMaker)(const void* context, const std::uint16_t* from, std::int64_t n, float* to) = nullptr;
    const void* rowContext = nullptr;
    const std::uint16_t* aHalf = nullptr;
    const std::uint16_t* bHalf = nullptr;
    std::uint16_t* cHalf = nullptr;
    // What is done to each result after it is rounded to c's type, as an operation reading the
    // stored result would do it, while the tile is still in cache: adding an operand laid out as c
    // and of its type (addend or addendHalf; addAfter adds the result to it), or exact GELU.
    enum class Then : std::uint8_t { none, add, addAfter, gelu };
    Then then = Then::none;
    const float* addend = nullptr;
    const std::uint16_t* addendHalf = nullptr;
    // A linear's product of fp16 values into an fp16 result: the bfloat16 kernels take it where
    // they are chosen (every other product keeps float32 operands).
    bool bfloat16Allowed = false;
    // Nonzero (from newOperandVersion()): b holds the same values in every call that gives this
    // number, so a thread packs a small b once for all of them, as a joined attention's query
    // blocks read one head's keys and values.
    std::uint64_t bVersion = 0;

    // Moves the operands' starts by these element counts, in whichever form each is passed.
    void advance(std::int64_t aBy, std::int64_t bBy, std::int64_t cBy) noexcept {
        if (aHalf)
            aHalf += aBy;
        else if (a)
            a += aBy;
        if (bHalf)
            bHalf += bBy;
        else if (b)
            b += bBy;
        if (cHalf)
            cHalf += cBy;
        else if (c)
            c += cBy;
    }
};

// An input of a product, set into a GemmCall's a or b: fp16 goes as it lies (widened per
// tile), other types as float32, converted once.
class ProductOperand {
public:
    ProductOperand(const Tensor& t, const float*& data, const std::uint16_t*& half);

private:
    std::optional<FloatInput> converted_;
};

// The result of a product, set into a GemmCall's c: an fp16 result is written by the kernel as
// it lies, other types through a float32 buffer.
class ProductOutput {
public:
    ProductOutput(DType type, Shape shape, GemmCall& g);
    [[nodiscard]] Tensor finish();

private:
    Tensor half_;
    std::optional<FloatOutput> other_;
};

// Runs the products on the kernel threads, split into tiles whose edges depend only on the
// shapes, so results are the same for every thread count.
void gemmBatch(std::span<const GemmCall> calls);
inline void gemm(const GemmCall& call) {
    gemmBatch(std::span(&call, 1));
}

[[nodiscard]] Tensor floatTensor(DType type, const Shape& shape, std::span<const float> values);

// NumPy broadcasting of two shapes; fails through `ctx` when incompatible.
[[nodiscard]] Shape broadcastShapes(const OpContext& ctx, const Shape& a, const Shape& b);
// Element strides of `shape` read as `out` (0 along broadcast dimensions), right-aligned.
[[nodiscard]] std::vector<std::int64_t> broadcastStrides(const Shape& shape, const Shape& out);
[[nodiscard]] std::vector<std::int64_t> rowMajorStrides(const Shape& shape);

// Calls f(outIndex, offsetA, offsetB) for the elements [begin, end) of `out`, in row-major
// order; the offsets of `begin` are worked out first, so a range gives the same calls as the
// whole output would for those elements.
template <class F>
void forEachBroadcastRange(const Shape& out, const std::vector<std::int64_t>& sa,
                           const std::vector<std::int64_t>& sb, std::int64_t begin, std::int64_t end, F&& f) {
    if (begin >= end) return;
    const std::size_t r = out.size();
    std::vector<std::int64_t> idx(r, 0);
    std::int64_t ia = 0, ib = 0;
    std::int64_t rest = begin;
    for (std::size_t d = r; d > 0; --d) {
        const std::size_t k = d - 1;
        idx[k] = rest % out[k];
        rest /= out[k];
        ia += idx[k] * sa[k];
        ib += idx[k] * sb[k];
    }
    for (std::int64_t i = begin; i < end; ++i) {
        f(i, ia, ib);
        for (std::size_t d = r; d > 0; --d) {
            const std::size_t k = d - 1;
            ++idx[k];
            ia += sa[k];
            ib += sb[k];
            if (idx[k] < out[k]) break;
            ia -= sa[k] * out[k];
            ib -= sb[k] * out[k];
            idx[k] = 0;
        }
    }
}

// Calls f(outIndex, offsetA, offsetB) for every element of `out`, in row-major order.
template <class F>
void forEachBroadcast(const Shape& out, const std::vector<std::int64_t>& sa,
                      const std::vector<std::int64_t>& sb, F&& f) {
    forEachBroadcastRange(out, sa, sb, 0, elementCount(out), f);
}

// A product of row-major operands as the kernels take it: C[m×n] = op(A)·op(B) with op(A) m×k
// and op(B) k×n; leading dimensions follow from the transposes.
[[nodiscard]] inline GemmCall rowMajorProduct(bool transA, bool transB, std::int64_t m, std::int64_t n,
                                              std::int64_t k, const float* a, const float* b, float* c) {
    GemmCall g;
    g.transA = transA;
    g.transB = transB;
    g.m = m;
    g.n = n;
    g.k = k;
    g.a = a;
    g.lda = transA ? m : k;
    g.b = b;
    g.ldb = transB ? k : n;
    g.c = c;
    g.ldc = n;
    return g;
}

// Sizes for an operation along one axis: outer (product before), the axis, inner (after).
struct AxisSplit {
    std::int64_t outer = 1;
    std::int64_t size = 1;
    std::int64_t inner = 1;
};
[[nodiscard]] AxisSplit splitAt(const Shape& shape, std::int64_t axis) noexcept;

// Checked conversion of a shape-like integer list (no negative sizes).
[[nodiscard]] Shape shapeFrom(const OpContext& ctx, const std::vector<std::int64_t>& dims);

// Several linear operations of one input "x" as one call: parameters "weight" (a tuple, one
// weight per output) and "bias0", "bias1"… where the i-th linear has a bias. Each output is
// bit for bit that linear's. The interpreter joins adjacent linears of one input into it.
void linearGroup(OpContext& ctx);
// A linear whose result only feeds an add (of an operand of its shape and type) or an exact GELU,
// done in the product's tiles: inputs x, weight, bias as linear's and `addend` for the add;
// results byte for byte those of the two operations.
void linearThenAdd(OpContext& ctx);
void linearThenGelu(OpContext& ctx);

// matmul(softmax(matmul(query, key), last axis), value) as one kernel, over blocks of rows whose
// scores stay in cache; the arithmetic is that of the three operations (scores and weights
// rounded to the program's type as if stored), up to the order in which the products' terms are
// summed. Parameters "query", "key", "value" (fp16 or fp32, one type), the products' flags
// "transpose_query", "transpose_key" and "transpose_value", and optionally the declared dims of
// the scores and weights ("scores_dims", "weights_dims", -1 where unknown), which are checked;
// optionally a "mask" of the same type added to the scores before the softmax (one row for
// every query or a row per query, leading dims 1), as an add would, with "masked_dims" its sum's.
// The key or value may instead be a cache update's sum (see ProductSum): its operands "key_x",
// "key_x_factor", "key_y", "key_y_factor" and the shape it is read in, "key_dims" (likewise
// "value_…"). A "query_scale" (one finite value of the query's type) scales the query first, as a
// multiply would store it. The interpreter joins such chains into it.
void matmulSoftmaxMatmul(OpContext& ctx);

// add(mul(x, x_factor), mul(y, y_factor)) in one pass over the result, as key/value caches are
// updated: parameters "x", "x_factor", "y", "y_factor" (fp16 or fp32, one type). The results are
// bit for bit those of the three operations: each product rounded to the type as if stored, then
// the sum. Takes operands that sumOfProductsTakes accepts; the interpreter joins such sums into it.
void sumOfProducts(OpContext& ctx);

// sumOfProducts' sum, made where it is read: a decoder step's attention makes each head's rows
// of an updated key/value cache on the thread that reads them, so the whole cache is never
// written and read again elsewhere. The operands are named prefix + "x", prefix + "x_factor",
// prefix + "y" and prefix + "y_factor"; construction fails as sumOfProducts does. Every element
// has the bits sumOfProducts gives it, however the sum is divided.
class ProductSum {
public:
    ProductSum(const OpContext& ctx, std::string_view prefix);
    ~ProductSum();
    ProductSum(const ProductSum&) = delete;
    ProductSum& operator=(const ProductSum&) = delete;

    [[nodiscard]] DType type() const noexcept;
    [[nodiscard]] const Shape& shape() const noexcept;
    // Elements [begin, end) of the sum, in order, into `to` (elements of type()); on the
    // calling thread.
    void fill(std::int64_t begin, std::int64_t end, void* to) const;
    // The whole sum, made on the kernel threads.
    [[nodiscard]] Tensor whole() const;

private:
    struct State;
    // Whether [begin, end) is whole rows of a cache update.
    [[nodiscard]] bool rowWise(std::int64_t begin, std::int64_t end) const noexcept;
    std::unique_ptr<State> state_;
};
// Whether every operand broadcasts to `out` (not empty) in a pattern sumOfProducts reads in
// stretches: the whole shape, a scalar, a row repeated along leading dimensions or elements
// repeated along trailing ones.
[[nodiscard]] bool sumOfProductsTakes(const Shape& out, std::span<const Shape> operands);

// A row of a layer normalisation over the last axis, as layer_norm makes it: n floats normalised
// in place, scaled by gamma and shifted by beta (n elements each of a numeric type, or absent).
void layerNormRow(float* row, std::int64_t n, float eps, const Tensor* gamma, const Tensor* beta);
// layer_norm over the last groupSize elements of an fp16 or fp32 x, row by row on the kernel
// threads, as a tensor of x's type and shape.
[[nodiscard]] Tensor layerNormRows(const Tensor& x, std::int64_t groupSize, float eps, const Tensor* gamma,
                                   const Tensor* beta);

// Copy of a tensor's elements into a new tensor of another shape (same type).
[[nodiscard]] Tensor copyTensor(const Tensor& t);

} // namespace platform::ml
