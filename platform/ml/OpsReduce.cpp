// Reductions, arg-reductions, top-k, sorting and cumulative sums.

#include "platform/ml/KernelSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace platform::ml {
namespace {

// Flat offsets into x for one reduction: result g gathers the elements at baseOffsets[g] + o for
// each o in groupOffsets. For x of shape [2, 3] reduced over axis 1, groupOffsets is {0, 1, 2} and
// baseOffsets is {0, 3}, so result 1 reads elements 3, 4 and 5.
struct Reduction {
    Shape keptShape;                        // with reduced dims as 1
    Shape outShape;                         // as declared by keep_dims
    std::vector<std::int64_t> groupOffsets; // offsets of one group's elements
    std::vector<std::int64_t> baseOffsets;  // first element of each group, in output order
};

// Sorts the dims of x into reduced and kept ones, each with its stride in x, then walks the two
// sets separately. The lists therefore hold one entry per element of a group plus one per group,
// not one per element of x.
Reduction plan(const OpContext& ctx, const Tensor& x) {
    const std::int64_t r = x.rank();
    // Without axes every dim starts out reduced and the result is a single value. An axes list
    // that is given but empty reduces nothing, so each element forms a group of its own.
    std::vector<bool> reduced(static_cast<std::size_t>(r), !ctx.has("axes"));
    for (const auto a : ctx.ints("axes")) reduced[static_cast<std::size_t>(ctx.axis(a, r))] = true;
    const bool keep = ctx.boolValue("keep_dims", false);
    Reduction p;
    const auto strides = rowMajorStrides(x.shape());
    Shape gs, bs;
    std::vector<std::int64_t> gstr, bstr;
    for (std::size_t d = 0; d < reduced.size(); ++d) {
        if (reduced[d]) {
            gs.push_back(x.shape()[d]);
            gstr.push_back(strides[d]);
            p.keptShape.push_back(1);
            if (keep) p.outShape.push_back(1);
        } else {
            bs.push_back(x.shape()[d]);
            bstr.push_back(strides[d]);
            p.keptShape.push_back(x.shape()[d]);
            p.outShape.push_back(x.shape()[d]);
        }
    }
    // No result, no group to list, however large the reduced sizes of an empty x; lists of
    // impossible sizes are refused at once rather than after minutes of growing.
    if (elementCount(bs) == 0) return p;
    p.groupOffsets.reserve(static_cast<std::size_t>(elementCount(gs)));
    p.baseOffsets.reserve(static_cast<std::size_t>(elementCount(bs)));
    // The walk takes two operands; the second gets zero strides and its offset is ignored, since
    // only x is addressed here.
    forEachBroadcast(gs, gstr, std::vector<std::int64_t>(gs.size(), 0),
                     [&](std::int64_t, std::int64_t o, std::int64_t) { p.groupOffsets.push_back(o); });
    forEachBroadcast(bs, bstr, std::vector<std::int64_t>(bs.size(), 0),
                     [&](std::int64_t, std::int64_t o, std::int64_t) { p.baseOffsets.push_back(o); });
    return p;
}

// l2 is sumSquare with a square root at the end, and logSum is sum with a logarithm at the end.
// Only sum and mean can take the path through reduceLeadingAxes().
enum class Kind { sum, mean, prod, max, min, sumSquare, l1, l2, logSum, logSumExp };

// A sum or mean of fp16 or fp32 x over its leading axes only (a decoder step's mean of its heads'
// weights), whole rows added one after another: each result the same terms in the same order
// as reduce() adds them, without its lists of offsets. False where the axes are others.
bool reduceLeadingAxes(OpContext& ctx, const Tensor& x, Kind kind) {
    // Absent axes mean a reduction over everything, which is left to plan() and its default.
    if ((kind != Kind::sum && kind != Kind::mean) || (x.dtype() != DType::fp16 && x.dtype() != DType::fp32) ||
        !ctx.has("axes"))
        return false;
    const std::int64_t r = x.rank();
    std::vector<bool> reduced(static_cast<std::size_t>(r), false);
    for (const auto a : ctx.ints("axes")) reduced[static_cast<std::size_t>(ctx.axis(a, r))] = true;
    // Counts the reduced dims before the first kept one. Shape [4, 2, 3] with axes 0 and 1 gives
    // lead 2, hence 8 rows of width 3. With axis 1 alone lead is 0 and a reduced dim still
    // follows, so the next test declines.
    const auto lead =
        static_cast<std::size_t>(std::find(reduced.begin(), reduced.end(), false) - reduced.begin());
    if (std::find(reduced.begin() + static_cast<std::ptrdiff_t>(lead), reduced.end(), true) != reduced.end())
        return false;
    const Shape& shape = x.shape();
    std::int64_t rows = 1, width = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) (d < lead ? rows : width) *= shape[d];
    Shape out(shape.begin() + static_cast<std::ptrdiff_t>(lead), shape.end());
    // The kept dims are already in place, so keep_dims only needs ones in front: [3] becomes [1,
    // 1, 3] for a lead of 2.
    if (ctx.boolValue("keep_dims", false)) out.insert(out.begin(), lead, 1);
    // Running sums stay in double and are narrowed to float once at the end, as in reduce(), so a
    // result does not depend on which of the two paths computed it.
    std::vector<double> sums(static_cast<std::size_t>(width), 0.0);
    float* row = rowScratch(width);
    const auto count = static_cast<std::size_t>(width);
    // Rows of nothing add nothing, however many there are.
    for (std::int64_t i = 0; i < (width > 0 ? rows : 0); ++i) {
        if (x.dtype() == DType::fp16)
            halfToFloat(std::span(x.as<std::uint16_t>() + i * width, count), std::span(row, count));
        else
            std::copy_n(x.as<float>() + i * width, width, row);
        // One pass over a row advances every result by one term, so x is read front to back
        // instead of in strides.
        for (std::size_t g = 0; g < count; ++g) sums[g] += row[g];
    }
    std::vector<float> result(count);
    for (std::size_t g = 0; g < count; ++g)
        result[g] = static_cast<float>(kind == Kind::mean ? sums[g] / static_cast<double>(rows) : sums[g]);
    ctx.setOutput(0, floatTensor(x.dtype(), out, result));
    return true;
}

// Folds each group in double and narrows the finished value to float. A group without elements
// yields the start value of its fold: 0 for sum, 1 for prod, minus infinity for max.
void reduce(OpContext& ctx, Kind kind) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype()) && x.dtype() != DType::int32) ctx.fail("x must be fp16, fp32 or int32");
    // On true the output has already been set, so nothing may follow.
    if (reduceLeadingAxes(ctx, x, kind)) return;
    const Reduction p = plan(ctx, x);
    const FloatInput in(x);
    // Every group has the same size, so a single divisor serves all the means.
    const auto n = static_cast<double>(p.groupOffsets.size());
    std::vector<float> result(p.baseOffsets.size());
    for (std::size_t g = 0; g < p.baseOffsets.size(); ++g) {
        const std::int64_t base = p.baseOffsets[g];
        double acc = 0.0;
        if (kind == Kind::max || kind == Kind::min) {
            // The infinities lose to any finite element. std::max and std::min return their first
            // argument when the comparison fails, so a NaN element leaves best unchanged.
            double best = kind == Kind::max ? -std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::infinity();
            for (const auto o : p.groupOffsets) {
                const double v = in[base + o];
                best = kind == Kind::max ? std::max(best, v) : std::min(best, v);
            }
            acc = best;
        } else if (kind == Kind::prod) {
            acc = 1.0;
            for (const auto o : p.groupOffsets) acc *= in[base + o];
        } else if (kind == Kind::logSumExp) {
            // Taking the maximum out first keeps each exponent at or below 0, so exp cannot
            // overflow for large inputs. For 1, -2, 3 the maximum is 3, the sum is exp(-2) +
            // exp(-5) + 1 = 1.142, and the result is 3 + log(1.142) = 3.133.
            double m = -std::numeric_limits<double>::infinity();
            for (const auto o : p.groupOffsets) m = std::max<double>(m, in[base + o]);
            // An infinite maximum is already the answer; subtracting it from itself below would
            // give NaN. Minus infinity also covers a group without elements.
            if (std::isinf(m)) {
                acc = m;
            } else {
                for (const auto o : p.groupOffsets) acc += std::exp(in[base + o] - m);
                acc = m + std::log(acc);
            }
        } else {
            for (const auto o : p.groupOffsets) {
                const double v = in[base + o];
                acc += kind == Kind::sumSquare || kind == Kind::l2 ? v * v
                       : kind == Kind::l1                          ? std::fabs(v)
                                                                   : v;
            }
            // The closing steps work on the finished sum: for 1, -2, 3 the l2 sum of squares is 14
            // and the result its square root, about 3.742.
            if (kind == Kind::mean) acc /= n;
            if (kind == Kind::l2) acc = std::sqrt(acc);
            if (kind == Kind::logSum) acc = std::log(acc);
        }
        result[g] = static_cast<float>(acc);
    }
    // Integer results drop their fraction towards zero: the mean of 2 and 3 is 2.5 and is stored
    // as 2, and that of -2 and -3 as -2.
    if (x.dtype() == DType::int32) {
        Tensor out(DType::int32, p.outShape);
        for (std::size_t g = 0; g < result.size(); ++g)
            storeNumber(out, static_cast<std::int64_t>(g), std::trunc(result[g]));
        ctx.setOutput(0, std::move(out));
        return;
    }
    ctx.setOutput(0, floatTensor(x.dtype(), p.outShape, result));
}

// Writes the position, not the value, of the largest or smallest element of each line along the
// axis.
void argReduce(OpContext& ctx, bool maximum) {
    const Tensor& x = ctx.in("x");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", -1), x.rank());
    const bool keep = ctx.boolValue("keep_dims", false);
    const AxisSplit s = splitAt(x.shape(), axis);
    // The scan below starts with position 0 as its best, so the axis needs at least one element.
    if (s.size == 0) ctx.fail("cannot reduce an empty axis");
    Shape shape = x.shape();
    if (keep)
        shape[static_cast<std::size_t>(axis)] = 1;
    else
        shape.erase(shape.begin() + axis);
    const std::string dtype = ctx.stringValue("output_dtype", "int32");
    const auto t = dtypeFromName(dtype);
    if (!t || (*t != DType::int32 && *t != DType::uint16))
        ctx.fail("unsupported output_dtype '" + dtype + "'");
    Tensor out(*t, shape);
    if (out.count() == 0) { // nothing to count through, however large x's other sizes
        ctx.setOutput(0, std::move(out));
        return;
    }
    const FloatInput in(x);
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::int64_t i = 0; i < s.inner; ++i) {
            std::int64_t best = 0;
            for (std::int64_t k = 1; k < s.size; ++k) {
                const float v = in[(o * s.size + k) * s.inner + i];
                const float b = in[(o * s.size + best) * s.inner + i];
                if (maximum ? v > b : v < b) best = k; // ties keep the first
            }
            storeNumber(out, o * s.inner + i, static_cast<double>(best));
        }
    ctx.setOutput(0, std::move(out));
}

// Stable order of the positions along one axis for every (outer, inner) line.
template <class Emit>
void sortedLines(const Tensor& x, std::int64_t axis, bool ascending, Emit emit) {
    if (x.count() == 0) return; // no line, however large x's other sizes
    const AxisSplit s = splitAt(x.shape(), axis);
    const FloatInput in(x);
    // One buffer serves all lines and is refilled for each, so emit has to use order during the
    // call and must not keep a reference to it.
    std::vector<std::int64_t> order(static_cast<std::size_t>(s.size));
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::int64_t i = 0; i < s.inner; ++i) {
            std::iota(order.begin(), order.end(), 0);
            const auto value = [&](std::int64_t k) { return in[(o * s.size + k) * s.inner + i]; };
            // Descending order swaps the comparison instead of reversing an ascending result, so
            // equal values keep their original order either way: 2, 5, 2, 7 gives positions 3, 1,
            // 0, 2.
            std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                return ascending ? value(a) < value(b) : value(a) > value(b);
            });
            emit(o, i, order, s);
        }
}

// Takes the first k positions of each fully sorted line and writes values and indices side by
// side, so entry j of one always belongs to entry j of the other.
void topk(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", -1), x.rank());
    const std::int64_t size = x.shape()[static_cast<std::size_t>(axis)];
    std::int64_t k = ctx.intValue("k", 1);
    // From opset 17 on, -1 asks for the whole axis; below that it falls through to the range check
    // and fails.
    if (k == -1 && ctx.opset() >= 17) k = size;
    if (k < 0 || k > size)
        ctx.fail("k = " + std::to_string(k) + " is out of range for size " + std::to_string(size));
    const bool ascending = ctx.boolValue("ascending", false);
    Shape shape = x.shape();
    shape[static_cast<std::size_t>(axis)] = k;
    Tensor values(x.dtype(), shape);
    const std::string indexType = ctx.stringValue("output_indices_dtype", "int32");
    const auto it = dtypeFromName(indexType);
    if (!it || (*it != DType::int32 && *it != DType::uint16))
        ctx.fail("unsupported output_indices_dtype '" + indexType + "'");
    Tensor indices(*it, shape);
    // Values are copied as raw bytes from x, so they keep their exact bits; the conversion to
    // float serves only the ordering.
    const auto bytes = storageSize(x.dtype());
    sortedLines(
        x, axis, ascending,
        [&](std::int64_t o, std::int64_t i, const std::vector<std::int64_t>& order, const AxisSplit& s) {
            for (std::int64_t j = 0; j < k; ++j) {
                // The two offsets differ in the length of the axis: k in the output, s.size in x.
                // For 3, 9, 1, 9, 4 with k = 2 the order starts 1, 3, so both values are 9 and the
                // indices 1 and 3.
                const std::int64_t to = (o * k + j) * s.inner + i;
                const std::int64_t from = (o * s.size + order[static_cast<std::size_t>(j)]) * s.inner + i;
                std::memcpy(values.mutableBytes() + to * bytes, x.bytes() + from * bytes,
                            static_cast<std::size_t>(bytes));
                storeNumber(indices, to, static_cast<double>(order[static_cast<std::size_t>(j)]));
            }
        });
    ctx.setOutput(0, std::move(values));
    if (ctx.outputCount() > 1) ctx.setOutput(1, std::move(indices));
}

// Emits the whole order of each line, descending unless ascending is set. The output has the shape
// of x, so source and target share one offset formula.
void argsort(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", -1), x.rank());
    Tensor out(DType::int32, x.shape());
    sortedLines(
        x, axis, ctx.boolValue("ascending", false),
        [&](std::int64_t o, std::int64_t i, const std::vector<std::int64_t>& order, const AxisSplit& s) {
            for (std::int64_t j = 0; j < s.size; ++j)
                out.mut<std::int32_t>()[(o * s.size + j) * s.inner + i] =
                    static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
        });
    ctx.setOutput(0, std::move(out));
}

void cumsum(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), x.rank());
    const bool exclusive = ctx.boolValue("exclusive", false);
    const bool reverse = ctx.boolValue("reverse", false);
    if (x.count() == 0) { // nothing to count through, however large x's other sizes
        ctx.setOutput(0, floatTensor(x.dtype(), x.shape(), {}));
        return;
    }
    const AxisSplit s = splitAt(x.shape(), axis);
    const FloatInput in(x);
    std::vector<float> out(static_cast<std::size_t>(x.count()));
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::int64_t i = 0; i < s.inner; ++i) {
            double acc = 0.0;
            for (std::int64_t step = 0; step < s.size; ++step) {
                // Reversing changes only the direction of the walk; each sum is still written at
                // the position it belongs to.
                const std::int64_t k = reverse ? s.size - 1 - step : step;
                const std::int64_t at = (o * s.size + k) * s.inner + i;
                // Exclusive sums are written before the element is added. For 1, 2, 3, 4 exclusive
                // and reversed, the walk writes 0, 4, 7, 9 from the end, giving 9, 7, 4, 0.
                if (exclusive) {
                    out[static_cast<std::size_t>(at)] = static_cast<float>(acc);
                    acc += in[at];
                } else {
                    acc += in[at];
                    out[static_cast<std::size_t>(at)] = static_cast<float>(acc);
                }
            }
        }
    ctx.setOutput(0, floatTensor(x.dtype(), x.shape(), out));
}

// Common signature of the reductions. Only x is required; plan() and reduceLeadingAxes() supply
// the behaviour for absent axes and keep_dims.
void addReduce(OpRegistry& r, std::string_view name, Kernel k) {
    r.add({name, 15, {{"x", kRequired}, {"axes", kConst}, {"keep_dims", kConst}}, k, {"x"}, kFloatInt});
}

} // namespace

// Each captureless lambda fixes one Kind, so ten ops share reduce(). A new Kind needs its branch
// there as well as an entry here.
void registerReduceOps(OpRegistry& r) {
    addReduce(r, "reduce_sum", [](OpContext& c) { reduce(c, Kind::sum); });
    addReduce(r, "reduce_mean", [](OpContext& c) { reduce(c, Kind::mean); });
    addReduce(r, "reduce_prod", [](OpContext& c) { reduce(c, Kind::prod); });
    addReduce(r, "reduce_max", [](OpContext& c) { reduce(c, Kind::max); });
    addReduce(r, "reduce_min", [](OpContext& c) { reduce(c, Kind::min); });
    addReduce(r, "reduce_sum_square", [](OpContext& c) { reduce(c, Kind::sumSquare); });
    addReduce(r, "reduce_l1_norm", [](OpContext& c) { reduce(c, Kind::l1); });
    addReduce(r, "reduce_l2_norm", [](OpContext& c) { reduce(c, Kind::l2); });
    addReduce(r, "reduce_log_sum", [](OpContext& c) { reduce(c, Kind::logSum); });
    addReduce(r, "reduce_log_sum_exp", [](OpContext& c) { reduce(c, Kind::logSumExp); });
    const std::vector<ParamSpec> arg{
        {"x", kRequired}, {"axis", kConst}, {"keep_dims", kConst}, {"output_dtype", kConst}};
    r.add({"reduce_argmax", 15, arg, [](OpContext& c) { argReduce(c, true); }, {"x"}, kFloatInt});
    r.add({"reduce_argmin", 15, arg, [](OpContext& c) { argReduce(c, false); }, {"x"}, kFloatInt});
    r.add({"topk",
           15,
           {{"x", kRequired},
            {"k", kConst},
            {"axis", kConst},
            {"ascending", kConst},
            {"sort", kConst},
            {"return_indices", kConst},
            {"output_indices_dtype", kConst}},
           topk,
           {"x"},
           kFloatInt});
    r.add({"argsort",
           15,
           {{"x", kRequired}, {"axis", kConst}, {"ascending", kConst}},
           argsort,
           {"x"},
           kFloatInt});
    // The axis defaults to 0 here, unlike the arg-reductions, topk and argsort, which default to
    // the last one.
    r.add({"cumsum",
           15,
           {{"x", kRequired}, {"axis", kConst}, {"exclusive", kConst}, {"reverse", kConst}},
           cumsum,
           {"x"},
           kFloatInt});
}

} // namespace platform::ml
