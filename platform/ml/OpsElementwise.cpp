// Element-wise binary and unary operations, comparisons, logic and cast.

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/VectorMath.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::ml {
namespace {

// Outputs from this many elements are computed on the kernel threads, in chunks of at least
// kElementGrain elements; below it, handing out work costs more than it saves.
constexpr std::int64_t kParallelFrom = 32 * 1024;
constexpr std::int64_t kElementGrain = 16 * 1024;

// forEachBroadcast over chunks of the output on the kernel threads. Each element is computed by
// the same call with the same offsets, so results do not depend on the thread count.
template <class F>
void parallelBroadcast(const Shape& out, const std::vector<std::int64_t>& sa,
                       const std::vector<std::int64_t>& sb, F&& f) {
    const std::int64_t n = elementCount(out);
    if (n < kParallelFrom) {
        forEachBroadcast(out, sa, sb, f);
        return;
    }
    parallelFor(n, kElementGrain, [&](std::int64_t begin, std::int64_t end) {
        forEachBroadcastRange(out, sa, sb, begin, end, f);
    });
}

// body(i) for every i in [0, n), on the kernel threads when n is large.
template <class F>
void parallelElements(std::int64_t n, F&& body) {
    const std::int64_t grain = n < kParallelFrom ? n : kElementGrain;
    parallelFor(n, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) body(i);
    });
}

struct BinaryInputs {
    const Tensor& x;
    const Tensor& y;
    Shape out;
    std::vector<std::int64_t> sx, sy;
};

BinaryInputs binaryInputs(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& y = ctx.in("y");
    if (x.dtype() != y.dtype())
        ctx.fail("x is " + std::string(dtypeName(x.dtype())) + " but y is " +
                 std::string(dtypeName(y.dtype())));
    Shape out = broadcastShapes(ctx, x.shape(), y.shape());
    auto sx = broadcastStrides(x.shape(), out);
    auto sy = broadcastStrides(y.shape(), out);
    return {x, y, std::move(out), std::move(sx), std::move(sy)};
}

// How an operand's elements follow the output's when its offset is simply (output index /
// repeat) mod period: a whole operand of the output's shape (period = count), a scalar
// (period 1), one that repeats along leading dimensions only, like a bias row, or one whose
// every element stands for a run along trailing dimensions, like a column against a matrix
// (repeat = the trailing dims' product). Period 0 when it follows another pattern.
struct Repeat {
    std::int64_t period = 0;
    std::int64_t repeat = 1;
};

Repeat repeatOf(const Shape& out, const std::vector<std::int64_t>& strides) {
    Repeat r;
    std::size_t k = out.size();
    for (; k > 0 && (out[k - 1] == 1 || strides[k - 1] == 0); --k) r.repeat *= out[k - 1];
    std::int64_t natural = 1;
    for (; k > 0; --k) {
        const std::int64_t d = out[k - 1];
        if (d != 1 && strides[k - 1] != natural) break;
        natural *= d;
    }
    for (; k > 0; --k)
        if (out[k - 1] != 1 && strides[k - 1] != 0) return {};
    r.period = natural;
    return r;
}

float floatAt(const Tensor& t, std::int64_t i) {
    return t.dtype() == DType::fp16 ? halfBitsToFloat(t.as<std::uint16_t>()[i]) : t.as<float>()[i];
}

// n elements of an fp16 or fp32 operand read as `r` says, from output index `at`, as float32.
void readRepeating(const Tensor& t, Repeat r, std::int64_t at, std::int64_t n, float* to) {
    if (r.repeat > 1) { // runs of one value
        std::int64_t q = at / r.repeat, left = r.repeat - at % r.repeat;
        while (n > 0) {
            const std::int64_t len = std::min(n, left);
            std::fill_n(to, len, floatAt(t, q % r.period));
            to += len;
            n -= len;
            ++q;
            left = r.repeat;
        }
        return;
    }
    const std::int64_t period = r.period;
    std::int64_t i = at % period;
    if (period < 64) { // a scalar or a short row: widened once, then repeated
        float row[64];
        for (std::int64_t j = 0; j < period; ++j) row[j] = floatAt(t, j);
        for (std::int64_t j = 0; j < n; ++j, i = i + 1 == period ? 0 : i + 1) to[j] = row[i];
        return;
    }
    while (n > 0) {
        const std::int64_t len = std::min(n, period - i);
        const auto count = static_cast<std::size_t>(len);
        if (t.dtype() == DType::fp16)
            halfToFloat(std::span(t.as<std::uint16_t>() + i, count), std::span(to, count));
        else
            std::copy_n(t.as<float>() + i, len, to);
        to += len;
        n -= len;
        i = 0;
    }
}

// The arithmetic that has a lane-wise form, exactly the float operation on every lane.
enum class Lanes { none, add, sub, mul };

// One fp16 operand over a stretch of output elements: a value that stands for all of them, or
// consecutive elements.
struct HalfRun {
    const std::uint16_t* p = nullptr;
    bool single = false;
};

template <Lanes op>
__attribute__((target("avx2,f16c"))) void halfLanes(HalfRun x, HalfRun y, std::int64_t n, float* z) {
    const __m256 xs = _mm256_set1_ps(halfBitsToFloat(*x.p)), ys = _mm256_set1_ps(halfBitsToFloat(*y.p));
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a =
            x.single ? xs : _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x.p + i)));
        const __m256 b =
            y.single ? ys : _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y.p + i)));
        if constexpr (op == Lanes::add)
            _mm256_storeu_ps(z + i, _mm256_add_ps(a, b));
        else if constexpr (op == Lanes::sub)
            _mm256_storeu_ps(z + i, _mm256_sub_ps(a, b));
        else
            _mm256_storeu_ps(z + i, _mm256_mul_ps(a, b));
    }
    for (; i < n; ++i) {
        const float a = halfBitsToFloat(x.single ? *x.p : x.p[i]);
        const float b = halfBitsToFloat(y.single ? *y.p : y.p[i]);
        z[i] = op == Lanes::add ? a + b : (op == Lanes::sub ? a - b : a * b);
    }
}

// z[0, n) = x op y for output elements [at, at + n) of fp16 operands read as `rx` and `ry` say,
// in stretches where each operand is one value or consecutive elements.
// The fp16 operand read as `r` from output element i on, for the `left` elements it stays one
// value or consecutive.
HalfRun halfRunAt(const Tensor& t, Repeat r, std::int64_t i, std::int64_t& left) {
    const auto* base = t.as<std::uint16_t>();
    if (r.repeat > 1) {
        left = r.repeat - i % r.repeat;
        return HalfRun{base + i / r.repeat % r.period, true};
    }
    left = r.period - i % r.period;
    return HalfRun{base + i % r.period, r.period == 1};
}

template <Lanes op>
void halfArithmetic(const Tensor& x, Repeat rx, const Tensor& y, Repeat ry, std::int64_t at, std::int64_t n,
                    float* z) {
    for (std::int64_t done = 0; done < n;) {
        std::int64_t leftX = 0, leftY = 0;
        const HalfRun hx = halfRunAt(x, rx, at + done, leftX), hy = halfRunAt(y, ry, at + done, leftY);
        const std::int64_t len = std::min({leftX, leftY, n - done});
        halfLanes<op>(hx, hy, len, z + done);
        done += len;
    }
}

// Whether an operand read as `r` comes in stretches long enough for lanes.
bool longRuns(Repeat r) {
    return r.repeat >= 64 || r.period == 1 || r.period >= 64;
}

// The float arithmetic of two fp16 or fp32 operands that both repeat (see repeatOf): worked in
// pieces that stay in cache, so no float32 copy of a whole fp16 tensor is made. False when the
// operands do not allow it.
template <Lanes op = Lanes::none, class FF>
bool repeatingArithmetic(OpContext& ctx, const BinaryInputs& b, FF ff) {
    const DType type = b.x.dtype();
    if (type != DType::fp16 && type != DType::fp32) return false;
    const Repeat px = repeatOf(b.out, b.sx), py = repeatOf(b.out, b.sy);
    const std::int64_t n = elementCount(b.out);
    if (px.period == 0 || py.period == 0 || n == 0) return false;
    constexpr std::int64_t kPiece = 2048;
    Tensor out = recycledTensor(type, b.out, false);
    const std::int64_t grain = n < kParallelFrom ? n : kElementGrain;
    // fp16 operands of an operation with a lane-wise form go straight into the lanes.
    const bool direct =
        op != Lanes::none && type == DType::fp16 && hasHalfInstructions() && longRuns(px) && longRuns(py);
    parallelFor(n, grain, [&](std::int64_t begin, std::int64_t end) {
        float xs[kPiece], ys[kPiece], zs[kPiece];
        for (std::int64_t at = begin; at < end; at += kPiece) {
            const std::int64_t len = std::min(kPiece, end - at);
            float* z = type == DType::fp32 ? out.mut<float>() + at : zs;
            if constexpr (op != Lanes::none) {
                if (direct) halfArithmetic<op>(b.x, px, b.y, py, at, len, z);
            }
            if (!direct) {
                readRepeating(b.x, px, at, len, xs);
                readRepeating(b.y, py, at, len, ys);
                for (std::int64_t i = 0; i < len; ++i) z[i] = ff(xs[i], ys[i]);
            }
            if (type == DType::fp16)
                floatToHalf(std::span<const float>(zs, static_cast<std::size_t>(len)),
                            std::span(out.mut<std::uint16_t>() + at, static_cast<std::size_t>(len)));
        }
    });
    ctx.setOutput(0, std::move(out));
    return true;
}

// Integer arithmetic wraps (two's complement) instead of overflowing.
std::int32_t wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

template <Lanes op = Lanes::none, class FF, class FI>
void arithmetic(OpContext& ctx, FF ff, FI fi) {
    auto b = binaryInputs(ctx);
    if (isFloat(b.x.dtype())) {
        if (repeatingArithmetic<op>(ctx, b, ff)) return;
        const FloatInput fx(b.x), fy(b.y);
        FloatOutput out(b.x.dtype(), b.out, false);
        float* o = out.data();
        parallelBroadcast(b.out, b.sx, b.sy, [&](std::int64_t i, std::int64_t ia, std::int64_t ib) {
            o[i] = ff(fx[ia], fy[ib]);
        });
        ctx.setOutput(0, out.finish());
    } else if (b.x.dtype() == DType::int32) {
        Tensor out = recycledTensor(DType::int32, b.out, false);
        const auto* px = b.x.as<std::int32_t>();
        const auto* py = b.y.as<std::int32_t>();
        auto* o = out.mut<std::int32_t>();
        parallelBroadcast(b.out, b.sx, b.sy, [&](std::int64_t i, std::int64_t ia, std::int64_t ib) {
            o[i] = fi(px[ia], py[ib]);
        });
        ctx.setOutput(0, std::move(out));
    } else {
        ctx.fail("unsupported element type " + std::string(dtypeName(b.x.dtype())));
    }
}

template <class F>
void comparison(OpContext& ctx, F f) {
    auto b = binaryInputs(ctx);
    Tensor out = recycledTensor(DType::boolean, b.out, false);
    auto* o = out.mut<std::uint8_t>();
    if (isFloat(b.x.dtype())) {
        const FloatInput fx(b.x), fy(b.y);
        parallelBroadcast(b.out, b.sx, b.sy, [&](std::int64_t i, std::int64_t ia, std::int64_t ib) {
            o[i] = f(fx[ia], fy[ib]) ? 1 : 0;
        });
    } else {
        parallelBroadcast(b.out, b.sx, b.sy, [&](std::int64_t i, std::int64_t ia, std::int64_t ib) {
            o[i] = f(b.x.number(ia), b.y.number(ib)) ? 1 : 0;
        });
    }
    ctx.setOutput(0, std::move(out));
}

template <class F>
void logical(OpContext& ctx, F f) {
    auto b = binaryInputs(ctx);
    if (b.x.dtype() != DType::boolean) ctx.fail("logical operations need bool inputs");
    Tensor out = recycledTensor(DType::boolean, b.out, false);
    auto* o = out.mut<std::uint8_t>();
    const auto* px = b.x.as<std::uint8_t>();
    const auto* py = b.y.as<std::uint8_t>();
    parallelBroadcast(b.out, b.sx, b.sy, [&](std::int64_t i, std::int64_t ia, std::int64_t ib) {
        o[i] = f(px[ia] != 0, py[ib] != 0) ? 1 : 0;
    });
    ctx.setOutput(0, std::move(out));
}

std::int32_t floorDivInt(std::int32_t a, std::int32_t b) {
    if (b == 0) return 0;
    if (b == -1) return wrap(-static_cast<std::int64_t>(a));
    std::int32_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int32_t modInt(std::int32_t a, std::int32_t b) {
    if (b == 0 || b == -1) return 0;
    std::int32_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

std::int32_t powInt(std::int32_t base, std::int32_t exponent) {
    if (exponent < 0) return base == 1 ? 1 : (base == -1 ? (exponent % 2 == 0 ? 1 : -1) : 0);
    std::uint32_t result = 1;
    auto b = static_cast<std::uint32_t>(base);
    for (std::int32_t e = exponent; e > 0; e >>= 1) {
        if (e & 1) result *= b;
        b *= b;
    }
    return static_cast<std::int32_t>(result);
}

float floatMod(float x, float y) {
    const float r = std::fmod(x, y);
    return (r != 0.0f && ((r < 0.0f) != (y < 0.0f))) ? r + y : r;
}

template <class F>
void unaryFloat(OpContext& ctx, F f) {
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    float* o = out.data();
    parallelElements(out.count(), [&](std::int64_t i) { o[i] = f(in[i]); });
    ctx.setOutput(0, out.finish());
}

template <class F, class FI>
void unaryNumeric(OpContext& ctx, F f, FI fi) {
    const Tensor& x = ctx.in("x");
    if (x.dtype() == DType::int32) {
        Tensor out(DType::int32, x.shape());
        const auto* p = x.as<std::int32_t>();
        auto* o = out.mut<std::int32_t>();
        for (std::int64_t i = 0; i < x.count(); ++i) o[i] = fi(p[i]);
        ctx.setOutput(0, std::move(out));
        return;
    }
    unaryFloat(ctx, f);
}

void epsilonUnary(OpContext& ctx, double defaultEpsilon, float (*f)(float, float)) {
    const float eps = static_cast<float>(ctx.floatValue("epsilon", defaultEpsilon));
    const Tensor& x = ctx.in("x");
    if (!isFloat(x.dtype())) ctx.fail("x must be fp16 or fp32");
    const FloatInput in(x);
    FloatOutput out(x.dtype(), x.shape(), false);
    float* o = out.data();
    parallelElements(out.count(), [&](std::int64_t i) { o[i] = f(in[i], eps); });
    ctx.setOutput(0, out.finish());
}

void logicalNot(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.dtype() != DType::boolean) ctx.fail("x must be bool");
    Tensor out(DType::boolean, x.shape());
    for (std::int64_t i = 0; i < x.count(); ++i) out.mut<std::uint8_t>()[i] = x.as<std::uint8_t>()[i] ? 0 : 1;
    ctx.setOutput(0, std::move(out));
}

void cast(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const std::string name = ctx.stringValue("dtype", "");
    const auto target = dtypeFromName(name);
    if (!target || *target == DType::string || subByteBits(*target) != 0 || *target == DType::bf16)
        ctx.fail("unsupported cast target '" + name + "'");
    Tensor out(*target, x.shape());
    if (x.dtype() == *target) {
        if (x.byteSize() > 0)
            std::memcpy(out.mutableBytes(), x.bytes(), static_cast<std::size_t>(x.byteSize()));
    } else if (*target == DType::fp16 && x.dtype() == DType::fp32) {
        convertFloatToHalf(std::span(x.as<float>(), static_cast<std::size_t>(x.count())),
                           std::span(out.mut<std::uint16_t>(), static_cast<std::size_t>(x.count())));
    } else if (*target == DType::fp32 && x.dtype() == DType::fp16) {
        convertHalfToFloat(std::span(x.as<std::uint16_t>(), static_cast<std::size_t>(x.count())),
                           std::span(out.mut<float>(), static_cast<std::size_t>(x.count())));
    } else {
        // Float to integer truncates toward zero and saturates; storeNumber does both.
        for (std::int64_t i = 0; i < x.count(); ++i) {
            double v = x.number(i);
            if (isInteger(*target)) v = std::trunc(v);
            storeNumber(out, i, v);
        }
    }
    ctx.setOutput(0, std::move(out));
}

void addBinary(OpRegistry& r, std::string_view name, Kernel k, unsigned mask = kFloatInt) {
    r.add({name, 15, {{"x", kRequired}, {"y", kRequired}}, k, {"x", "y"}, mask});
}

void addUnary(OpRegistry& r, std::string_view name, Kernel k, std::vector<ParamSpec> extra = {}) {
    std::vector<ParamSpec> params{{"x", kRequired}};
    params.insert(params.end(), extra.begin(), extra.end());
    r.add({name, 15, std::move(params), k, {}, kAnyType});
}

// One element of an fp16 sum of products, each product rounded as if stored.
std::uint16_t halfSumOfProducts(float a, float b, float c, float d) {
    const float p = halfBitsToFloat(floatToHalfBits(a * b)), q = halfBitsToFloat(floatToHalfBits(c * d));
    return floatToHalfBits(p + q);
}

__attribute__((target("avx2,f16c"))) inline __m256 halfLane(HalfRun h, __m256 single, std::int64_t i) {
    return h.single ? single : _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.p + i)));
}

__attribute__((target("avx2,f16c"))) inline __m256 throughHalf(__m256 v) {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// z[0, n) = a·b + c·d over a stretch where each fp16 operand is one value or consecutive, eight
// lanes at a time. The instructions round as floatToHalfBits does but keep a NaN's payload, so
// lanes with a NaN are redone one by one by the scalar rule.
__attribute__((target("avx2,f16c"))) void halfSumOfProductsLanes(const std::array<HalfRun, 4>& r,
                                                                 std::int64_t n, std::uint16_t* z) {
    __m256 single[4];
    for (std::size_t k = 0; k < 4; ++k) single[k] = _mm256_set1_ps(halfBitsToFloat(*r[k].p));
    const auto at = [&](std::size_t k, std::int64_t i) {
        return halfBitsToFloat(r[k].single ? *r[k].p : r[k].p[i]);
    };
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p =
            throughHalf(_mm256_mul_ps(halfLane(r[0], single[0], i), halfLane(r[1], single[1], i)));
        const __m256 q =
            throughHalf(_mm256_mul_ps(halfLane(r[2], single[2], i), halfLane(r[3], single[3], i)));
        const __m256 sum = _mm256_add_ps(p, q);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(z + i),
                         _mm256_cvtps_ph(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        if (_mm256_movemask_ps(_mm256_cmp_ps(sum, sum, _CMP_UNORD_Q)) != 0)
            for (std::int64_t j = i; j < i + 8; ++j)
                z[j] = halfSumOfProducts(at(0, j), at(1, j), at(2, j), at(3, j));
    }
    for (; i < n; ++i) z[i] = halfSumOfProducts(at(0, i), at(1, i), at(2, i), at(3, i));
}

// Rounds n float32 values to fp16 and back, as storing them in half precision would.
void roundThroughHalf(float* v, std::int64_t n) {
    std::uint16_t half[1024];
    for (std::int64_t at = 0; at < n; at += 1024) {
        const auto len = static_cast<std::size_t>(std::min<std::int64_t>(1024, n - at));
        floatToHalf(std::span<const float>(v + at, len), std::span(half, len));
        halfToFloat(std::span<const std::uint16_t>(half, len), std::span(v + at, len));
    }
}

} // namespace

bool sumOfProductsTakes(const Shape& out, std::span<const Shape> operands) {
    if (elementCount(out) <= 0) return false;
    for (const auto& shape : operands) {
        if (shape.size() > out.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const std::int64_t d = shape[i], o = out[out.size() - shape.size() + i];
            if (d != o && d != 1) return false;
        }
        if (repeatOf(out, broadcastStrides(shape, out)).period == 0) return false;
    }
    return true;
}

void sumOfProducts(OpContext& ctx) {
    const std::array<const Tensor*, 4> in{&ctx.in("x"), &ctx.in("x_factor"), &ctx.in("y"),
                                          &ctx.in("y_factor")};
    const DType type = in[0]->dtype();
    if (type != DType::fp16 && type != DType::fp32) ctx.fail("x must be fp16 or fp32");
    for (const Tensor* t : in)
        if (t->dtype() != type)
            ctx.fail("operands of types " + std::string(dtypeName(type)) + " and " +
                     std::string(dtypeName(t->dtype())) + " are mixed");
    const Shape out = broadcastShapes(ctx, broadcastShapes(ctx, in[0]->shape(), in[1]->shape()),
                                      broadcastShapes(ctx, in[2]->shape(), in[3]->shape()));
    const std::array<Shape, 4> shapes{in[0]->shape(), in[1]->shape(), in[2]->shape(), in[3]->shape()};
    if (!sumOfProductsTakes(out, shapes))
        ctx.fail("operands that do not repeat along the result are not taken");
    std::array<Repeat, 4> repeat;
    for (std::size_t k = 0; k < 4; ++k) repeat[k] = repeatOf(out, broadcastStrides(shapes[k], out));
    const std::int64_t n = elementCount(out);
    Tensor result = recycledTensor(type, out, false);
    constexpr std::int64_t kPiece = 1024;
    // Each element is computed alike wherever the pieces fall, so results do not depend on the
    // thread count. fp16 operands that come in long stretches go straight into the lanes.
    const bool direct =
        type == DType::fp16 && hasHalfInstructions() && std::all_of(repeat.begin(), repeat.end(), longRuns);
    parallelFor(n, n < kParallelFrom ? n : kElementGrain, [&](std::int64_t begin, std::int64_t end) {
        if (direct) {
            auto* z = result.mut<std::uint16_t>();
            for (std::int64_t at = begin; at < end;) {
                std::array<HalfRun, 4> runs;
                std::int64_t len = end - at;
                for (std::size_t k = 0; k < 4; ++k) {
                    std::int64_t left = 0;
                    runs[k] = halfRunAt(*in[k], repeat[k], at, left);
                    len = std::min(len, left);
                }
                halfSumOfProductsLanes(runs, len, z + at);
                at += len;
            }
            return;
        }
        float x[kPiece], xf[kPiece], y[kPiece], yf[kPiece];
        for (std::int64_t at = begin; at < end; at += kPiece) {
            const std::int64_t len = std::min(kPiece, end - at);
            readRepeating(*in[0], repeat[0], at, len, x);
            readRepeating(*in[1], repeat[1], at, len, xf);
            readRepeating(*in[2], repeat[2], at, len, y);
            readRepeating(*in[3], repeat[3], at, len, yf);
            for (std::int64_t i = 0; i < len; ++i) {
                x[i] = x[i] * xf[i];
                y[i] = y[i] * yf[i];
            }
            // The products are rounded as the separate operations would store them.
            if (type == DType::fp16) {
                roundThroughHalf(x, len);
                roundThroughHalf(y, len);
            }
            const auto count = static_cast<std::size_t>(len);
            if (type == DType::fp32) {
                float* z = result.mut<float>() + at;
                for (std::int64_t i = 0; i < len; ++i) z[i] = x[i] + y[i];
            } else {
                for (std::int64_t i = 0; i < len; ++i) x[i] = x[i] + y[i];
                floatToHalf(std::span<const float>(x, count),
                            std::span(result.mut<std::uint16_t>() + at, count));
            }
        }
    });
    ctx.setOutput(0, std::move(result));
}

void registerElementwiseOps(OpRegistry& r) {
    addBinary(r, "add", [](OpContext& c) {
        arithmetic<Lanes::add>(
            c, [](float a, float b) { return a + b; },
            [](std::int32_t a, std::int32_t b) { return wrap(std::int64_t{a} + b); });
    });
    addBinary(r, "sub", [](OpContext& c) {
        arithmetic<Lanes::sub>(
            c, [](float a, float b) { return a - b; },
            [](std::int32_t a, std::int32_t b) { return wrap(std::int64_t{a} - b); });
    });
    addBinary(r, "mul", [](OpContext& c) {
        arithmetic<Lanes::mul>(
            c, [](float a, float b) { return a * b; },
            [](std::int32_t a, std::int32_t b) { return wrap(std::int64_t{a} * b); });
    });
    addBinary(r, "real_div", [](OpContext& c) {
        arithmetic(
            c, [](float a, float b) { return a / b; },
            [](std::int32_t a, std::int32_t b) {
                return b == 0 ? 0 : (b == -1 ? wrap(-std::int64_t{a}) : a / b);
            });
    });
    addBinary(r, "floor_div", [](OpContext& c) {
        arithmetic(
            c, [](float a, float b) { return std::floor(a / b); }, floorDivInt);
    });
    addBinary(r, "mod", [](OpContext& c) { arithmetic(c, floatMod, modInt); });
    addBinary(r, "pow", [](OpContext& c) {
        arithmetic(
            c, [](float a, float b) { return std::pow(a, b); }, powInt);
    });
    addBinary(r, "maximum", [](OpContext& c) {
        arithmetic(
            c, [](float a, float b) { return a > b ? a : b; },
            [](std::int32_t a, std::int32_t b) { return a > b ? a : b; });
    });
    addBinary(r, "minimum", [](OpContext& c) {
        arithmetic(
            c, [](float a, float b) { return a < b ? a : b; },
            [](std::int32_t a, std::int32_t b) { return a < b ? a : b; });
    });
    addBinary(
        r, "equal", [](OpContext& c) { comparison(c, [](auto a, auto b) { return a == b; }); },
        kFloatInt | kBool);
    addBinary(
        r, "not_equal", [](OpContext& c) { comparison(c, [](auto a, auto b) { return a != b; }); },
        kFloatInt | kBool);
    addBinary(r, "less", [](OpContext& c) { comparison(c, [](auto a, auto b) { return a < b; }); });
    addBinary(r, "less_equal", [](OpContext& c) { comparison(c, [](auto a, auto b) { return a <= b; }); });
    addBinary(r, "greater", [](OpContext& c) { comparison(c, [](auto a, auto b) { return a > b; }); });
    addBinary(r, "greater_equal", [](OpContext& c) { comparison(c, [](auto a, auto b) { return a >= b; }); });
    addBinary(
        r, "logical_and", [](OpContext& c) { logical(c, [](bool a, bool b) { return a && b; }); }, kBool);
    addBinary(
        r, "logical_or", [](OpContext& c) { logical(c, [](bool a, bool b) { return a || b; }); }, kBool);
    addBinary(
        r, "logical_xor", [](OpContext& c) { logical(c, [](bool a, bool b) { return a != b; }); }, kBool);
    addUnary(r, "logical_not", logicalNot);

    addUnary(r, "abs", [](OpContext& c) {
        unaryNumeric(
            c, [](float v) { return std::fabs(v); },
            [](std::int32_t v) { return v < 0 ? wrap(-std::int64_t{v}) : v; });
    });
    addUnary(r, "sign", [](OpContext& c) {
        unaryNumeric(
            c, [](float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); },
            [](std::int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); });
    });
    addUnary(r, "square", [](OpContext& c) {
        unaryNumeric(
            c, [](float v) { return v * v; }, [](std::int32_t v) { return wrap(std::int64_t{v} * v); });
    });
    addUnary(r, "exp2", [](OpContext& c) {
        unaryNumeric(
            c, [](float v) { return std::exp2(v); }, [](std::int32_t v) { return powInt(2, v); });
    });
    addUnary(r, "sqrt", [](OpContext& c) { unaryFloat(c, [](float v) { return std::sqrt(v); }); });
    addUnary(r, "exp", [](OpContext& c) { unaryFloat(c, [](float v) { return std::exp(v); }); });
    addUnary(r, "erf", [](OpContext& c) { unaryFloat(c, [](float v) { return std::erf(v); }); });
    addUnary(r, "sin", [](OpContext& c) { unaryFloat(c, [](float v) { return std::sin(v); }); });
    addUnary(r, "cos", [](OpContext& c) { unaryFloat(c, [](float v) { return std::cos(v); }); });
    addUnary(r, "tan", [](OpContext& c) { unaryFloat(c, [](float v) { return std::tan(v); }); });
    addUnary(r, "asin", [](OpContext& c) { unaryFloat(c, [](float v) { return std::asin(v); }); });
    addUnary(r, "acos", [](OpContext& c) { unaryFloat(c, [](float v) { return std::acos(v); }); });
    addUnary(r, "atan", [](OpContext& c) { unaryFloat(c, [](float v) { return std::atan(v); }); });
    addUnary(r, "sinh", [](OpContext& c) { unaryFloat(c, [](float v) { return std::sinh(v); }); });
    addUnary(r, "cosh", [](OpContext& c) { unaryFloat(c, [](float v) { return std::cosh(v); }); });
    addUnary(r, "tanh", [](OpContext& c) { unaryFloat(c, [](float v) { return std::tanh(v); }); });
    addUnary(r, "atanh", [](OpContext& c) { unaryFloat(c, [](float v) { return std::atanh(v); }); });
    addUnary(r, "ceil", [](OpContext& c) { unaryFloat(c, [](float v) { return std::ceil(v); }); });
    addUnary(r, "floor", [](OpContext& c) { unaryFloat(c, [](float v) { return std::floor(v); }); });
    addUnary(r, "round",
             [](OpContext& c) { unaryFloat(c, [](float v) { return std::nearbyint(v); }); }); // ties to even
    addUnary(r, "rsqrt",
             [](OpContext& c) {
                 epsilonUnary(c, 1e-12, [](float v, float e) { return 1.0f / std::sqrt(v + e); });
             },
             {{"epsilon", kConst}});
    addUnary(r, "inverse",
             [](OpContext& c) { epsilonUnary(c, 1e-4, [](float v, float e) { return 1.0f / (v + e); }); },
             {{"epsilon", kConst}});
    addUnary(r, "log",
             [](OpContext& c) { epsilonUnary(c, 1e-45, [](float v, float e) { return std::log(v + e); }); },
             {{"epsilon", kConst}});
    addUnary(r, "cast", cast, {{"dtype", kRequired | kConst}});
    addUnary(r, "identity", [](OpContext& c) { c.setOutput(0, c.in("x")); });
}

} // namespace platform::ml
