// Gather and scatter. Negative indices wrap once; anything still out of range is an error.

#include "platform/ml/KernelSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::ml {
namespace {

// Implements six tensor operations that read or write elements at positions named by an index
// tensor, and registers them by name. Each kernel pulls inputs and attributes from the OpContext,
// checks types, ranks and shapes, builds the result and stores it as output 0. Positions go
// through wrapIndex, directly or by way of ndOffset, so -1 on a dimension of size 3 becomes 2.
// Gathers move raw bytes with copyElements; scatters start from a copy of data and fold updates in
// one element at a time through combineInto. The code relies on ctx.fail not returning: nothing
// after a failed check guards against the bad value.
std::int64_t wrapIndex(const OpContext& ctx, std::int64_t i, std::int64_t n) {
    const std::int64_t k = i < 0 ? i + n : i;
    // A size of 0 rejects every index, since no k satisfies 0 <= k < 0. The message quotes i as
    // the caller gave it: for size 2, -3 becomes -1 here but is reported as -3.
    if (k < 0 || k >= n)
        ctx.fail("index " + std::to_string(i) + " is out of range for size " + std::to_string(n));
    return k;
}

void checkIndices(const OpContext& ctx, const Tensor& t) {
    if (!isInteger(t.dtype())) ctx.fail("indices must be integers");
}

// Offsets and count are in elements and are scaled to bytes here. The bytes are moved without
// conversion, so both tensors must have one dtype; the gathers ensure this by creating their
// output with the dtype of x.
void copyElements(const Tensor& from, std::int64_t i, const Tensor& to, std::int64_t j, std::int64_t count) {
    const auto size = storageSize(from.dtype());
    // memcpy must not be given null pointers even for zero bytes, so an empty copy skips the call.
    if (count > 0)
        std::memcpy(to.mutableBytes() + j * size, from.bytes() + i * size,
                    static_cast<std::size_t>(count * size));
}

void gather(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& indices = ctx.in("indices");
    checkIndices(ctx, indices);
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), x.rank());
    // A negative batch_dims counts from the rank of indices, not of x: -1 with indices of rank 2
    // gives 1.
    const std::int64_t batchDims = ctx.intValue("batch_dims", 0) < 0
                                       ? ctx.intValue("batch_dims", 0) + indices.rank()
                                       : ctx.intValue("batch_dims", 0);
    // Batch dimensions must lie before the axis, because the output takes them from the part of
    // x's shape that precedes it.
    if (batchDims < 0 || batchDims > axis || batchDims > indices.rank()) ctx.fail("bad batch_dims");
    for (std::int64_t d = 0; d < batchDims; ++d)
        if (x.shape()[static_cast<std::size_t>(d)] != indices.shape()[static_cast<std::size_t>(d)])
            ctx.fail("batch dimensions differ");
    // The batch dimensions come from x and are skipped in indices, so they appear once. For x [2,
    // 3], axis 1, batch_dims 1 and indices [2, 1], the parts are [2], [1] and nothing, giving [2,
    // 1].
    Shape shape(x.shape().begin(), x.shape().begin() + axis);
    shape.insert(shape.end(), indices.shape().begin() + batchDims, indices.shape().end());
    shape.insert(shape.end(), x.shape().begin() + axis + 1, x.shape().end());
    Tensor out(x.dtype(), shape);
    std::int64_t batch = 1;
    for (std::int64_t d = 0; d < batchDims; ++d) batch *= x.shape()[static_cast<std::size_t>(d)];
    std::int64_t outerPerBatch = 1; // x dims between batch dims and axis
    for (std::int64_t d = batchDims; d < axis; ++d) outerPerBatch *= x.shape()[static_cast<std::size_t>(d)];
    const AxisSplit s = splitAt(x.shape(), axis);
    // An empty batch dimension makes batch 0, which must not be used as a divisor.
    const std::int64_t perBatchIndices = batch == 0 ? 0 : indices.count() / batch;
    // Slices of nothing copy nothing: each index is still checked, without counting through the
    // dims before the axis, which an empty x may have in any number.
    if (s.inner == 0) {
        // With no slices before the axis inside a batch, the main loop would look at no index
        // either, so both paths accept and reject the same input.
        if (outerPerBatch > 0)
            for (std::int64_t i = 0; i < batch * perBatchIndices; ++i)
                (void)wrapIndex(ctx, indices.integer(i), s.size);
        ctx.setOutput(0, std::move(out));
        return;
    }
    // The loops run in the output's row-major order (batch, dims before the axis, index), so the
    // write position only has to advance by one slice each time.
    std::int64_t o = 0;
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t p = 0; p < outerPerBatch; ++p)
            for (std::int64_t k = 0; k < perBatchIndices; ++k) {
                const std::int64_t idx = wrapIndex(ctx, indices.integer(b * perBatchIndices + k), s.size);
                // For x [2, 3] with axis 1 and batch_dims 1, batch 1 with index 0 reads from ((1 *
                // 1 + 0) * 3 + 0) * 1 = 3, the first element of the second row.
                copyElements(x, ((b * outerPerBatch + p) * s.size + idx) * s.inner, out, o, s.inner);
                o += s.inner;
            }
    ctx.setOutput(0, std::move(out));
}

// Picks one element of x for each element of indices, and the output has the shape of indices. An
// index replaces just the coordinate along the axis; the other coordinates are those of the index
// itself.
void gatherAlongAxis(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& indices = ctx.in("indices");
    checkIndices(ctx, indices);
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), x.rank());
    if (indices.rank() != x.rank()) ctx.fail("indices must have the rank of x");
    // Equal sizes off the axis make the outer and inner parts of both splits match, which lets the
    // loops below use the same o and i for x and for indices.
    for (std::int64_t d = 0; d < x.rank(); ++d)
        if (d != axis &&
            indices.shape()[static_cast<std::size_t>(d)] != x.shape()[static_cast<std::size_t>(d)])
            ctx.fail("indices " + shapeText(indices.shape()) + " do not match x " + shapeText(x.shape()));
    Tensor out(x.dtype(), indices.shape());
    if (out.count() == 0) { // no index, however large the other sizes
        ctx.setOutput(0, std::move(out));
        return;
    }
    const AxisSplit si = splitAt(indices.shape(), axis);
    const AxisSplit sx = splitAt(x.shape(), axis);
    for (std::int64_t o = 0; o < si.outer; ++o)
        for (std::int64_t k = 0; k < si.size; ++k)
            for (std::int64_t i = 0; i < si.inner; ++i) {
                // One position serves both for reading the index and for writing the result. With
                // indices [2, 2], x [2, 3] and axis 1, o = 1 and k = 1 give position 3; an index
                // of 1 there reads element 1 * 3 + 1 = 4 of x.
                const std::int64_t at = (o * si.size + k) * si.inner + i;
                const std::int64_t idx = wrapIndex(ctx, indices.integer(at), sx.size);
                copyElements(x, (o * sx.size + idx) * sx.inner + i, out, at, 1);
            }
    ctx.setOutput(0, std::move(out));
}

// Offset (in elements of x) of the slice selected by one index vector of gather_nd/scatter_nd.
std::int64_t ndOffset(const OpContext& ctx, const Tensor& x, const Tensor& indices, std::int64_t vector,
                      std::int64_t K, std::int64_t batchDims, std::int64_t batchIndex) {
    const auto strides = rowMajorStrides(x.shape());
    std::int64_t off = 0;
    std::int64_t rem = batchIndex;
    // Splits the flat batch number into coordinates, last batch dimension first. With batch sizes
    // 2 and 3, batch 4 gives 4 % 3 = 1, then 4 / 3 = 1 and 1 % 2 = 1, so coordinates (1, 1). The
    // divisor is not zero here: an empty batch dimension leaves the caller without vectors to look
    // up.
    for (std::int64_t d = batchDims - 1; d >= 0; --d) {
        const auto du = static_cast<std::size_t>(d);
        off += (rem % x.shape()[du]) * strides[du];
        rem /= x.shape()[du];
    }
    // The vector's K entries address the dimensions right after the batch ones, each wrapped
    // against its own size. For x [2, 3] the vector [1, 2] gives 1 * 3 + 2 * 1 = 5.
    for (std::int64_t k = 0; k < K; ++k) {
        const auto du = static_cast<std::size_t>(batchDims + k);
        off += wrapIndex(ctx, indices.integer(vector * K + k), x.shape()[du]) * strides[du];
    }
    return off;
}

// Treats the last dimension of indices as vectors of K entries, each selecting the block of x
// spanned by the dimensions left over. When K and batch_dims together cover the rank of x, that
// block is a single element.
void gatherNd(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& indices = ctx.in("indices");
    checkIndices(ctx, indices);
    const std::int64_t batchDims = ctx.intValue("batch_dims", 0);
    // Must come before the read of shape().back(), which is undefined on an empty shape.
    if (indices.rank() < 1) ctx.fail("indices must have rank 1 or more");
    const std::int64_t K = indices.shape().back();
    // batch_dims has to stay below the rank of indices because the last dimension holds the
    // vectors. A negative value is refused here, whereas gather wraps it.
    if (batchDims < 0 || batchDims >= indices.rank() || batchDims + K > x.rank())
        ctx.fail("index vectors are too long for x");
    for (std::int64_t d = 0; d < batchDims; ++d)
        if (x.shape()[static_cast<std::size_t>(d)] != indices.shape()[static_cast<std::size_t>(d)])
            ctx.fail("batch dimensions differ");
    Shape shape(indices.shape().begin(), indices.shape().end() - 1);
    shape.insert(shape.end(), x.shape().begin() + batchDims + K, x.shape().end());
    Tensor out(x.dtype(), shape);
    std::int64_t slice = 1;
    for (auto d = static_cast<std::size_t>(batchDims + K); d < x.shape().size(); ++d) slice *= x.shape()[d];
    // With K of 0 the element count is 0 and cannot tell how many vectors there are, so they are
    // counted from the leading dimensions. Each such vector selects a whole block of x.
    const std::int64_t vectors = K == 0
                                     ? elementCount(Shape(indices.shape().begin(), indices.shape().end() - 1))
                                     : indices.count() / K;
    std::int64_t batch = 1;
    for (std::int64_t d = 0; d < batchDims; ++d) batch *= x.shape()[static_cast<std::size_t>(d)];
    const std::int64_t perBatch = batch == 0 ? 0 : vectors / batch;
    // Vectors of no index that select nothing need no counting through, however many.
    if (out.count() == 0 && indices.count() == 0) {
        ctx.setOutput(0, std::move(out));
        return;
    }
    for (std::int64_t v = 0; v < vectors; ++v)
        copyElements(x, ndOffset(ctx, x, indices, v, K, batchDims, perBatch == 0 ? 0 : v / perBatch), out,
                     v * slice, slice);
    ctx.setOutput(0, std::move(out));
}

using Combine = double (*)(double, double);

// Turns the mode attribute, "add" when absent, into a function of the old element and the update,
// in that order, which matters for sub and div. The scatters call it before their early returns,
// so an unknown mode fails even when there is nothing to update.
Combine combineFor(const OpContext& ctx) {
    const std::string mode = ctx.stringValue("mode", "add");
    if (mode == "update") return [](double, double u) { return u; };
    if (mode == "add") return [](double a, double u) { return a + u; };
    if (mode == "sub") return [](double a, double u) { return a - u; };
    if (mode == "mul") return [](double a, double u) { return a * u; };
    if (mode == "div") return [](double a, double u) { return a / u; };
    if (mode == "max") return [](double a, double u) { return std::max(a, u); };
    if (mode == "min") return [](double a, double u) { return std::min(a, u); };
    ctx.fail("unknown scatter mode '" + mode + "'");
}

// Works in double for every dtype. Integer results are cut toward zero before storing, so 7 / 2
// stores 3 and -7 / 2 stores -3.
void combineInto(const Tensor& out, std::int64_t at, const Tensor& updates, std::int64_t from, Combine f) {
    double v = f(out.number(at), updates.number(from));
    if (isInteger(out.dtype())) v = std::trunc(v);
    storeNumber(out, at, v);
}

// Applies a one-dimensional list of indices along one axis. The same list is used for each slice
// before the axis, and repeated indices combine in list order.
void scatter(OpContext& ctx) {
    const Tensor& data = ctx.in("data");
    const Tensor& indices = ctx.in("indices");
    const Tensor& updates = ctx.in("updates");
    checkIndices(ctx, indices);
    if (updates.dtype() != data.dtype()) ctx.fail("updates and data differ in type");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), data.rank());
    if (indices.rank() != 1) ctx.fail("indices must be one-dimensional");
    // Updates match data except along the axis, where they have one entry per index: data [2, 3],
    // axis 1 and two indices need [2, 2].
    Shape expected = data.shape();
    expected[static_cast<std::size_t>(axis)] = indices.count();
    if (updates.shape() != expected) ctx.fail("updates must have shape " + shapeText(expected));
    const Combine f = combineFor(ctx);
    // Positions that no index names must keep the values of data.
    Tensor out = copyTensor(data);
    const AxisSplit sd = splitAt(data.shape(), axis);
    // Slices of nothing change nothing: each index is still checked, without counting through the
    // dims before the axis, which an empty data may have in any number.
    if (sd.inner == 0) {
        if (sd.outer > 0)
            for (std::int64_t k = 0; k < indices.count(); ++k)
                (void)wrapIndex(ctx, indices.integer(k), sd.size);
        ctx.setOutput(0, std::move(out));
        return;
    }
    for (std::int64_t o = 0; o < sd.outer; ++o)
        for (std::int64_t k = 0; k < indices.count(); ++k) {
            const std::int64_t idx = wrapIndex(ctx, indices.integer(k), sd.size);
            for (std::int64_t i = 0; i < sd.inner; ++i)
                combineInto(out, (o * sd.size + idx) * sd.inner + i, updates,
                            (o * indices.count() + k) * sd.inner + i, f);
        }
    ctx.setOutput(0, std::move(out));
}

// The writing counterpart of gatherAlongAxis: each element of updates goes to the position its
// matching index gives along the axis, with the other coordinates unchanged.
void scatterAlongAxis(OpContext& ctx) {
    const Tensor& data = ctx.in("data");
    const Tensor& indices = ctx.in("indices");
    const Tensor& updates = ctx.in("updates");
    checkIndices(ctx, indices);
    if (updates.dtype() != data.dtype() || updates.shape() != indices.shape() ||
        indices.rank() != data.rank())
        ctx.fail("indices and updates must share one shape of the rank of data");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), data.rank());
    for (std::int64_t d = 0; d < data.rank(); ++d)
        if (d != axis &&
            indices.shape()[static_cast<std::size_t>(d)] != data.shape()[static_cast<std::size_t>(d)])
            ctx.fail("indices " + shapeText(indices.shape()) + " do not match data " +
                     shapeText(data.shape()));
    const Combine f = combineFor(ctx);
    Tensor out = copyTensor(data);
    if (indices.count() == 0) { // no index, however large the other sizes
        ctx.setOutput(0, std::move(out));
        return;
    }
    const AxisSplit si = splitAt(indices.shape(), axis);
    const AxisSplit sd = splitAt(data.shape(), axis);
    for (std::int64_t o = 0; o < si.outer; ++o)
        for (std::int64_t k = 0; k < si.size; ++k)
            for (std::int64_t i = 0; i < si.inner; ++i) {
                // Indices and updates share one shape, so this position reads both. Just the
                // target needs the axis size of data.
                const std::int64_t at = (o * si.size + k) * si.inner + i;
                const std::int64_t idx = wrapIndex(ctx, indices.integer(at), sd.size);
                combineInto(out, (o * sd.size + idx) * sd.inner + i, updates, at, f);
            }
    ctx.setOutput(0, std::move(out));
}

// Each index vector selects a block of data through its first K dimensions, and the matching block
// of updates is combined into it. With K of 0 every vector selects all of data.
void scatterNd(OpContext& ctx) {
    const Tensor& data = ctx.in("data");
    const Tensor& indices = ctx.in("indices");
    const Tensor& updates = ctx.in("updates");
    checkIndices(ctx, indices);
    if (indices.rank() < 1 || updates.dtype() != data.dtype()) ctx.fail("bad indices or updates");
    const std::int64_t K = indices.shape().back();
    if (K > data.rank()) ctx.fail("index vectors are too long for data");
    Shape expected(indices.shape().begin(), indices.shape().end() - 1);
    expected.insert(expected.end(), data.shape().begin() + K, data.shape().end());
    if (updates.shape() != expected) ctx.fail("updates must have shape " + shapeText(expected));
    const Combine f = combineFor(ctx);
    Tensor out = copyTensor(data);
    std::int64_t slice = 1;
    for (auto d = static_cast<std::size_t>(K); d < data.shape().size(); ++d) slice *= data.shape()[d];
    const std::int64_t vectors = elementCount(Shape(indices.shape().begin(), indices.shape().end() - 1));
    // Vectors of no index that update nothing need no counting through, however many.
    if (updates.count() == 0 && indices.count() == 0) {
        ctx.setOutput(0, std::move(out));
        return;
    }
    for (std::int64_t v = 0; v < vectors; ++v) {
        // There are no batch dimensions here, so vectors address data from its first dimension.
        const std::int64_t base = ndOffset(ctx, data, indices, v, K, 0, 0);
        for (std::int64_t i = 0; i < slice; ++i) combineInto(out, base + i, updates, v * slice + i, f);
    }
    ctx.setOutput(0, std::move(out));
}

} // namespace

// Kernels and their parameter names must agree, as each kernel looks its inputs and attributes up
// by these strings.
void registerGatherOps(OpRegistry& r) {
    r.add({"gather",
           15,
           {{"x", kRequired},
            {"indices", kRequired},
            {"axis", kConst},
            {"batch_dims", kConst},
            {"validate_indices", kConst}},
           gather,
           {},
           kAnyType});
    r.add({"gather_along_axis",
           15,
           {{"x", kRequired}, {"indices", kRequired}, {"axis", kConst}, {"validate_indices", kConst}},
           gatherAlongAxis,
           {},
           kAnyType});
    r.add({"gather_nd",
           15,
           {{"x", kRequired}, {"indices", kRequired}, {"batch_dims", kConst}, {"validate_indices", kConst}},
           gatherNd,
           {},
           kAnyType});
    // Shared by scatter and scatter_along_axis. scatter_nd has its own list without axis, since
    // its vectors address the leading dimensions.
    const std::vector<ParamSpec> scatterParams{{"data", kRequired},    {"indices", kRequired},
                                               {"updates", kRequired}, {"axis", kConst},
                                               {"mode", kConst},       {"validate_indices", kConst}};
    r.add({"scatter", 15, scatterParams, scatter, {"data", "updates"}, kAnyType});
    r.add({"scatter_along_axis", 15, scatterParams, scatterAlongAxis, {"data", "updates"}, kAnyType});
    r.add({"scatter_nd",
           15,
           {{"data", kRequired},
            {"indices", kRequired},
            {"updates", kRequired},
            {"mode", kConst},
            {"validate_indices", kConst}},
           scatterNd,
           {"data", "updates"},
           kAnyType});
}

} // namespace platform::ml
