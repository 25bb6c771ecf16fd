// Shape and layout operations. They move whole elements, so they work on raw bytes of any type.

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/Parallel.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace platform::ml {
namespace {

// Bound on sizes, strides and pads given as values, so that size arithmetic cannot overflow.
constexpr std::int64_t kMaxSize = kMaxTensorElements;
// A product of two factors within this bound is at most 2^40, so f * f and the product of two
// block sizes fit in 64 bits.
constexpr std::int64_t kMaxRepeat = std::int64_t{1} << 20;

// Copies element `from` of `src` to element `to` of `dst` (same element type).
inline void moveElement(const Tensor& src, std::int64_t from, const Tensor& dst, std::int64_t to,
                        std::int64_t size) {
    // Positions count elements, not bytes, and are scaled by size here. The destination is a const
    // reference although its bytes change, because mutableBytes() can be called on a const Tensor.
    std::memcpy(dst.mutableBytes() + to * size, src.bytes() + from * size, static_cast<std::size_t>(size));
}

// Copies of at least this many elements are split over the kernel threads in chunks of about
// kElementGrain; below it, handing out work costs more than it saves. Each chunk copies its
// elements exactly as a single thread would, so results do not depend on the thread count.
constexpr std::int64_t kParallelFrom = 32 * 1024;
// Half of kParallelFrom, so the smallest job that is split at all yields about two chunks.
constexpr std::int64_t kElementGrain = 16 * 1024;

// A tensor that the caller overwrites completely, so it is not zero-filled first.
Tensor overwrittenTensor(DType type, Shape shape) {
    return recycledTensor(type, std::move(shape), false);
}

// body(begin, end) over [0, n), on the kernel threads when n is large.
template <class F>
void parallelElements(std::int64_t n, F&& body) {
    // An empty range must not reach the body: stridedCopy's body takes remainders by output
    // dimensions and concat's divides by the row length, and either can be zero when there are no
    // elements.
    if (n <= 0) return;
    // A small job runs as one call over the whole range on the calling thread.
    if (n < kParallelFrom) {
        body(std::int64_t{0}, n);
        return;
    }
    // Chunks may run at the same time and may begin or end in the middle of a row, so a body has
    // to work out its position from begin alone and write only inside its own range.
    parallelFor(n, kElementGrain, body);
}

// With the element size fixed at compile time, each memcpy can become a plain load and store,
// without demanding that the bytes be aligned for T. The size is cast to a signed type so that
// negative strides work: with 4-byte elements and a stride of -1, k = 2 reads at src - 8.
template <class T>
void copyRun(std::byte* dst, const std::byte* src, std::int64_t count, std::int64_t srcStride) {
    for (std::int64_t k = 0; k < count; ++k)
        std::memcpy(dst + k * std::int64_t{sizeof(T)}, src + k * srcStride * std::int64_t{sizeof(T)},
                    sizeof(T));
}

// Copies `count` elements of `size` bytes, reading every `srcStride`-th element of src.
void copyRun(std::byte* dst, const std::byte* src, std::int64_t count, std::int64_t srcStride,
             std::int64_t size) {
    if (count <= 0) return;
    // Adjacent source elements need just one copy for the whole run. This is the path for rows
    // that are taken whole.
    if (srcStride == 1) {
        std::memcpy(dst, src, static_cast<std::size_t>(count * size));
        return;
    }
    // Chooses a loop with a constant element size; the default case handles other sizes with the
    // size passed at run time.
    switch (size) {
    case 1:
        copyRun<std::uint8_t>(dst, src, count, srcStride);
        return;
    case 2:
        copyRun<std::uint16_t>(dst, src, count, srcStride);
        return;
    case 4:
        copyRun<std::uint32_t>(dst, src, count, srcStride);
        return;
    case 8:
        copyRun<std::uint64_t>(dst, src, count, srcStride);
        return;
    default:
        for (std::int64_t k = 0; k < count; ++k)
            std::memcpy(dst + k * size, src + k * srcStride * size, static_cast<std::size_t>(size));
    }
}

// Output rows copied per block of a transpose, and elements per row of a block: a block's source
// lines are read once from wherever they are and then serve all its rows from the first cache.
constexpr std::int64_t kTransposeBlock = 64;

// stridedCopy where the source runs along the output's second-to-last axis (stride 1) rather than
// its last: a transpose of the last two axes under any outer ones. Element by element, every
// output row would read a new cache line for each of its elements.
void transposeBlocks(std::byte* o, const std::byte* in, const Shape& outShape, std::int64_t first,
                     const std::vector<std::int64_t>& strides, std::int64_t size) {
    // Needs at least two dimensions, a stride of 1 on the second-to-last axis and a non-empty
    // output, since the next lines divide by rows * columns. stridedCopy checks these before
    // calling.
    const std::size_t r = outShape.size();
    const std::int64_t rows = outShape[r - 2], columns = outShape[r - 1], columnStride = strides[r - 1];
    // Number of separate rows-by-columns matrices, that is, the product of the outer dimensions; 1
    // for a plain matrix.
    const std::int64_t outer = elementCount(outShape) / (rows * columns);
    // Rounds up, so that a short last block is counted: 100 rows give (100 + 63) / 64 = 2 blocks,
    // of 64 and 36 rows.
    const std::int64_t rowBlocks = (rows + kTransposeBlock - 1) / kTransposeBlock;
    const auto body = [&](std::int64_t begin, std::int64_t end) {
        // Work item t names a matrix (t / rowBlocks) and a block of rows within it (t %
        // rowBlocks). Different items write different output rows, so they can run in any order.
        for (std::int64_t t = begin; t < end; ++t) {
            // Turns the matrix number into one index per outer axis, the last outer axis first,
            // and adds up their source offsets. With outer dimensions [2, 3], matrix 4 gives 4 % 3
            // = 1 on the second axis and 4 / 3 = 1 on the first.
            std::int64_t rest = t / rowBlocks, src = first;
            for (std::size_t d = r - 2; d > 0; --d) {
                src += rest % outShape[d - 1] * strides[d - 1];
                rest /= outShape[d - 1];
            }
            const std::int64_t r0 = t % rowBlocks * kTransposeBlock,
                               r1 = std::min(r0 + kTransposeBlock, rows);
            // Output matrices lie one after another, so the destination follows from the matrix
            // number alone, whatever the source strides are.
            std::byte* dst = o + t / rowBlocks * rows * columns * size;
            // Columns go in blocks too. Neighbouring output rows start one source element apart
            // (src + row), so the rows of a block read the same source lines again while these are
            // still cached.
            for (std::int64_t c0 = 0; c0 < columns; c0 += kTransposeBlock) {
                const std::int64_t count = std::min(kTransposeBlock, columns - c0);
                for (std::int64_t row = r0; row < r1; ++row)
                    copyRun(dst + (row * columns + c0) * size, in + (src + row + c0 * columnStride) * size,
                            count, columnStride, size);
            }
        }
    };
    // Uses the same element threshold as parallelElements, but counts work in row blocks, so the
    // thread grain is one block and not a number of elements.
    if (outer * rows * columns < kParallelFrom)
        body(0, outer * rowBlocks);
    else
        parallelFor(outer * rowBlocks, 1, body);
}

// out[i] = x[first + Σ idx[d] · strides[d]] over every index idx of outShape (row-major i): the
// permutations and slices. Strides may be negative.
Tensor stridedCopy(const Tensor& x, const Shape& outShape, std::int64_t first,
                   const std::vector<std::int64_t>& strides) {
    // The string path builds a vector of values instead of moving bytes. The helper walks two sets
    // of strides at once; just one is needed here, so the second is all zeros and its offset is
    // ignored.
    if (x.dtype() == DType::string) { // kept apart from the elements of fixed size
        std::vector<std::string> values(static_cast<std::size_t>(elementCount(outShape)));
        const std::vector<std::int64_t> unused(outShape.size(), 0);
        forEachBroadcast(outShape, strides, unused, [&](std::int64_t i, std::int64_t offset, std::int64_t) {
            values[static_cast<std::size_t>(i)] = x.stringValues()[static_cast<std::size_t>(first + offset)];
        });
        return Tensor::strings(outShape, std::move(values));
    }
    Tensor out = overwrittenTensor(x.dtype(), outShape);
    const std::int64_t n = elementCount(outShape);
    const auto size = storageSize(x.dtype());
    const std::size_t r = outShape.size();
    // A scalar has no last axis and is treated as a single row of one element.
    const std::int64_t inner = r == 0 ? 1 : outShape[r - 1];
    const std::int64_t innerStride = r == 0 ? 0 : strides[r - 1];
    std::byte* o = out.mutableBytes();
    const std::byte* in = x.bytes();
    // A second-to-last stride of 1 means that neighbouring output rows start at neighbouring
    // source elements. If the last stride is 1 as well, rows are contiguous in the source and the
    // general path copies them whole. The test on n keeps transposeBlocks from dividing by zero.
    if (r >= 2 && strides[r - 2] == 1 && innerStride != 1 && n > 0) {
        transposeBlocks(o, in, outShape, first, strides, size);
        return out;
    }
    parallelElements(n, [&](std::int64_t begin, std::int64_t end) {
        // Index and source offset of the chunk's first element.
        std::vector<std::int64_t> idx(r, 0);
        // Splits begin into one index per axis, last axis first, and sums the source offset on the
        // way. For outShape [2, 3, 4] and begin 17: 17 % 4 = 1, then 4 % 3 = 1, then 1, giving the
        // index [1, 1, 1], and indeed 12 + 4 + 1 = 17.
        std::int64_t src = first;
        std::int64_t rest = begin;
        for (std::size_t d = r; d > 0; --d) {
            idx[d - 1] = rest % outShape[d - 1];
            rest /= outShape[d - 1];
            src += idx[d - 1] * strides[d - 1];
        }
        std::int64_t i = begin;
        while (i < end) {
            const std::int64_t q = r == 0 ? 0 : idx[r - 1];
            // A run stops at the end of the row or of the chunk, whichever comes first. The first
            // run may start inside a row (q > 0) and the last may stop inside one.
            const std::int64_t run = std::min(inner - q, end - i);
            copyRun(o + i * size, in + src * size, run, innerStride, size);
            i += run;
            // A scalar is finished after its one element, and idx has no last entry to advance.
            if (r == 0) break;
            // Step to the next row's first element (or the run's end within this row).
            idx[r - 1] += run;
            src += run * innerStride;
            // Carries like an odometer. An axis that has reached its size is rewound by its whole
            // extent and the axis before it moves on by one. For outShape [2, 2] with strides [5,
            // 2], src is 4 after the first row, goes back to 0 and then to 5, where the second row
            // starts. When the first axis wraps, i has reached the end of the output.
            for (std::size_t d = r; d > 0; --d) {
                if (idx[d - 1] < outShape[d - 1]) break;
                src -= idx[d - 1] * strides[d - 1];
                idx[d - 1] = 0;
                if (d > 1) {
                    ++idx[d - 2];
                    src += strides[d - 2];
                }
            }
        }
    });
    return out;
}

// Gives x's elements a new shape in unchanged row-major order. Callers must pass a shape with the
// same element count: the reshapes compare the counts first, and the others just insert, drop,
// move or merge dimensions.
Tensor sameElements(const Tensor& x, Shape shape) {
    if (x.dtype() == DType::string) return Tensor::strings(std::move(shape), x.stringValues());
    return x.reshaped(std::move(shape));
}

// Resolves the requested sizes from left to right while multiplying them into known, and leaves a
// -1 out of the product until the end. For 24 elements and the shape [2, -1, 4], known is 8 and
// the open size becomes 3.
void reshape(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    auto dims = ctx.ints("shape");
    std::int64_t inferred = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] == 0) {
            // What a zero means depends on the opset: from 17 on it is matched from the right,
            // before that by equal position.
            if (ctx.opset() >= 17) {
                // A zero copies the input dimension at the same position counted from the right.
                const std::int64_t fromRight = static_cast<std::int64_t>(dims.size() - i);
                // With x of shape [5, 7] and three requested sizes, a zero in the middle is second
                // from the right and becomes 5, while a zero in front lies beyond x's rank and
                // becomes 1.
                dims[i] =
                    fromRight <= x.rank() ? x.shape()[static_cast<std::size_t>(x.rank() - fromRight)] : 1;
            } else {
                // Matching from the left is defined here only when both ranks agree, which also
                // keeps the index below inside x's shape.
                if (static_cast<std::int64_t>(dims.size()) != x.rank())
                    ctx.fail("0 in shape needs the input's rank");
                dims[i] = x.shape()[i];
            }
        }
        // Also sees the value that has just replaced a zero, so a copied dimension goes through
        // the same range check and enters known like a given one.
        if (dims[i] == -1) {
            if (inferred >= 0) ctx.fail("shape has more than one -1");
            inferred = static_cast<std::int64_t>(i);
        } else if (dims[i] < 0 || dims[i] > kMaxSize || (dims[i] != 0 && known > kMaxSize / dims[i])) {
            ctx.fail("invalid size in shape " + shapeText(dims));
        } else {
            // The test above divides instead of multiplying, so known stays within kMaxSize and
            // this product cannot overflow. A size of zero makes known zero for good.
            known *= dims[i];
        }
    }
    if (inferred >= 0) {
        // With a zero among the other sizes, whatever stood for -1 would give zero elements, so
        // there is no single answer; the test also keeps the remainder from dividing by zero.
        if (known == 0 || x.count() % known != 0) ctx.fail("cannot infer -1 for " + shapeText(x.shape()));
        dims[static_cast<std::size_t>(inferred)] = x.count() / known;
    }
    const Shape shape = shapeFrom(ctx, dims);
    // Covers shapes without a -1, whose product has not yet been compared with x.
    if (elementCount(shape) != x.count())
        ctx.fail("cannot reshape " + shapeText(x.shape()) + " to " + shapeText(shape));
    ctx.setOutput(0, sameElements(x, shape));
}

// Builds the target shape by joining a range of dimensions from each reference tensor; of the
// references only the shapes are read. From [2, 3, 4] with range 0 to 2 and [5, 6] with begin -1
// and the end mask set, the result is [2, 3, 6], so x must hold 36 elements.
void reshapeLike(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto refs = ctx.tuple("ref_tensors");
    const auto begins = ctx.tuple("begins");
    const auto ends = ctx.tuple("ends");
    const auto masks = ctx.tuple("end_masks");
    // The four tuples are read in step by one index, so they must have equal lengths before the
    // loop starts.
    if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
        ctx.fail("ref_tensors, begins, ends and end_masks differ in length");
    Shape shape;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (begins[i]->count() < 1 || ends[i]->count() < 1 || masks[i]->count() < 1)
            ctx.fail("begins, ends and end_masks must hold one value each");
        const auto& rs = refs[i]->shape();
        const auto r = static_cast<std::int64_t>(rs.size());
        // A set mask replaces the end with the reference's rank, and the given end is then
        // ignored. Negative values count from the back.
        std::int64_t b = begins[i]->integer(0), e = masks[i]->number(0) != 0 ? r : ends[i]->integer(0);
        if (b < 0) b += r;
        if (e < 0) e += r;
        // Checked after negative values are wrapped, because the iterators below must stay within
        // the reference's shape. An empty range (b equal to e) is accepted and adds no dimension.
        if (b < 0 || e > r || b > e) ctx.fail("bad range for ref_tensors[" + std::to_string(i) + "]");
        shape.insert(shape.end(), rs.begin() + b, rs.begin() + e);
    }
    if (elementCount(shape) != x.count())
        ctx.fail("cannot reshape " + shapeText(x.shape()) + " to " + shapeText(shape));
    ctx.setOutput(0, sameElements(x, shape));
}

// General permutation of axes.
Tensor permute(const OpContext& ctx, const Tensor& x, const std::vector<std::int64_t>& perm) {
    const auto r = static_cast<std::size_t>(x.rank());
    if (perm.size() != r) ctx.fail("perm must have one entry per dimension");
    std::vector<bool> seen(r, false);
    Shape outShape(r);
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t p = ctx.axis(perm[i], x.rank());
        // As perm has exactly r entries, the absence of repeats is enough to prove that each input
        // axis appears once.
        if (seen[static_cast<std::size_t>(p)]) ctx.fail("perm repeats an axis");
        seen[static_cast<std::size_t>(p)] = true;
        outShape[i] = x.shape()[static_cast<std::size_t>(p)];
    }
    // Axes of size 1 may move freely: when the others keep their order, the elements do too, and
    // the result shares x's (a decoder splits one token's row into heads this way).
    bool inOrder = true;
    // Holds the input axis of the previous dimension larger than 1; the order is kept while these
    // numbers rise. For x of shape [1, 8, 1, 64] and perm [0, 2, 1, 3], axes 0 and 2 are skipped
    // and 1, 3 rise, so no element has to move.
    std::int64_t last = -1;
    for (std::size_t i = 0; i < r && inOrder; ++i) {
        const std::int64_t p = ctx.axis(perm[i], x.rank());
        if (outShape[i] == 1) continue;
        inOrder = p > last;
        last = p;
    }
    if (inOrder) return sameElements(x, std::move(outShape));
    const auto inStrides = rowMajorStrides(x.shape());
    // Output axis i walks along input axis perm[i], so it takes that axis's stride. A [2, 3] input
    // has strides [3, 1]; with perm [1, 0] they become [1, 3], and out[2, 1] reads element 2 * 1 +
    // 1 * 3 = 5.
    std::vector<std::int64_t> permStrides(r);
    for (std::size_t i = 0; i < r; ++i)
        permStrides[i] = inStrides[static_cast<std::size_t>(ctx.axis(perm[i], x.rank()))];
    return stridedCopy(x, outShape, 0, permStrides);
}

void transpose(OpContext& ctx) {
    ctx.setOutput(0, permute(ctx, ctx.in("x"), ctx.ints("perm")));
}

// Axes are positions in the output, not in x, so they are resolved against the larger rank. For x
// of shape [5, 7] and axes [0, 3], the result is [1, 5, 7, 1].
void expandDims(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    auto axes = ctx.ints("axes");
    const auto outRank = x.rank() + static_cast<std::int64_t>(axes.size());
    for (auto& a : axes) a = ctx.axis(a, outRank);
    // The loop below compares just the next unused axis with each output position, which needs
    // ascending order. Sorting also puts repeated axes side by side for the check.
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) ctx.fail("repeated axis");
    Shape shape;
    std::size_t next = 0, src = 0;
    for (std::int64_t i = 0; i < outRank; ++i) {
        if (next < axes.size() && axes[next] == i) {
            shape.push_back(1);
            ++next;
        } else {
            // Positions that are not listed take x's dimensions in order. The axes are distinct by
            // now, so exactly x.rank() positions remain and src stays in range.
            shape.push_back(x.shape()[src++]);
        }
    }
    ctx.setOutput(0, sameElements(x, shape));
}

// Without axes, each dimension of size 1 is dropped; with axes, just the listed ones that have
// size 1.
void squeeze(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    std::vector<bool> drop(static_cast<std::size_t>(x.rank()), false);
    if (ctx.has("axes")) {
        for (const auto a : ctx.ints("axes")) {
            const auto k = static_cast<std::size_t>(ctx.axis(a, x.rank()));
            drop[k] = x.shape()[k] == 1; // a listed axis that is not 1 stays
        }
    } else {
        for (std::size_t i = 0; i < drop.size(); ++i) drop[i] = x.shape()[i] == 1;
    }
    Shape shape;
    for (std::size_t i = 0; i < drop.size(); ++i)
        if (!drop[i]) shape.push_back(x.shape()[i]);
    ctx.setOutput(0, sameElements(x, shape));
}

// Computes each output element's source from its output position instead of copying value by
// value, so that threads can take arbitrary ranges of the output. The first value sets the type,
// the rank and the sizes that the others must match.
void concat(OpContext& ctx) {
    const auto values = ctx.tuple("values");
    if (values.empty()) ctx.fail("values is empty");
    const Tensor& first = *values[0];
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), first.rank());
    const bool interleave = ctx.boolValue("interleave", false);
    Shape shape = first.shape();
    // Starts at zero because the loop adds up the axis sizes of the values, the first one
    // included.
    shape[static_cast<std::size_t>(axis)] = 0;
    for (const Tensor* v : values) {
        if (v->dtype() != first.dtype() || v->rank() != first.rank())
            ctx.fail("values differ in type or rank");
        for (std::int64_t d = 0; d < first.rank(); ++d)
            if (d != axis &&
                v->shape()[static_cast<std::size_t>(d)] != first.shape()[static_cast<std::size_t>(d)])
                ctx.fail("values differ in shape: " + shapeText(first.shape()) + " and " +
                         shapeText(v->shape()));
        // Interleaving takes one slice from each value in turn, which comes out even only if they
        // are equally long along the axis; the other dimensions have been compared already.
        if (interleave && v->shape() != first.shape()) ctx.fail("interleave needs equal shapes");
        shape[static_cast<std::size_t>(axis)] += v->shape()[static_cast<std::size_t>(axis)];
    }
    // The copies below cover each output element of a fixed-size type, because the axis size is
    // exactly the sum of the parts. A change that skips elements would expose leftover memory.
    Tensor out = overwrittenTensor(first.dtype(), shape);
    const auto size = storageSize(first.dtype());
    const AxisSplit o = splitAt(shape, axis);
    const std::int64_t rowLength = o.size * o.inner; // elements per outer index of the output
    std::byte* dst = out.mutableBytes();
    if (size == 0) {
        // no fixed-size elements to move
    } else if (interleave) {
        const auto n = static_cast<std::int64_t>(values.size());
        const std::int64_t a = first.shape()[static_cast<std::size_t>(axis)];
        parallelElements(out.count(), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end;) {
                const std::int64_t outer = i / rowLength, p = i % rowLength;
                // Splits the position in an output row into the slice k along the axis, the value
                // j and the place q inside the slice. With two values, inner 4 and p = 13: k = 13
                // / 8 = 1, j = 3 % 2 = 1 and q = 1, so it reads element 1 * 4 + 1 = 5 of value 1's
                // row.
                const std::int64_t k = p / (n * o.inner), j = p / o.inner % n, q = p % o.inner;
                const std::int64_t run = std::min(o.inner - q, end - i);
                std::memcpy(dst + i * size,
                            values[static_cast<std::size_t>(j)]->bytes() +
                                ((outer * a + k) * o.inner + q) * size,
                            static_cast<std::size_t>(run * size));
                i += run;
            }
        });
    } else {
        // Where each value's part starts within an output row.
        std::vector<std::int64_t> starts;
        // For axis sizes 2, 0 and 3 with inner 4, the starts are 0, 8 and 8. Position 8 then
        // selects the third value, as upper_bound goes past equal starts. An empty value at the
        // end starts at the row length, which p never reaches.
        std::int64_t offset = 0;
        for (const Tensor* v : values) {
            starts.push_back(offset * o.inner);
            offset += v->shape()[static_cast<std::size_t>(axis)];
        }
        parallelElements(out.count(), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end;) {
                const std::int64_t outer = i / rowLength, p = i % rowLength;
                // The last value starting at or before p; empty values before it are passed over.
                const auto j = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), p) -
                                                        starts.begin() - 1);
                const std::int64_t length = values[j]->shape()[static_cast<std::size_t>(axis)] * o.inner;
                const std::int64_t q = p - starts[j];
                // The chosen value is not empty and q lies inside it, so each run has at least one
                // element and the loop moves forward.
                const std::int64_t run = std::min(length - q, end - i);
                std::memcpy(dst + i * size, values[j]->bytes() + (outer * length + q) * size,
                            static_cast<std::size_t>(run * size));
                i += run;
            }
        });
    }
    ctx.setOutput(0, std::move(out));
}

// Copies x[..., begin : begin + count, ...] along `axis` into a new tensor.
Tensor sliceAxis(const Tensor& x, std::int64_t axis, std::int64_t begin, std::int64_t count) {
    // The caller must have checked that begin and begin + count lie within the axis, as split
    // does. For x of shape [2, 5, 3], axis 1, begin 2 and count 2, the second outer part reads
    // from element (5 + 2) * 3 = 21 and writes 6 elements at 6.
    Shape shape = x.shape();
    shape[static_cast<std::size_t>(axis)] = count;
    Tensor out(x.dtype(), shape);
    const AxisSplit s = splitAt(x.shape(), axis);
    const auto size = storageSize(x.dtype());
    // Empty parts are not counted through: an empty x may have any number of them.
    if (count * s.inner > 0)
        for (std::int64_t outer = 0; outer < s.outer; ++outer)
            std::memcpy(out.mutableBytes() + outer * count * s.inner * size,
                        x.bytes() + ((outer * s.size + begin) * s.inner) * size,
                        static_cast<std::size_t>(count * s.inner * size));
    return out;
}

// Brings both ways of splitting down to a list of sizes and then cuts the axis from front to back,
// one slice per output. A length of 10 with sizes 3, 3 and 4 is cut at 0, 3 and 6.
void split(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), x.rank());
    const std::int64_t total = x.shape()[static_cast<std::size_t>(axis)];
    std::vector<std::int64_t> sizes = ctx.ints("split_sizes");
    // Without explicit sizes the parts are equal, and their number defaults to the number of
    // outputs.
    if (sizes.empty()) {
        const std::int64_t n = ctx.intValue("num_splits", static_cast<std::int64_t>(ctx.outputCount()));
        // n is tested first because a zero would make the remainder undefined.
        if (n <= 0 || total % n != 0)
            ctx.fail("cannot split " + std::to_string(total) + " into " + std::to_string(n) + " equal parts");
        sizes.assign(static_cast<std::size_t>(n), total / n);
    }
    std::int64_t sum = 0;
    for (const auto s : sizes) {
        // Each size is limited on its own first, so that a negative size cannot offset one that is
        // too large in the sum.
        if (s < 0 || s > total) ctx.fail("split size out of range");
        sum += s;
    }
    // The sizes must use up the axis exactly and match the outputs one to one, since the loop
    // writes output i for size i.
    if (sum != total || sizes.size() != ctx.outputCount())
        ctx.fail("split sizes do not match the axis or the outputs");
    std::int64_t begin = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        ctx.setOutput(i, sliceAxis(x, axis, begin, sizes[i]));
        begin += sizes[i];
    }
}

void stack(OpContext& ctx) {
    const auto values = ctx.tuple("values");
    if (values.empty()) ctx.fail("values is empty");
    const Tensor& first = *values[0];
    // The new axis may also come after the last dimension of the values, so it is resolved against
    // one more than their rank.
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), first.rank() + 1);
    for (const Tensor* v : values)
        if (v->shape() != first.shape() || v->dtype() != first.dtype())
            ctx.fail("values differ in shape or type");
    Shape shape = first.shape();
    shape.insert(shape.begin() + axis, static_cast<std::int64_t>(values.size()));
    Tensor out(first.dtype(), shape);
    // Splits the output shape, so s.size is the number of values and s.inner the length of one
    // value's row. Stacking two [2, 3] values on axis 1 gives [2, 2, 3]; for outer 1 and j = 0,
    // three elements go from position 3 of the first value to position 6.
    const AxisSplit s = splitAt(shape, axis);
    const auto size = storageSize(first.dtype());
    // Empty rows are not counted through: an empty value may have any number of them.
    if (s.inner > 0)
        for (std::int64_t outer = 0; outer < s.outer; ++outer)
            for (std::int64_t j = 0; j < s.size; ++j)
                std::memcpy(out.mutableBytes() + ((outer * s.size + j) * s.inner) * size,
                            values[static_cast<std::size_t>(j)]->bytes() + outer * s.inner * size,
                            static_cast<std::size_t>(s.inner * size));
    ctx.setOutput(0, std::move(out));
}

// Writes out[i] = x[map(i)] where map is given per output dimension.
template <class IndexOf>
Tensor gatherPerDimension(const Tensor& x, const Shape& outShape, IndexOf indexOf) {
    // Strings are kept apart from the elements of fixed size.
    const bool strings = x.dtype() == DType::string;
    // String results are collected in values and turned into a tensor at the end, so out stays
    // empty for them.
    Tensor out = strings ? Tensor() : Tensor(x.dtype(), outShape);
    std::vector<std::string> values;
    const auto inStrides = rowMajorStrides(x.shape());
    const auto size = storageSize(x.dtype());
    const std::int64_t n = elementCount(outShape);
    if (strings) values.reserve(static_cast<std::size_t>(n));
    std::vector<std::int64_t> idx(outShape.size(), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t src = 0;
        // indexOf(d, i) gives the index in x along dimension d for the output index i. It must
        // stay within x.shape()[d], as nothing checks it here, and outShape must have x's rank
        // because the strides are x's.
        for (std::size_t d = 0; d < idx.size(); ++d) src += indexOf(d, idx[d]) * inStrides[d];
        if (strings)
            values.push_back(x.stringValues()[static_cast<std::size_t>(src)]);
        else
            moveElement(x, src, out, i, size);
        // Steps idx to the next output position in row-major order: the last axis moves first, and
        // an axis that is full returns to zero and passes the step on.
        for (std::size_t d = idx.size(); d > 0; --d) {
            if (++idx[d - 1] < outShape[d - 1]) break;
            idx[d - 1] = 0;
        }
    }
    return strings ? Tensor::strings(outShape, std::move(values)) : out;
}

// Each output index maps to x by a remainder, so a dimension of 3 repeated twice reads 0, 1, 2, 0,
// 1, 2.
void tile(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto reps = ctx.ints("reps");
    if (static_cast<std::int64_t>(reps.size()) != x.rank())
        ctx.fail("reps must have one entry per dimension");
    std::vector<std::int64_t> dims;
    for (std::size_t i = 0; i < reps.size(); ++i) {
        // Repeats are at least 1, so the output is empty only if x is. The remainder by a zero
        // dimension is therefore never taken.
        if (reps[i] <= 0 || reps[i] > kMaxRepeat) ctx.fail("reps out of range");
        dims.push_back(x.shape()[i] * reps[i]);
    }
    const Shape shape = shapeFrom(ctx, dims);
    ctx.setOutput(
        0, gatherPerDimension(x, shape, [&](std::size_t d, std::int64_t i) { return i % x.shape()[d]; }));
}

// Walks the output and finds for each position either an element of x or the constant. The modes
// differ only in how an index outside x is treated.
void pad(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto pads = ctx.ints("pad");
    const std::string mode = ctx.stringValue("mode", "constant");
    const float value = static_cast<float>(ctx.floatValue("constant_val", 0.0));
    if (pads.size() % 2 != 0 || static_cast<std::int64_t>(pads.size() / 2) > x.rank())
        ctx.fail("pad must hold pairs for the last dims");
    const auto r = static_cast<std::size_t>(x.rank());
    std::vector<std::int64_t> before(r, 0), after(r, 0);
    // The pairs belong to the last dimensions, in order from the outer to the inner. For rank 3
    // and pads [1, 2, 3, 4], lead is 1: axis 1 gets 1 before and 2 after, axis 2 gets 3 and 4, and
    // axis 0 is left alone.
    const std::size_t lead = r - pads.size() / 2;
    for (std::size_t j = 0; j < pads.size() / 2; ++j) {
        before[lead + j] = pads[2 * j];
        after[lead + j] = pads[2 * j + 1];
        if (before[lead + j] < 0 || after[lead + j] < 0 || before[lead + j] > kMaxSize ||
            after[lead + j] > kMaxSize)
            ctx.fail("padding out of range");
        const std::int64_t d = x.shape()[lead + j];
        // Reflection does not repeat the edge element, so a dimension of d offers just d - 1
        // elements to mirror. This limit also ensures that one reflection lands inside x.
        if (mode == "reflect" && (before[lead + j] > d - 1 || after[lead + j] > d - 1))
            ctx.fail("reflect padding must be smaller than the dimension");
        // Replication copies the edge element, and an empty dimension has none.
        if (mode == "replicate" && d == 0 && (before[lead + j] > 0 || after[lead + j] > 0))
            ctx.fail("cannot replicate an empty dimension");
    }
    if (mode != "constant" && mode != "reflect" && mode != "replicate")
        ctx.fail("unknown pad mode '" + mode + "'");
    std::vector<std::int64_t> dims;
    for (std::size_t i = 0; i < r; ++i) dims.push_back(x.shape()[i] + before[i] + after[i]);
    const Shape shape = shapeFrom(ctx, dims);
    Tensor out(x.dtype(), shape);
    const auto inStrides = rowMajorStrides(x.shape());
    const auto size = storageSize(x.dtype());
    // The constant is stored once as a scalar of x's type, so that the loop can place it with the
    // same byte copy as x's own elements.
    Tensor fill(x.dtype(), {});
    storeNumber(fill, 0, value);
    std::vector<std::int64_t> idx(r, 0);
    for (std::int64_t i = 0; i < out.count(); ++i) {
        std::int64_t src = 0;
        bool outside = false;
        for (std::size_t d = 0; d < r; ++d) {
            std::int64_t k = idx[d] - before[d];
            const std::int64_t n = x.shape()[d];
            if (k < 0 || k >= n) {
                // For a dimension of 4 in reflect mode, k = -2 becomes 2 and k = 5 becomes 2 * 3 -
                // 5 = 1. Replicate mode clamps these to 0 and 3.
                if (mode == "constant")
                    outside = true;
                else if (mode == "reflect")
                    k = k < 0 ? -k : 2 * (n - 1) - k;
                else
                    k = k < 0 ? 0 : n - 1;
            }
            // In constant mode k may still lie outside x here, which makes src meaningless;
            // outside is then set and src is not used.
            src += k * inStrides[d];
        }
        if (outside)
            moveElement(fill, 0, out, i, size);
        else
            moveElement(x, src, out, i, size);
        for (std::size_t d = r; d > 0; --d) {
            if (++idx[d - 1] < shape[d - 1]) break;
            idx[d - 1] = 0;
        }
    }
    ctx.setOutput(0, std::move(out));
}

// One dimension of a slice with defaults, masks and negative values resolved. When count is
// positive, begin and each following step lie inside the dimension. When count is zero, begin may
// be one past the end or -1 and must not be used as an index.
struct SliceDim {
    std::int64_t begin = 0;
    std::int64_t stride = 1;
    std::int64_t count = 0;
    bool squeeze = false;
};

// Python slicing semantics per dimension.
std::vector<SliceDim> sliceDims(const OpContext& ctx, const Tensor& x) {
    const auto r = static_cast<std::size_t>(x.rank());
    const auto begin = ctx.ints("begin");
    const auto end = ctx.ints("end");
    // A missing stride means a step of 1 in each dimension, and the masks below default to all
    // false.
    const auto stride = ctx.ints("stride", std::vector<std::int64_t>(r, 1));
    auto flags = [&](const char* name) {
        std::vector<bool> v(r, false);
        if (const Tensor* t = ctx.optional(name)) {
            if (static_cast<std::size_t>(t->count()) != r)
                ctx.fail(std::string(name) + " must have one entry per dimension");
            for (std::size_t i = 0; i < r; ++i) v[i] = t->number(static_cast<std::int64_t>(i)) != 0;
        }
        return v;
    };
    const auto beginMask = flags("begin_mask"), endMask = flags("end_mask"),
               squeezeMask = flags("squeeze_mask");
    if (begin.size() != r || end.size() != r || stride.size() != r)
        ctx.fail("begin, end and stride must have one entry per dimension");
    std::vector<SliceDim> dims(r);
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t n = x.shape()[i];
        const std::int64_t s = stride[i];
        if (s == 0) ctx.fail("stride must not be zero");
        // The limit keeps the rounding sums below from overflowing and allows a negative stride to
        // be negated.
        if (s < -kMaxSize || s > kMaxSize) ctx.fail("stride out of range");
        SliceDim& d = dims[i];
        d.stride = s;
        // A squeezed dimension selects the single index begin; its end and its begin and end masks
        // are ignored. Unlike an ordinary bound, which is clamped, an index outside the dimension
        // fails.
        if (squeezeMask[i]) {
            std::int64_t b = begin[i] < 0 ? begin[i] + n : begin[i];
            if (b < 0 || b >= n) ctx.fail("squeezed index out of range");
            d.begin = b;
            d.count = 1;
            d.squeeze = true;
            continue;
        }
        std::int64_t b = begin[i], e = end[i];
        if (s > 0) {
            b = beginMask[i] ? 0 : (b < 0 ? std::max<std::int64_t>(b + n, 0) : std::min(b, n));
            e = endMask[i] ? n : (e < 0 ? std::max<std::int64_t>(e + n, 0) : std::min(e, n));
            // Rounds up, so that a partial last step counts. For begin 1, end 8 and stride 3: (7 +
            // 2) / 3 = 3 elements, at 1, 4 and 7.
            d.count = e > b ? (e - b + s - 1) / s : 0;
        } else {
            // Going backwards, valid starts end at n - 1, and -1 stands for the place before the
            // first element. For n = 5 and stride -2 with both masks set, b is 4 and e is -1, so
            // the count is (5 + 1) / 2 = 3, at 4, 2 and 0.
            b = beginMask[i] ? n - 1 : (b < 0 ? std::max<std::int64_t>(b + n, -1) : std::min(b, n - 1));
            // A given end of -1 means the last element, here n - 1. Element 0 is reached with the
            // end mask, or with an end so low that adding n leaves it below zero.
            e = endMask[i] ? -1 : (e < 0 ? std::max<std::int64_t>(e + n, -1) : std::min(e, n - 1));
            d.count = b > e ? (b - e + (-s) - 1) / (-s) : 0;
        }
        d.begin = b;
    }
    return dims;
}

// With squeeze false the shape has one entry per dimension of x and so matches the strides; with
// true it is the shape the caller of the operation sees. Both have the same element count, because
// squeezed dimensions have size 1.
Shape sliceShape(const std::vector<SliceDim>& dims, bool squeeze) {
    Shape s;
    for (const auto& d : dims)
        if (!(squeeze && d.squeeze)) s.push_back(d.count);
    return s;
}

// Turns the slice into a start offset and one stride per dimension, then returns either a view or
// a strided copy.
void sliceByIndex(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto dims = sliceDims(ctx, x);
    const Shape full = sliceShape(dims, false);
    const auto inStrides = rowMajorStrides(x.shape());
    std::int64_t first = 0;
    std::vector<std::int64_t> strides(dims.size());
    for (std::size_t d = 0; d < dims.size(); ++d) {
        // Empty dimensions are left out because their begin may lie outside x.
        if (dims[d].count > 0) first += dims[d].begin * inStrides[d];
        strides[d] = dims[d].stride * inStrides[d];
    }
    // A slice that is one run of x's elements (leading dimensions of one index, then one dimension
    // stepped by 1, then whole ones) is a view: a decoder reads each layer's rows of its
    // key-value caches this way.
    bool run = x.dtype() != DType::string && elementCount(full) > 0;
    // For x of shape [4, 10, 8], begin [2, 3, 0] and counts [1, 5, 8], d stops at 1, that
    // dimension has step 1 and the last one is whole. The slice is then the 40 elements from 2 *
    // 80 + 3 * 8 = 184 on.
    std::size_t d = 0;
    while (d < dims.size() && dims[d].count == 1) ++d;
    // Strides of the leading single-index dimensions do not matter, as no second step is taken
    // there. If d has passed the last dimension, the slice is one element and counts as a run too.
    if (d < dims.size() && dims[d].stride != 1) run = false;
    for (std::size_t e = d + 1; e < dims.size(); ++e)
        if (dims[e].begin != 0 || dims[e].stride != 1 || dims[e].count != x.shape()[e]) run = false;
    if (run) {
        ctx.setOutput(0, x.view(sliceShape(dims, true), first));
        return;
    }
    // The copy uses the full shape, which has one stride per dimension; squeezed dimensions are
    // taken out afterwards, which moves no elements.
    Tensor out = stridedCopy(x, full, first, strides);
    ctx.setOutput(0, out.reshaped(sliceShape(dims, true)));
}

// Copies x and then overwrites the sliced positions, so x itself is not changed. The slice is
// resolved by the same rules as in sliceByIndex.
void sliceUpdate(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& update = ctx.in("update");
    if (update.dtype() != x.dtype()) ctx.fail("update and x differ in type");
    const auto dims = sliceDims(ctx, x);
    const Shape full = sliceShape(dims, false);
    // The update may leave squeezed dimensions out or keep them with size 1. Its row-major order
    // is the same in both forms, so the loop can count through the full shape.
    if (update.count() != elementCount(full) ||
        (update.shape() != sliceShape(dims, true) && update.shape() != full))
        ctx.fail("update " + shapeText(update.shape()) + " does not match the slice " +
                 shapeText(sliceShape(dims, true)));
    Tensor out = copyTensor(x);
    const auto strides = rowMajorStrides(x.shape());
    const auto size = storageSize(x.dtype());
    std::vector<std::int64_t> idx(full.size(), 0);
    for (std::int64_t i = 0; i < update.count(); ++i) {
        // The inverse of reading a slice: element i of the update goes to the position the slice
        // would read it from. With 6 elements, begin 5 and stride -2, elements 0, 1 and 2 go to 5,
        // 3 and 1.
        std::int64_t dst = 0;
        for (std::size_t d = 0; d < idx.size(); ++d)
            dst += (dims[d].begin + idx[d] * dims[d].stride) * strides[d];
        moveElement(update, i, out, dst, size);
        for (std::size_t d = idx.size(); d > 0; --d) {
            if (++idx[d - 1] < full[d - 1]) break;
            idx[d - 1] = 0;
        }
    }
    ctx.setOutput(0, std::move(out));
}

// Unlike sliceByIndex, bounds are not clamped: a slice that does not fit in x fails.
void sliceBySize(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto begin = ctx.ints("begin");
    const auto size = ctx.ints("size");
    const auto r = static_cast<std::size_t>(x.rank());
    if (begin.size() != r || size.size() != r) ctx.fail("begin and size must have one entry per dimension");
    std::vector<std::int64_t> b(r);
    Shape shape(r);
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t n = x.shape()[i];
        b[i] = begin[i] < 0 ? begin[i] + n : begin[i];
        // Limits both values from above before they are added, so that the sum in the second check
        // cannot overflow.
        if (size[i] > n || b[i] > n) ctx.fail("slice out of range for " + shapeText(x.shape()));
        // A size of -1 takes the rest of the dimension: for n = 7 and begin -3, b is 4 and the
        // size is 3.
        shape[i] = size[i] == -1 ? n - b[i] : size[i];
        if (b[i] < 0 || shape[i] < 0 || b[i] + shape[i] > n)
            ctx.fail("slice out of range for " + shapeText(x.shape()));
    }
    const auto inStrides = rowMajorStrides(x.shape());
    std::int64_t first = 0;
    // An empty slice may begin at n, which can put first past x's end. That does no harm, as
    // stridedCopy reads nothing for an empty shape.
    for (std::size_t d = 0; d < r; ++d) first += b[d] * inStrides[d];
    ctx.setOutput(0, stridedCopy(x, shape, first, inStrides));
}

void reverse(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    // Without axes, every dimension starts out flipped; otherwise just the listed ones are set
    // below.
    std::vector<bool> flip(static_cast<std::size_t>(x.rank()), !ctx.has("axes"));
    for (const auto a : ctx.ints("axes")) flip[static_cast<std::size_t>(ctx.axis(a, x.rank()))] = true;
    // In a flipped dimension of size 4, the indices 0, 1, 2, 3 read 3, 2, 1, 0. The output has x's
    // shape, so the mapped index stays in range.
    ctx.setOutput(0, gatherPerDimension(x, x.shape(), [&](std::size_t d, std::int64_t i) {
                      return flip[d] ? x.shape()[d] - 1 - i : i;
                  }));
}

void reverseSequence(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto lengths = ctx.ints("lengths");
    const std::int64_t seqAxis = ctx.axis(ctx.intValue("seq_axis", 0), x.rank());
    const std::int64_t batchAxis = ctx.axis(ctx.intValue("batch_axis", 0), x.rank());
    // Both axes default to 0, so a call that sets neither fails here.
    if (seqAxis == batchAxis) ctx.fail("seq_axis and batch_axis must differ");
    const auto batch = x.shape()[static_cast<std::size_t>(batchAxis)];
    const auto seq = x.shape()[static_cast<std::size_t>(seqAxis)];
    if (static_cast<std::int64_t>(lengths.size()) != batch) ctx.fail("lengths needs one entry per batch");
    for (const auto l : lengths)
        if (l < 0 || l > seq) ctx.fail("length out of range");
    Tensor out(x.dtype(), x.shape());
    const auto strides = rowMajorStrides(x.shape());
    const auto size = storageSize(x.dtype());
    std::vector<std::int64_t> idx(static_cast<std::size_t>(x.rank()), 0);
    for (std::int64_t i = 0; i < x.count(); ++i) {
        std::int64_t src = 0;
        // The length depends on the position along the batch axis, so it is looked up again for
        // each element. This index is valid because lengths has one entry per batch and the loop
        // does not run for an empty x.
        const std::int64_t len = lengths[static_cast<std::size_t>(idx[static_cast<std::size_t>(batchAxis)])];
        for (std::size_t d = 0; d < idx.size(); ++d) {
            std::int64_t k = idx[d];
            // Just the first len steps are mirrored and the rest stay in place: with length 3 in a
            // sequence of 5, the steps read 2, 1, 0, 3, 4.
            if (static_cast<std::int64_t>(d) == seqAxis && k < len) k = len - 1 - k;
            src += k * strides[d];
        }
        moveElement(x, src, out, i, size);
        for (std::size_t d = idx.size(); d > 0; --d) {
            if (++idx[d - 1] < x.shape()[d - 1]) break;
            idx[d - 1] = 0;
        }
    }
    ctx.setOutput(0, std::move(out));
}

void flatten2d(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const std::int64_t axis = ctx.intValue("axis", 1);
    const std::int64_t a = axis < 0 ? axis + x.rank() : axis;
    // The axis is a cut between dimensions, so it may equal the rank. For x of shape [2, 3, 4],
    // axis 1 gives [2, 12], axis 0 gives [1, 24] and axis 3 gives [24, 1].
    if (a < 0 || a > x.rank()) ctx.fail("axis out of range");
    // Each part is its own dims' product: an empty outer part leaves the inner size as it is.
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t i = 0; i < x.rank(); ++i)
        (i < a ? outer : inner) *= x.shape()[static_cast<std::size_t>(i)];
    ctx.setOutput(0, sameElements(x, {outer, inner}));
}

// [N, C, H, W] rearrangements expressed as out[n, c, h, w] = x[n, channel(c, h, w), h / f, w / f] etc.
void depthToSpaceLike(OpContext& ctx, const char* param, bool pixelOrder, bool inverse) {
    // One kernel for both directions and both channel orders. The loops always run over the space
    // layout and compute the matching index in the depth layout; inverse only decides which of the
    // two is read.
    const Tensor& x = ctx.in("x");
    if (x.rank() != 4) ctx.fail("x must be [N, C, H, W]");
    const std::int64_t f = ctx.intValue(param, 0);
    if (f <= 0 || f > kMaxRepeat) ctx.fail(std::string(param) + " out of range");
    const std::int64_t N = x.shape()[0], C = x.shape()[1], H = x.shape()[2], W = x.shape()[3];
    Shape outShape;
    if (!inverse) {
        if (C % (f * f) != 0) ctx.fail("channels are not divisible by the block size squared");
        outShape = {N, C / (f * f), H * f, W * f};
    } else {
        if (H % f != 0 || W % f != 0) ctx.fail("height and width are not divisible by the block size");
        // Divides instead of multiplying, so that C * f * f in the next line cannot overflow, even
        // if x is empty and C is large.
        if (C > kMaxSize / (f * f)) ctx.fail("channels times the block size squared are too many");
        outShape = {N, C * f * f, H / f, W / f};
    }
    Tensor out(x.dtype(), outShape);
    if (out.count() == 0) { // nothing to move, however large the other sizes
        ctx.setOutput(0, std::move(out));
        return;
    }
    const auto size = storageSize(x.dtype());
    // Work in the "space" layout: small channels c, large spatial dims; i, j within the block.
    const std::int64_t Cs = inverse ? C : C / (f * f);
    const std::int64_t Hs = inverse ? H : H * f, Ws = inverse ? W : W * f;
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t c = 0; c < Cs; ++c)
            for (std::int64_t y = 0; y < Hs; ++y)
                for (std::int64_t z = 0; z < Ws; ++z) {
                    const std::int64_t i = y % f, j = z % f;
                    // The two orders differ in what varies fastest. With f = 2, Cs = 3, c = 1, i =
                    // 1 and j = 0, pixel order keeps a channel's block together and gives 4 + 2 +
                    // 0 = 6; the other order puts the block position first and gives 2 * 3 + 1 =
                    // 7.
                    const std::int64_t depthChannel =
                        pixelOrder ? c * f * f + i * f + j : (i * f + j) * Cs + c;
                    const std::int64_t spaceIndex = ((n * Cs + c) * Hs + y) * Ws + z;
                    // The depth layout has Cs * f * f channels and f times fewer rows and columns,
                    // so y / f and z / f pick the cell while the remainders went into the channel.
                    const std::int64_t depthIndex =
                        ((n * Cs * f * f + depthChannel) * (Hs / f) + y / f) * (Ws / f) + z / f;
                    if (inverse)
                        moveElement(x, spaceIndex, out, depthIndex, size);
                    else
                        moveElement(x, depthIndex, out, spaceIndex, size);
                }
    ctx.setOutput(0, std::move(out));
}

// TensorFlow's space_to_batch over [N, C, spatial...]: block offsets become the major part of
// the batch index, out[(offset · N) + n, c, s...] = padded[n, c, s · block + offset].
void spaceBatch(OpContext& ctx, bool toBatch) {
    // As in depthToSpaceLike, one loop serves both directions: it runs over the batch side, finds
    // the matching position on the space side and copies one way or the other. Margins are
    // paddings in one direction and crops in the other.
    const Tensor& x = ctx.in("x");
    const auto block = ctx.ints("block_shape");
    const auto margins = ctx.ints(toBatch ? "paddings" : "crops");
    const std::size_t S = block.size();
    if (S < 1 || S > 2 || static_cast<std::size_t>(x.rank()) != S + 2)
        ctx.fail("x must be [N, C, H] or [N, C, H, W] with one block size per spatial dim");
    if (margins.size() != 2 * S)
        ctx.fail(std::string(toBatch ? "paddings" : "crops") + " needs two entries per spatial dim");
    std::int64_t blocks = 1;
    for (std::size_t d = 0; d < S; ++d) {
        if (block[d] < 1 || block[d] > kMaxRepeat) ctx.fail("block_shape out of range");
        if (margins[2 * d] < 0 || margins[2 * d + 1] < 0 || margins[2 * d] > kMaxSize ||
            margins[2 * d + 1] > kMaxSize)
            ctx.fail(std::string(toBatch ? "paddings" : "crops") + " out of range");
        // With at most two block sizes of up to kMaxRepeat each, this product cannot overflow.
        blocks *= block[d];
    }
    const Shape& in = x.shape();
    Shape outShape = in;
    std::int64_t outBatch = 0;
    if (toBatch) {
        if (in[0] > kMaxSize / blocks) ctx.fail("the batch of " + std::to_string(in[0]) + " is too large");
        outBatch = in[0] * blocks;
        for (std::size_t d = 0; d < S; ++d) {
            // For a size of 5 with paddings 1 and 2 and block size 4, the padded size is 8 and the
            // output size 2.
            const std::int64_t padded = in[d + 2] + margins[2 * d] + margins[2 * d + 1];
            if (padded % block[d] != 0) ctx.fail("padded spatial size is not divisible by the block size");
            outShape[d + 2] = padded / block[d];
        }
    } else {
        if (in[0] % blocks != 0) ctx.fail("batch size is not divisible by the block sizes");
        outBatch = in[0] / blocks;
        for (std::size_t d = 0; d < S; ++d) {
            const std::int64_t full = in[d + 2] * block[d];
            // The crops may add up to the whole size, which leaves an empty dimension, but not to
            // more, which would make it negative.
            if (margins[2 * d] + margins[2 * d + 1] > full) ctx.fail("crops are larger than the output");
            outShape[d + 2] = full - margins[2 * d] - margins[2 * d + 1];
        }
    }
    outShape[0] = outBatch;
    // Not an overwrittenTensor: towards the batch side, the loop skips positions that fall in the
    // padding, so these keep what the new tensor holds at the start.
    Tensor out(x.dtype(), shapeFrom(ctx, outShape));
    // Returning here also ensures that N is not zero below, where b is divided by it.
    if (out.count() == 0) { // nothing to move, however large the other sizes
        ctx.setOutput(0, std::move(out));
        return;
    }
    const auto size = storageSize(x.dtype());
    // The batch-side tensor is `big` ([N · blocks, C, small...]); the other is the space side.
    const Shape& space = toBatch ? in : outShape;
    const Shape& big = toBatch ? outShape : in;
    const std::int64_t N = space[0], C = space[1];
    // With one spatial dimension, the width, its block size and its margin become 1, 1 and 0, so
    // that the same loops handle both ranks.
    const std::int64_t H = big[2], W = S == 2 ? big[3] : 1;
    const std::int64_t bw = S == 2 ? block[1] : 1;
    const std::int64_t spaceH = space[2], spaceW = S == 2 ? space[3] : 1;
    const std::int64_t top = margins[0], left = S == 2 ? margins[2] : 0;
    for (std::int64_t b = 0; b < big[0]; ++b) {
        // Undoes the batch numbering offset * N + n. With N = 2, block sizes [2, 3] and b = 9: n =
        // 1 and offset = 4, which lies at row 1 and column 1 of the block.
        const std::int64_t n = b % N, offset = b / N;
        const std::int64_t oi = offset / bw, oj = offset % bw;
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t h = 0; h < H; ++h)
                for (std::int64_t w = 0; w < W; ++w) {
                    // Position in the padded or uncropped image, minus the margin: for h = 2,
                    // block size 2, oi = 1 and a margin of 1, sh is 4.
                    const std::int64_t sh = h * block[0] + oi - top, sw = w * bw + oj - left;
                    // Positions in the margins have no partner on the space side: padding has no
                    // source, and cropped elements are dropped.
                    if (sh < 0 || sh >= spaceH || sw < 0 || sw >= spaceW) continue;
                    const std::int64_t bigIndex = ((b * C + c) * H + h) * W + w;
                    const std::int64_t spaceIndex = ((n * C + c) * spaceH + sh) * spaceW + sw;
                    if (toBatch)
                        moveElement(x, spaceIndex, out, bigIndex, size);
                    else
                        moveElement(x, bigIndex, out, spaceIndex, size);
                }
    }
    ctx.setOutput(0, std::move(out));
}

void slidingWindows(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), x.rank());
    const std::int64_t size = ctx.intValue("size", 0);
    const std::int64_t stride = ctx.intValue("stride", 1);
    const std::int64_t D = x.shape()[static_cast<std::size_t>(axis)];
    if (size <= 0 || stride <= 0 || size > D) ctx.fail("bad window size or stride");
    // Counts just the windows that fit completely. For length 10, size 4 and stride 3: 6 / 3 + 1 =
    // 3 windows, starting at 0, 3 and 6. The check above keeps D - size from being negative.
    const std::int64_t windows = (D - size) / stride + 1;
    Shape shape = x.shape();
    shape[static_cast<std::size_t>(axis)] = windows;
    // The axis becomes two: the window number and, right after it, the position in the window. A
    // vector of 10 gives [3, 4] in the example above.
    shape.insert(shape.begin() + axis + 1, size);
    Tensor out(x.dtype(), shape);
    const AxisSplit s = splitAt(x.shape(), axis);
    const auto bytes = storageSize(x.dtype());
    // Empty windows are not counted through: an empty x may make any number of them.
    if (s.inner > 0)
        for (std::int64_t o = 0; o < s.outer; ++o)
            for (std::int64_t w = 0; w < windows; ++w)
                for (std::int64_t k = 0; k < size; ++k)
                    std::memcpy(out.mutableBytes() + (((o * windows + w) * size + k) * s.inner) * bytes,
                                x.bytes() + ((o * D + w * stride + k) * s.inner) * bytes,
                                static_cast<std::size_t>(s.inner * bytes));
    ctx.setOutput(0, std::move(out));
}

// Registers a kernel for any element type. Operations that give no since value get 15.
void add(OpRegistry& r, std::string_view name, Kernel k, std::vector<ParamSpec> params, int since = 15) {
    r.add({name, since, std::move(params), k, {}, kAnyType});
}

} // namespace

// The parameter names must match the strings the kernels ask their OpContext for, as the two are
// connected by name alone.
void registerShapeOps(OpRegistry& r) {
    const ParamSpec x{"x", kRequired};
    add(r, "reshape", reshape, {x, {"shape", kRequired}});
    add(r, "reshape_like", reshapeLike,
        {x,
         {"ref_tensors", kRequired},
         {"begins", kRequired | kConst},
         {"ends", kRequired | kConst},
         {"end_masks", kRequired | kConst}},
        16);
    add(r, "transpose", transpose, {x, {"perm", kRequired | kConst}});
    add(r, "expand_dims", expandDims, {x, {"axes", kRequired | kConst}});
    add(r, "squeeze", squeeze, {x, {"axes", kConst}});
    add(r, "concat", concat, {{"values", kRequired}, {"axis", kRequired | kConst}, {"interleave", kConst}});
    add(r, "split", split,
        {x, {"axis", kRequired | kConst}, {"num_splits", kConst}, {"split_sizes", kConst}});
    add(r, "stack", stack, {{"values", kRequired}, {"axis", kRequired | kConst}});
    add(r, "tile", tile, {x, {"reps", kRequired}});
    add(r, "pad", pad, {x, {"pad", kRequired}, {"mode", kConst}, {"constant_val", kConst}});
    // stride is neither required nor constant here; sliceDims uses ones if it is missing.
    // slice_update has the same slice parameters because it shares that function.
    add(r, "slice_by_index", sliceByIndex,
        {x,
         {"begin", kRequired},
         {"end", kRequired},
         {"stride", 0},
         {"begin_mask", kConst},
         {"end_mask", kConst},
         {"squeeze_mask", kConst}});
    add(r, "slice_by_size", sliceBySize, {x, {"begin", kRequired}, {"size", kRequired}});
    add(r, "slice_update", sliceUpdate,
        {x,
         {"update", kRequired},
         {"begin", kRequired},
         {"end", kRequired},
         {"stride", 0},
         {"begin_mask", kConst},
         {"end_mask", kConst},
         {"squeeze_mask", kConst}},
        18);
    add(r, "reverse", reverse, {x, {"axes", kConst}});
    add(r, "reverse_sequence", reverseSequence,
        {x, {"lengths", kRequired}, {"seq_axis", kConst}, {"batch_axis", kConst}});
    add(r, "flatten2d", flatten2d, {x, {"axis", kConst}});
    // This and the next three share one kernel. The name passed to it must equal the declared
    // parameter, since the kernel falls back to 0 for a missing value and then rejects it as out
    // of range.
    add(r, "depth_to_space", [](OpContext& c) { depthToSpaceLike(c, "block_size", false, false); },
        {x, {"block_size", kRequired | kConst}});
    add(r, "space_to_depth", [](OpContext& c) { depthToSpaceLike(c, "block_size", false, true); },
        {x, {"block_size", kRequired | kConst}});
    add(r, "pixel_shuffle", [](OpContext& c) { depthToSpaceLike(c, "upscale_factor", true, false); },
        {x, {"upscale_factor", kRequired | kConst}});
    add(
        r, "pixel_unshuffle", [](OpContext& c) { depthToSpaceLike(c, "downscale_factor", true, true); },
        {x, {"downscale_factor", kRequired | kConst}}, 16);
    // The flag chooses the direction and also whether the kernel reads paddings or crops, so it
    // has to agree with the parameter declared next to it.
    add(r, "space_to_batch", [](OpContext& c) { spaceBatch(c, true); },
        {x, {"block_shape", kRequired | kConst}, {"paddings", kRequired | kConst}});
    add(r, "batch_to_space", [](OpContext& c) { spaceBatch(c, false); },
        {x, {"block_shape", kRequired | kConst}, {"crops", kRequired | kConst}});
    add(r, "sliding_windows", slidingWindows,
        {x, {"axis", kRequired | kConst}, {"size", kRequired | kConst}, {"stride", kConst}});
}

} // namespace platform::ml
