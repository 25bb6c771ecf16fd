// Constants and load-time weight decompression (constexpr_*).

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/WeightFile.hpp"

#include <cmath>
#include <cstring>

namespace platform::ml {
namespace {

// The result keeps whatever type and shape `val` has, since nothing is checked or converted here.
void constant(OpContext& ctx) {
    ctx.setOutput(0, ctx.in("val"));
}

// Accepts byte-wide integers and refuses the sub-byte types, which go through the blockwise form
// instead.
bool isByteInt(DType t) {
    return t == DType::int8 || t == DType::uint8;
}

// Broadcast index of a per-axis vector (or a scalar) for element i of a tensor.
std::int64_t axisIndex(std::int64_t i, const AxisSplit& s, std::int64_t vectorCount) {
    // `s.inner` has to be the number of elements behind one step along the axis. For shape [2, 3,
    // 4] and axis 1 it is 4 and `s.size` is 3, so element 17 gives 17 / 4 = 4 and 4 % 3 = 1. A
    // single value serves every element, whatever the axis.
    return vectorCount == 1 ? 0 : (i / s.inner) % s.size;
}

void affineDequantize(OpContext& ctx) {
    const Tensor& q = ctx.in("quantized_data");
    const Tensor& zp = ctx.in("zero_point");
    const Tensor& scale = ctx.in("scale");
    if (!isByteInt(q.dtype())) ctx.fail("quantized_data must be int8 or uint8");
    if (!isFloat(scale.dtype())) ctx.fail("scale must be fp16 or fp32");
    const std::int64_t axis = ctx.axis(ctx.intValue("axis", 0), q.rank());
    const AxisSplit s = splitAt(q.shape(), axis);
    // Each of the two is checked on its own, so a scalar zero point can go with a per-axis scale
    // and the other way round. The check also keeps `axisIndex` within both vectors in the loop
    // below.
    for (const Tensor* v : {&zp, &scale})
        if (v->count() != 1 && v->count() != s.size)
            ctx.fail("scale and zero_point need 1 or " + std::to_string(s.size) + " values");
    // The scale decides the result type; the quantized data gives only the shape.
    FloatOutput out(scale.dtype(), q.shape());
    for (std::int64_t i = 0; i < q.count(); ++i) {
        const double z = zp.number(axisIndex(i, s, zp.count()));
        const double sc = scale.number(axisIndex(i, s, scale.count()));
        // The arithmetic runs in double and is narrowed to float once, at the end. With data 3,
        // zero point 0 and scale 0.5 this stores 1.5.
        out.data()[i] = static_cast<float>(sc * (q.number(i) - z));
    }
    ctx.setOutput(0, out.finish());
}

void constexprCast(OpContext& ctx) {
    const Tensor& src = ctx.in("source_val");
    const std::string dtype = ctx.stringValue("output_dtype", "fp32");
    // Both ends are checked: the stored type of the source and the requested type by name. A
    // source that is already fp32 is refused as well.
    if (src.dtype() != DType::fp16 || dtype != "fp32") ctx.fail("only fp16 to fp32 is supported");
    const FloatInput in(src);
    ctx.setOutput(0, floatTensor(DType::fp32, src.shape(), in.span()));
}

// Unpacked indices for the 16 form: a uint8 byte string holding packed indices.
std::vector<std::uint8_t> packedIndices(const OpContext& ctx, const Tensor& bytes, int bits,
                                        std::int64_t count) {
    if (bytes.dtype() != DType::uint8) ctx.fail("packed data must be uint8");
    // The comparison is in bits, and it must come before the unpacking, which is told to produce
    // `count` values. Sixteen 2-bit elements need 32 bits, so one byte is refused and four are
    // enough. Surplus bits at the end are accepted.
    if (static_cast<std::uint64_t>(bytes.count()) * 8 <
        static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bits))
        ctx.fail("packed data is too short for " + std::to_string(count) + " elements");
    // One byte per unpacked value, so `bits` must not exceed 8.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    unpackBits(
        std::span(reinterpret_cast<const std::byte*>(bytes.bytes()), static_cast<std::size_t>(bytes.count())),
        bits, count, out);
    return out;
}

Shape shapeParam(const OpContext& ctx, const char* name) {
    return shapeFrom(ctx, ctx.ints(name));
}

// Copies raw bytes without converting, so both tensors must have the same element type: the size
// is taken from `from` and used for both offsets. Neither index is checked here; callers keep them
// in range. The write goes through `mutableBytes`, so `to` changes although it is a const
// reference.
void copyElement(const Tensor& from, std::int64_t i, const Tensor& to, std::int64_t j) {
    const auto size = storageSize(from.dtype());
    std::memcpy(to.mutableBytes() + j * size, from.bytes() + i * size, static_cast<std::size_t>(size));
}

// Block form: indices carry the output rank; lut [b0..bK-1, palettes, vectorSize]. Each table
// covers a contiguous block; with vectors each index expands along `vector_axis`.
Tensor lutBlocks(const OpContext& ctx, const Tensor& indices, const Tensor& lut) {
    const std::int64_t K = indices.rank();
    // The two extra dimensions are the number of entries per table and the length of each vector.
    // The check must come first, because both are read by position K and K + 1.
    if (lut.rank() != K + 2) ctx.fail("lut must have rank " + std::to_string(K + 2));
    const std::int64_t palettes = lut.shape()[static_cast<std::size_t>(K)];
    const std::int64_t vsize = lut.shape()[static_cast<std::size_t>(K + 1)];
    // Empty vectors would expand each index into nothing, leaving the result without its values.
    if (vsize < 1) ctx.fail("lut vectors must hold at least one element");
    // Testing `b <= 0` first keeps the remainder from dividing by zero. An exact division means
    // all blocks along a dimension have the same extent, which the table lookup below depends on.
    for (std::int64_t d = 0; d < K; ++d) {
        const auto b = lut.shape()[static_cast<std::size_t>(d)];
        if (b <= 0 || indices.shape()[static_cast<std::size_t>(d)] % b != 0)
            ctx.fail("lut blocks do not divide the indices");
    }
    Shape outShape = indices.shape();
    std::int64_t vaxis = 0;
    // `vector_axis` is read only for real vectors; with one element per vector the output shape
    // equals that of the indices. Indices [2, 2] with vectors of 2 along axis 1 give [2, 4].
    if (vsize > 1) {
        vaxis = ctx.axis(ctx.intValue("vector_axis", 0), K);
        outShape[static_cast<std::size_t>(vaxis)] *= vsize;
    }
    Tensor out(lut.dtype(), outShape);
    const auto istr = rowMajorStrides(indices.shape());
    const auto ostr = rowMajorStrides(outShape);
    std::vector<std::int64_t> idx(static_cast<std::size_t>(K));
    // Splits the flat position into one coordinate per dimension, then uses the coordinates twice:
    // to find the covering table and to find where the expanded vector starts in the output.
    for (std::int64_t i = 0; i < indices.count(); ++i) {
        std::int64_t rem = i, table = 0, outOffset = 0;
        for (std::int64_t d = 0; d < K; ++d) {
            const auto du = static_cast<std::size_t>(d);
            idx[du] = rem / istr[du];
            rem %= istr[du];
        }
        for (std::int64_t d = 0; d < K; ++d) {
            const auto du = static_cast<std::size_t>(d);
            const std::int64_t blocks = lut.shape()[du];
            // Builds the row-major table number one dimension at a time. With 8 indices in 2
            // blocks each block spans 4, so coordinate 5 falls in block 1. The span cannot be zero
            // here: the loop body runs only when every dimension is positive, and the block count
            // divides it.
            table = table * blocks + idx[du] / (indices.shape()[du] / blocks);
            // Along the vector axis each index occupies `vsize` output positions, so its
            // coordinate is stretched by that factor before the output stride applies.
            outOffset += (d == vaxis && vsize > 1 ? idx[du] * vsize : idx[du]) * ostr[du];
        }
        // Without this check a too large index would read from the next table, or past the end of
        // the last one.
        const std::int64_t entry = indices.integer(i);
        if (entry < 0 || entry >= palettes) ctx.fail("lut index out of range");
        // The vector is contiguous in the lut but is spread along the vector axis in the output,
        // hence the stride. With 2 entries of 2 elements, table 1 and entry 1 start at (1 * 2 + 1)
        // * 2 = 6, so lut elements 6 and 7 are copied. Scalar indices have no strides to look up,
        // so the step falls back to 1.
        for (std::int64_t j = 0; j < vsize; ++j)
            copyElement(lut, (table * palettes + entry) * vsize + j, out,
                        outOffset + j * (K > 0 ? ostr[static_cast<std::size_t>(vaxis)] : 1));
    }
    return out;
}

void lutToDense(OpContext& ctx) {
    const Tensor& indices = ctx.in("indices");
    const Tensor& lut = ctx.in("lut");
    // The presence of `shape` alone selects the form; `vector_axis` is not consulted in this
    // branch.
    if (ctx.has("shape")) { // packed form: flat lut, bytes of indices, explicit shape
        const Shape shape = shapeParam(ctx, "shape");
        const std::int64_t entries = lut.count();
        int bits = 0;
        while ((std::int64_t{1} << bits) < entries) ++bits;
        // The loop stops at the first power of two that reaches the entry count, so equality holds
        // only for exact powers: 4 entries give 2 bits, while 3 also stop at 2 bits and fail. The
        // upper limit matches the one-byte indices of `packedIndices`.
        if ((std::int64_t{1} << bits) != entries || bits < 1 || bits > 8)
            ctx.fail("lut needs 2, 4, 16, 64 or 256 entries");
        const std::int64_t n = elementCount(shape);
        const auto idx = packedIndices(ctx, indices, bits, n);
        Tensor out(lut.dtype(), shape);
        // No range check is needed, because an index of `bits` bits is below the entry count
        // established above.
        for (std::int64_t i = 0; i < n; ++i) copyElement(lut, idx[static_cast<std::size_t>(i)], out, i);
        ctx.setOutput(0, std::move(out));
        return;
    }
    ctx.setOutput(0, lutBlocks(ctx, indices, lut));
}

void sparseToDense(OpContext& ctx) {
    const Tensor& data = ctx.in("nonzero_data");
    const Tensor& mask = ctx.in("mask");
    Shape shape;
    std::vector<std::uint8_t> bits;
    // Both mask forms end up as one byte per dense position in `bits`: a packed mask is unpacked
    // to the explicit shape, while an ordinary mask tensor supplies the shape itself.
    if (ctx.has("shape")) {
        shape = shapeParam(ctx, "shape");
        bits = packedIndices(ctx, mask, 1, elementCount(shape));
    } else {
        shape = mask.shape();
        bits.resize(static_cast<std::size_t>(mask.count()));
        for (std::int64_t i = 0; i < mask.count(); ++i)
            bits[static_cast<std::size_t>(i)] = mask.integer(i) != 0;
    }
    // Only set positions are written below, so the zeros elsewhere are the initial contents of
    // this tensor.
    Tensor out(data.dtype(), shape);
    std::int64_t next = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (!bits[i]) continue;
        // Tested before the copy so that `data` is never read past its end. Together with the
        // check after the loop it requires exactly one stored value per set bit.
        if (next >= data.count()) ctx.fail("mask has more set bits than nonzero_data has values");
        copyElement(data, next++, out, static_cast<std::int64_t>(i));
    }
    if (next != data.count()) ctx.fail("mask has fewer set bits than nonzero_data has values");
    ctx.setOutput(0, std::move(out));
}

// Calls f(i, block) for every dense position i of `dataShape` in row-major order, where `block`
// is the element of `scaleShape` covering it (each scale element covers a contiguous block).
template <class F>
void forEachBlock(const Shape& dataShape, const Shape& scaleShape, F&& f) {
    // Callers must run `checkBlocks` first: equal ranks and positive, dividing scale dimensions
    // are assumed here. Data [2, 4] with scale [1, 2] gives `per` [2, 2], so position [1, 3] maps
    // to scale element [0, 1], which is block 1.
    const auto sstr = rowMajorStrides(scaleShape);
    const std::size_t r = dataShape.size();
    std::vector<std::int64_t> idx(r, 0), per(r, 1);
    for (std::size_t d = 0; d < r; ++d) per[d] = dataShape[d] / scaleShape[d];
    const std::int64_t n = elementCount(dataShape);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t block = 0;
        for (std::size_t d = 0; d < r; ++d) block += idx[d] / per[d] * sstr[d];
        f(i, block);
        // Advances the coordinates like an odometer with the last dimension fastest, which keeps
        // `idx` in step with `i`. A dimension that wraps carries into the one before it.
        for (std::size_t d = r; d > 0; --d) {
            if (++idx[d - 1] < dataShape[d - 1]) break;
            idx[d - 1] = 0;
        }
    }
}

// Shape and type are passed separately because in the sparse form the mask gives the dense shape
// while the stored values give the type.
void checkBlocks(const OpContext& ctx, const Shape& dataShape, DType dataType, const Tensor& scale,
                 const Tensor* offset) {
    if (!isFloat(scale.dtype())) ctx.fail("scale must be fp16 or fp32");
    if (offset && !isFloat(offset->dtype()) && offset->dtype() != dataType)
        ctx.fail("offset must be fp16, fp32 or the type of the data");
    // The ranks must agree before the loop below, which indexes `dataShape` by the dimensions of
    // the scale. Equal shapes let one block number address both scale and offset.
    if (scale.rank() != static_cast<std::int64_t>(dataShape.size()) ||
        (offset && offset->shape() != scale.shape()))
        ctx.fail("scale and offset must have the rank of data");
    for (std::size_t d = 0; d < scale.shape().size(); ++d)
        if (scale.shape()[d] <= 0 || dataShape[d] % scale.shape()[d] != 0)
            ctx.fail("scale blocks do not divide data");
}

// With fp16 scales the reference subtracts in fp16: the difference is rounded first.
float shiftScale(double value, const Tensor& scale, const Tensor* offset, std::int64_t block) {
    float v = static_cast<float>(value) - (offset ? static_cast<float>(offset->number(block)) : 0.0f);
    // This makes a difference for values fp16 cannot hold: its step above 2048 is 2, so a
    // difference of 2049 changes before the multiplication. A missing offset counts as zero.
    if (scale.dtype() == DType::fp16) v = halfBitsToFloat(floatToHalfBits(v));
    return v * static_cast<float>(scale.number(block));
}

void blockwiseShiftScale(OpContext& ctx) {
    const Tensor& data = ctx.in("data");
    const Tensor& scale = ctx.in("scale");
    const Tensor* offset = ctx.optional("offset");
    checkBlocks(ctx, data.shape(), data.dtype(), scale, offset);
    FloatOutput out(scale.dtype(), data.shape());
    forEachBlock(data.shape(), scale.shape(), [&](std::int64_t i, std::int64_t block) {
        out.data()[i] = shiftScale(data.number(i), scale, offset, block);
    });
    ctx.setOutput(0, out.finish());
}

// Builds a fresh mask in which every nonzero element becomes 1.
Tensor copyMask(const Tensor& mask) {
    Tensor out(mask.dtype(), mask.shape());
    for (std::int64_t i = 0; i < mask.count(); ++i) storeNumber(out, i, mask.integer(i) != 0 ? 1.0 : 0.0);
    return out;
}

void sparseBlockwiseShiftScale(OpContext& ctx) {
    const Tensor& mask = ctx.in("data_mask");
    const Tensor& data = ctx.in("nonzero_data");
    const Tensor& scale = ctx.in("scale");
    const Tensor* offset = ctx.optional("offset");
    // Blocks are laid over the dense positions, so the mask shape is checked against the scale,
    // not the shape of the stored values.
    checkBlocks(ctx, mask.shape(), data.dtype(), scale, offset);
    std::int64_t setBits = 0;
    for (std::int64_t i = 0; i < mask.count(); ++i) setBits += mask.integer(i) != 0;
    // Must come before the pass below, whose callback reads and writes at `next` without a bounds
    // check of its own.
    if (setBits > data.count()) ctx.fail("data_mask has more set bits than nonzero_data has values");
    FloatOutput out(scale.dtype(), data.shape());
    std::int64_t next = 0;
    forEachBlock(mask.shape(), scale.shape(), [&](std::int64_t i, std::int64_t block) {
        if (mask.integer(i) == 0) return;
        // `next` moves only on set positions and the walk is row-major, so stored values are
        // expected in that order. The block comes from the dense position, not from `next`.
        out.data()[next] = shiftScale(data.number(next), scale, offset, block);
        ++next;
    });
    if (next != data.count()) ctx.fail("data_mask has fewer set bits than nonzero_data has values");
    ctx.setOutput(0, copyMask(mask));
    ctx.setOutput(1, out.finish());
}

void lutToSparse(OpContext& ctx) {
    const Tensor& mask = ctx.in("indices_mask");
    const Tensor& nonzero = ctx.in("indices_nonzero_data");
    const Tensor& lut = ctx.in("lut");
    // Scatter the indices to dense (0 where masked out), expand them, and keep the set positions.
    Tensor dense(DType::uint8, mask.shape());
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < mask.count(); ++i) {
        if (mask.integer(i) == 0) continue;
        if (next >= nonzero.count())
            ctx.fail("indices_mask has more set bits than indices_nonzero_data has values");
        storeNumber(dense, i, static_cast<double>(nonzero.integer(next++)));
    }
    if (next != nonzero.count())
        ctx.fail("indices_mask has fewer set bits than indices_nonzero_data has values");
    // Also validates the lut, so the rank and vector length read next can be relied on. Masked-out
    // positions take part with index 0; their expansions are dropped afterwards.
    const Tensor values = lutBlocks(ctx, dense, lut);
    const std::int64_t vsize = lut.rank() >= 1 ? lut.shape().back() : 1;
    // Must choose the axis exactly as `lutBlocks` does, or the mapping back to the mask would go
    // wrong.
    const std::int64_t vaxis = vsize > 1 ? ctx.axis(ctx.intValue("vector_axis", 0), mask.rank()) : 0;
    Tensor expandedMask(mask.dtype(), values.shape());
    const auto estr = rowMajorStrides(values.shape());
    const auto mstr = rowMajorStrides(mask.shape());
    // Each of the `next` set positions contributes one whole vector.
    Tensor picked(values.dtype(), {next * vsize});
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < values.count(); ++i) {
        // Maps an expanded position back to the mask element it came from by undoing the stretch
        // along the vector axis. In an expanded [2, 4] with vectors of 2 along axis 1, position 6
        // is [1, 2], which comes from mask element [1, 1].
        std::int64_t rem = i, source = 0;
        for (std::size_t d = 0; d < estr.size(); ++d) {
            std::int64_t idx = rem / estr[d];
            rem %= estr[d];
            if (vsize > 1 && static_cast<std::int64_t>(d) == vaxis) idx /= vsize;
            source += idx * mstr[d];
        }
        if (mask.integer(source) == 0) continue;
        storeNumber(expandedMask, i, 1.0);
        // Values are collected in row-major order of the expanded mask, so for a vector axis other
        // than the last the elements of one vector need not be adjacent.
        copyElement(values, i, picked, k++);
    }
    ctx.setOutput(0, std::move(expandedMask));
    ctx.setOutput(1, std::move(picked));
}

} // namespace

// Parameter names here must match the strings the kernels look up. Every parameter is marked
// `kConst`; those without `kRequired` are the ones whose absence the kernels handle, by testing
// for them or by a default.
void registerConstantOps(OpRegistry& r) {
    r.add({"const", 15, {{"val", kRequired | kConst}}, constant, {}, kAnyType});
    r.add({"constexpr_affine_dequantize",
           16,
           {{"quantized_data", kRequired | kConst},
            {"zero_point", kRequired | kConst},
            {"scale", kRequired | kConst},
            {"axis", kRequired | kConst}},
           affineDequantize,
           {},
           kAnyType});
    r.add({"constexpr_cast",
           16,
           {{"source_val", kRequired | kConst}, {"output_dtype", kRequired | kConst}},
           constexprCast,
           {},
           kAnyType});
    r.add({"constexpr_lut_to_dense",
           16,
           {{"indices", kRequired | kConst},
            {"lut", kRequired | kConst},
            {"shape", kConst},
            {"vector_axis", kConst}},
           lutToDense,
           {},
           kAnyType});
    r.add({"constexpr_sparse_to_dense",
           16,
           {{"nonzero_data", kRequired | kConst}, {"mask", kRequired | kConst}, {"shape", kConst}},
           sparseToDense,
           {},
           kAnyType});
    r.add({"constexpr_blockwise_shift_scale",
           18,
           {{"data", kRequired | kConst}, {"scale", kRequired | kConst}, {"offset", kConst}},
           blockwiseShiftScale,
           {},
           kAnyType});
    r.add({"constexpr_sparse_blockwise_shift_scale",
           18,
           {{"data_mask", kRequired | kConst},
            {"nonzero_data", kRequired | kConst},
            {"scale", kRequired | kConst},
            {"offset", kConst}},
           sparseBlockwiseShiftScale,
           {},
           kAnyType});
    r.add({"constexpr_lut_to_sparse",
           18,
           {{"indices_mask", kRequired | kConst},
            {"indices_nonzero_data", kRequired | kConst},
            {"lut", kRequired | kConst},
            {"vector_axis", kConst}},
           lutToSparse,
           {},
           kAnyType});
}

} // namespace platform::ml
