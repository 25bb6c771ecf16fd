// Creation, masks and selection.

#include "platform/ml/KernelSupport.hpp"

#include <cmath>
#include <cstring>

namespace platform::ml {
namespace {

// An empty value has no number to give, and may lie over no memory at all.
void checkHoldsValue(const OpContext& ctx, const Tensor* value, const char* name) {
    // A null pointer passes, since it means the optional argument was left out and the caller has
    // a default. Callers read element 0 straight after this check, so it has to come first.
    if (value && value->count() < 1) ctx.fail(std::string(name) + " must hold a value");
}

// Shared by fill, fill_like and one_hot. Strings are turned away before the tensor is made,
// because storeNumber writes a number into each element. An empty shape gives an empty tensor, as
// the loop does not run.
Tensor filled(const OpContext& ctx, DType type, const Shape& shape, double value) {
    if (type == DType::string) ctx.fail("cannot fill strings");
    Tensor out(type, shape);
    for (std::int64_t i = 0; i < out.count(); ++i) storeNumber(out, i, value);
    return out;
}

// The shape is itself an input, known only at run time, so it goes through shapeFrom before
// anything is allocated from it.
void fill(OpContext& ctx) {
    const Shape shape = shapeFrom(ctx, ctx.ints("shape"));
    const Tensor* value = ctx.optional("value");
    checkHoldsValue(ctx, value, "value");
    // A given value decides the element type. Without one, the type declared for the output is
    // used and the fill is zero.
    const DType type = value ? value->dtype() : ctx.outputType(0);
    ctx.setOutput(0, filled(ctx, type, shape, value ? value->number(0) : 0.0));
}

// Takes just the shape of ref_tensor; its element type and contents play no part. An fp32
// reference with an int32 value of 4 therefore gives int32 fours.
void fillLike(OpContext& ctx) {
    const Tensor& ref = ctx.in("ref_tensor");
    const Tensor* value = ctx.optional("value");
    checkHoldsValue(ctx, value, "value");
    const DType type = value ? value->dtype() : ctx.outputType(0);
    ctx.setOutput(0, filled(ctx, type, ref.shape(), value ? value->number(0) : 0.0));
}

// Counts from start towards end, leaving end out, and gives the result the type of start.
void range1d(OpContext& ctx) {
    const Tensor& startT = ctx.in("start");
    const Tensor& endT = ctx.in("end");
    const Tensor& stepT = ctx.in("step");
    if (startT.count() < 1 || endT.count() < 1 || stepT.count() < 1)
        ctx.fail("start, end and step must each hold a value");
    // Reads the inputs as doubles, so one calculation serves the integer and floating-point types
    // alike.
    const double start = startT.number(0), end = endT.number(0), step = stepT.number(0);
    if (step == 0.0 || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step))
        ctx.fail("bad range");
    // For 1 to 8 in steps of 3, 7 / 3 rounds up to 3 elements: 1, 4, 7. The limit is tested while
    // n is still a double, because converting a double too large for an integer is undefined. An
    // infinite quotient is caught here as well.
    const double n = std::ceil((end - start) / step);
    if (n > static_cast<double>(std::int64_t{1} << 32)) ctx.fail("range is too long");
    // A step that leads away from end makes n negative, and the range is then empty: 2 to 1 in
    // steps of 1 gives -1, raised to 0.
    const auto count = static_cast<std::int64_t>(std::max(0.0, n));
    Tensor out(startT.dtype(), {count});
    // Multiplies for each element instead of adding step repeatedly, so rounding errors do not
    // build up along a long range.
    for (std::int64_t i = 0; i < count; ++i) storeNumber(out, i, start + static_cast<double>(i) * step);
    ctx.setOutput(0, std::move(out));
}

// Keeps a band around the diagonal of each matrix in the last two dimensions and zeroes the rest.
// A negative lower or upper keeps that whole side, and both default to -1, which leaves x
// unchanged.
void bandPart(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() < 2) ctx.fail("x must have rank 2 or more");
    const std::int64_t lower = ctx.intValue("lower", -1), upper = ctx.intValue("upper", -1);
    const std::int64_t M = x.shape()[x.shape().size() - 2], N = x.shape().back();
    Tensor out = copyTensor(x);
    const auto size = storageSize(x.dtype());
    for (std::int64_t i = 0; i < x.count(); ++i) {
        // Turns the flat index into column n and row m; the last remainder starts the rows again
        // for each matrix of a batch. When N or M is 0 there are no elements, so neither division
        // is reached.
        const std::int64_t n = i % N, m = (i / N) % M;
        // With lower -1 and upper 0, row 0 column 1 has n - m = 1 and is cleared, while row 1
        // column 0 passes both tests.
        const bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
        if (!keep) std::memset(out.mutableBytes() + i * size, 0, static_cast<std::size_t>(size));
    }
    ctx.setOutput(0, std::move(out));
}

// Adds an axis of length depth to the shape of indices and puts the "on" value at the place each
// index names.
void oneHot(OpContext& ctx) {
    const Tensor& indices = ctx.in("indices");
    const std::int64_t depth = ctx.intValue("one_hot_vector_size", 0);
    if (depth < 0) ctx.fail("one_hot_vector_size must not be negative");
    // The axis is resolved against the output's rank, one more than that of indices, so -1 puts
    // the new axis last.
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", -1), indices.rank() + 1);
    const Tensor* on = ctx.optional("on_value");
    const Tensor* off = ctx.optional("off_value");
    if ((on && on->count() < 1) || (off && off->count() < 1))
        ctx.fail("on_value and off_value must each hold a value");
    const DType type = on ? on->dtype() : ctx.outputType(0);
    Shape shape = indices.shape();
    shape.insert(shape.begin() + axis, depth);
    // Everything starts as the "off" value, so the loop below has to write one element at most for
    // each index.
    Tensor out = filled(ctx, type, shapeFrom(ctx, shape), off ? off->number(0) : 0.0);
    // Without this return, indices of shape [n, 0] with the new axis in the middle would still
    // step through n outer rounds that do nothing.
    if (indices.count() == 0) { // no index, however large the other sizes
        ctx.setOutput(0, std::move(out));
        return;
    }
    const AxisSplit s = splitAt(shape, axis);
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::int64_t i = 0; i < s.inner; ++i) {
            // The indices lack the new axis, so their position is o * inner + i, while the output
            // position also includes depth and k.
            std::int64_t k = indices.integer(o * s.inner + i);
            // A negative index counts from the end: with depth 4, -1 becomes 3. One still outside
            // 0 to depth - 1 writes nothing, leaving its entries all "off".
            if (k < 0) k += depth;
            if (k >= 0 && k < depth)
                storeNumber(out, (o * depth + k) * s.inner + i, on ? on->number(0) : 1.0);
        }
    ctx.setOutput(0, std::move(out));
}

// Returns the sizes as a one-dimensional int32 tensor with one entry per dimension; the contents
// of x are not read.
void shape(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    Tensor out(DType::int32, {x.rank()});
    for (std::int64_t i = 0; i < x.rank(); ++i)
        out.mut<std::int32_t>()[i] = static_cast<std::int32_t>(x.shape()[static_cast<std::size_t>(i)]);
    ctx.setOutput(0, std::move(out));
}

// Picks from a where cond is non-zero and from b elsewhere, with all three broadcast to a common
// shape. Elements are copied as raw bytes, which is why a and b must have the same type.
void select(OpContext& ctx) {
    const Tensor& cond = ctx.in("cond");
    const Tensor& a = ctx.in("a");
    const Tensor& b = ctx.in("b");
    if (a.dtype() != b.dtype()) ctx.fail("a and b differ in type");
    const Shape ab = broadcastShapes(ctx, a.shape(), b.shape());
    const Shape shape = broadcastShapes(ctx, cond.shape(), ab);
    const auto sc = broadcastStrides(cond.shape(), shape);
    const auto sa = broadcastStrides(a.shape(), shape);
    const auto sb = broadcastStrides(b.shape(), shape);
    Tensor out(a.dtype(), shape);
    const auto size = storageSize(a.dtype());
    // Walk a and b together, then look the condition up by index.
    std::vector<std::int64_t> condOffsets;
    condOffsets.reserve(static_cast<std::size_t>(out.count()));
    // The walker takes two sets of strides, so cond's are passed twice and the second offset is
    // ignored. The offsets are stored in visiting order and looked up by i below, so both walks
    // must use the same shape. A [2, 1] condition over [2, 2] gives 0, 0, 1, 1.
    forEachBroadcast(shape, sc, sc,
                     [&](std::int64_t, std::int64_t c, std::int64_t) { condOffsets.push_back(c); });
    forEachBroadcast(shape, sa, sb, [&](std::int64_t i, std::int64_t ia, std::int64_t ib) {
        const bool take = cond.number(condOffsets[static_cast<std::size_t>(i)]) != 0.0;
        std::memcpy(out.mutableBytes() + i * size, (take ? a.bytes() + ia * size : b.bytes() + ib * size),
                    static_cast<std::size_t>(size));
    });
    ctx.setOutput(0, std::move(out));
}

// Gives one row of coordinates per non-zero element, in row-major order. The matches are collected
// first because their number is the output's first dimension.
void nonZero(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    std::vector<std::int64_t> hits;
    for (std::int64_t i = 0; i < x.count(); ++i)
        if (x.number(i) != 0.0) hits.push_back(i);
    const auto r = x.rank();
    Tensor out(DType::int32, {static_cast<std::int64_t>(hits.size()), r});
    const auto strides = rowMajorStrides(x.shape());
    for (std::size_t h = 0; h < hits.size(); ++h) {
        // Peels off one coordinate per dimension, dividing by its stride and carrying on with the
        // remainder. In a [2, 2] tensor the strides are 2 and 1, so flat index 2 becomes row 1,
        // column 0. A match exists only if no dimension is 0, so the strides used here are not 0.
        std::int64_t rem = hits[h];
        for (std::int64_t d = 0; d < r; ++d) {
            out.mut<std::int32_t>()[static_cast<std::int64_t>(h) * r + d] =
                static_cast<std::int32_t>(rem / strides[static_cast<std::size_t>(d)]);
            rem %= strides[static_cast<std::size_t>(d)];
        }
    }
    ctx.setOutput(0, std::move(out));
}

} // namespace

// The argument names listed here must match the strings the functions above look up. Arguments not
// marked kRequired are the ones those functions read through ctx.optional or with a default.
void registerCreationOps(OpRegistry& r) {
    r.add({"fill", 15, {{"shape", kRequired}, {"value", kConst}}, fill, {}, kAnyType});
    r.add({"fill_like", 16, {{"ref_tensor", kRequired}, {"value", kConst}}, fillLike, {}, kAnyType});
    r.add({"range_1d",
           15,
           {{"start", kRequired}, {"end", kRequired}, {"step", kRequired}},
           range1d,
           {"start", "end", "step"},
           kFloatInt});
    r.add(
        {"band_part", 15, {{"x", kRequired}, {"lower", kConst}, {"upper", kConst}}, bandPart, {}, kAnyType});
    r.add({"one_hot",
           15,
           {{"indices", kRequired},
            {"one_hot_vector_size", kRequired},
            {"axis", kConst},
            {"on_value", kConst},
            {"off_value", kConst}},
           oneHot,
           {},
           kAnyType});
    r.add({"shape", 15, {{"x", kRequired}}, shape, {}, kAnyType});
    r.add({"select",
           15,
           {{"cond", kRequired}, {"a", kRequired}, {"b", kRequired}},
           select,
           {"a", "b"},
           kAnyType});
    r.add({"non_zero", 15, {{"x", kRequired}}, nonZero, {}, kAnyType});
}

} // namespace platform::ml
