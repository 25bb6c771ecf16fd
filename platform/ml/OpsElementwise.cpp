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
#include <optional>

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

// Of two NaN operands x86 arithmetic gives the first, but the compiler may swap the operands of
// a sum or a product. A NaN's sign survives rounding to fp16, so for fp16 results the NaN a sum
// or product carries is fixed: a's if a is one, else b's (quieted, as arithmetic would). fp32
// results keep the plain operations, which the compiler turns into vector code.
float withFirstNaN(float a, float b, float result) {
    if (result == result) return result;
    return std::isnan(a) ? a + a : (std::isnan(b) ? b + b : result);
}

float halfSum(float a, float b) {
    return withFirstNaN(a, b, a + b);
}

float halfProduct(float a, float b) {
    return withFirstNaN(a, b, a * b);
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
    const auto one = [&](std::int64_t i) {
        const float a = halfBitsToFloat(x.single ? *x.p : x.p[i]);
        const float b = halfBitsToFloat(y.single ? *y.p : y.p[i]);
        return op == Lanes::add ? halfSum(a, b) : (op == Lanes::sub ? a - b : halfProduct(a, b));
    };
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a =
            x.single ? xs : _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x.p + i)));
        const __m256 b =
            y.single ? ys : _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y.p + i)));
        __m256 v;
        if constexpr (op == Lanes::add)
            v = _mm256_add_ps(a, b);
        else if constexpr (op == Lanes::sub)
            v = _mm256_sub_ps(a, b);
        else
            v = _mm256_mul_ps(a, b);
        _mm256_storeu_ps(z + i, v);
        // Lanes with a NaN take the scalar rule, which fixes which NaN they carry.
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0)
            for (std::int64_t j = i; j < i + 8; ++j) z[j] = one(j);
    }
    for (; i < n; ++i) z[i] = one(i);
}

// Where an operand read as `r` stands from an output element on: the element of the operand
// (`index`) and for how many output elements (`left`) it stays one value or consecutive ones.
// Moved on run by run without dividing again, as runs can be short (a row of a cache).
struct RunCursor {
    Repeat r;
    std::int64_t index = 0, left = 0;

    RunCursor(Repeat repeat, std::int64_t at) : r(repeat) {
        if (r.repeat > 1) {
            index = at / r.repeat % r.period;
            left = r.repeat - at % r.repeat;
        } else {
            index = at % r.period;
            left = r.period - index;
        }
    }
    [[nodiscard]] bool single() const { return r.repeat > 1 || r.period == 1; }
    [[nodiscard]] HalfRun over(const std::uint16_t* base) const { return HalfRun{base + index, single()}; }
    void advance(std::int64_t len) {
        left -= len;
        if (r.repeat <= 1) index += len;
        if (left > 0) return;
        if (r.repeat > 1) {
            index = index + 1 == r.period ? 0 : index + 1;
            left = r.repeat;
        } else {
            index = 0;
            left = r.period;
        }
    }
};

// z[0, n) = x op y for output elements [at, at + n) of fp16 operands read as `rx` and `ry` say,
// in stretches where each operand is one value or consecutive elements.
template <Lanes op>
void halfArithmetic(const Tensor& x, Repeat rx, const Tensor& y, Repeat ry, std::int64_t at, std::int64_t n,
                    float* z) {
    RunCursor cx(rx, at), cy(ry, at);
    for (std::int64_t done = 0; done < n;) {
        const std::int64_t len = std::min({cx.left, cy.left, n - done});
        halfLanes<op>(cx.over(x.as<std::uint16_t>()), cy.over(y.as<std::uint16_t>()), len, z + done);
        cx.advance(len);
        cy.advance(len);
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

template <Lanes op, class FF>
void floatArithmetic(OpContext& ctx, const BinaryInputs& b, FF ff) {
    if (repeatingArithmetic<op>(ctx, b, ff)) return;
    const FloatInput fx(b.x), fy(b.y);
    FloatOutput out(b.x.dtype(), b.out, false);
    float* o = out.data();
    parallelBroadcast(b.out, b.sx, b.sy,
                      [&](std::int64_t i, std::int64_t ia, std::int64_t ib) { o[i] = ff(fx[ia], fy[ib]); });
    ctx.setOutput(0, out.finish());
}

template <Lanes op = Lanes::none, class FF, class FI>
void arithmetic(OpContext& ctx, FF ff, FI fi) {
    auto b = binaryInputs(ctx);
    if (b.x.dtype() == DType::fp16 && op == Lanes::add) {
        floatArithmetic<op>(ctx, b, halfSum);
    } else if (b.x.dtype() == DType::fp16 && op == Lanes::mul) {
        floatArithmetic<op>(ctx, b, halfProduct);
    } else if (isFloat(b.x.dtype())) {
        floatArithmetic<op>(ctx, b, ff);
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
    const float p = halfBitsToFloat(floatToHalfBits(halfProduct(a, b))),
                q = halfBitsToFloat(floatToHalfBits(halfProduct(c, d)));
    return floatToHalfBits(halfSum(p, q));
}

__attribute__((target("avx2,f16c"))) inline __m256 halfLane(HalfRun h, __m256 single, std::int64_t i) {
    return h.single ? single : _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.p + i)));
}

__attribute__((target("avx2,f16c"))) inline __m256 throughHalf(__m256 v) {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// z[0, n) = a·b + c·d over a stretch where each fp16 operand is one value or consecutive, eight
// lanes at a time. The instructions round as floatToHalfBits does but keep a NaN's payload, so
// lanes with a NaN are redone one by one by the scalar rule. Out of line: in the masked lanes it
// is the rare path. Nor is it specialised for a caller: a copy for a constant length draws the
// compiler's warning of an overflowing loop that never runs.
#ifdef __clang__
#define SORABENI_OUT_OF_LINE noinline
#else
#define SORABENI_OUT_OF_LINE noipa
#endif
__attribute__((target("avx2,f16c"), SORABENI_OUT_OF_LINE)) void
halfSumOfProductsLanes(const std::array<HalfRun, 4>& r, std::int64_t n, std::uint16_t* z) {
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
        const __m256 total = _mm256_add_ps(p, q);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(z + i),
                         _mm256_cvtps_ph(total, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        if (_mm256_movemask_ps(_mm256_cmp_ps(total, total, _CMP_UNORD_Q)) != 0)
            for (std::int64_t j = i; j < i + 8; ++j)
                z[j] = halfSumOfProducts(at(0, j), at(1, j), at(2, j), at(3, j));
    }
    for (; i < n; ++i) z[i] = halfSumOfProducts(at(0, i), at(1, i), at(2, i), at(3, i));
}
#undef SORABENI_OUT_OF_LINE

// A factor of a product that needs no arithmetic, as two masks on the other operand's bits: ±1
// keeps them (keep = 0xFFFF), ±0 keeps only the sign (keep = 0x8000), and a negative factor flips
// the sign (flip = 0x8000). keep = 0 marks a factor that needs arithmetic. Exact for finite
// operands only: x·0 is NaN for an infinite x.
struct FactorMask {
    std::uint16_t keep = 0, flip = 0;
};

FactorMask factorMask(std::uint16_t bits) {
    const auto flip = static_cast<std::uint16_t>(bits & 0x8000u);
    switch (bits & 0x7FFFu) {
    case 0x3C00u:
        return {0xFFFF, flip};
    case 0x0000u:
        return {0x8000, flip};
    default:
        return {};
    }
}

// The fp16 operands of a sum of products where each product has a small factor, with that
// factor's elements as masks (see FactorMask), read in the factor's own pattern.
struct MaskedProducts {
    std::array<std::size_t, 2> value{}, factor{}; // operand numbers
    std::array<std::vector<std::uint16_t>, 2> keep, flip;
};

__attribute__((target("avx2"))) inline __m256i halfBitsAt(const std::uint16_t* p, std::int64_t i) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
}

std::array<HalfRun, 4> advanced(std::array<HalfRun, 4> r, std::int64_t by) {
    for (auto& h : r)
        if (!h.single) h.p += by;
    return r;
}

// Sixteen lanes of x·(x's factor) + y·(y's factor) into z from the bits alone, where every lane's
// factors need no arithmetic (kx, ky, fx, fy their keep and flip masks, see FactorMask) with at
// least one of them zero and no operand is infinite or NaN: one product is then a signed zero
// and the sum the other product, or for two zeros −0 only when both are. False, with nothing
// stored, where a lane is not so.
__attribute__((target("avx2"), always_inline)) inline bool
maskedBlock(__m256i x, __m256i y, __m256i kx, __m256i ky, __m256i fx, __m256i fy, std::uint16_t* z) {
    const __m256i sign = _mm256_set1_epi16(static_cast<short>(0x8000)), magnitude = _mm256_set1_epi16(0x7FFF),
                  exponent = _mm256_set1_epi16(0x7C00), ones = _mm256_set1_epi16(-1);
    const __m256i masked = _mm256_cmpeq_epi16(_mm256_and_si256(kx, ky), sign);
    const __m256i special = _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_and_si256(x, exponent), exponent),
                                            _mm256_cmpeq_epi16(_mm256_and_si256(y, exponent), exponent));
    if (_mm256_movemask_epi8(_mm256_andnot_si256(special, masked)) != -1) return false;
    const __m256i p = _mm256_xor_si256(_mm256_and_si256(x, kx), fx);
    const __m256i q = _mm256_xor_si256(_mm256_and_si256(y, ky), fy);
    const __m256i pZero = _mm256_cmpeq_epi16(_mm256_and_si256(p, magnitude), _mm256_setzero_si256());
    const __m256i qZero = _mm256_cmpeq_epi16(_mm256_and_si256(q, magnitude), _mm256_setzero_si256());
    // p unless p is a zero; of two zeros, the bits both share.
    const __m256i sum =
        _mm256_and_si256(_mm256_blendv_epi8(p, q, pZero),
                         _mm256_or_si256(p, _mm256_xor_si256(_mm256_and_si256(pZero, qZero), ones)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), sum);
    return true;
}

// z[0, n) as halfSumOfProductsLanes gives it, sixteen lanes of bits at a time where every lane
// has finite operands and factors that need no arithmetic with at least one of them zero: then
// one product is a signed zero, and the sum is the other product, or for two zeros, −0 only when
// both are. Other blocks of sixteen take the arithmetic.
__attribute__((target("avx2,f16c"))) void halfMaskedSumLanes(const std::array<HalfRun, 4>& r,
                                                             const MaskedProducts& m,
                                                             const std::array<HalfRun, 2>& keep,
                                                             const std::array<HalfRun, 2>& flip,
                                                             std::int64_t n, std::uint16_t* z) {
    // The operands as sixteen halves at i & step: a single value is read from sixteen copies of
    // it (step 0), so that the loop has no branch per operand.
    const std::array<HalfRun, 6> from{r[m.value[0]], r[m.value[1]], keep[0], keep[1], flip[0], flip[1]};
    alignas(32) std::uint16_t copies[6][16];
    std::array<const std::uint16_t*, 6> src{};
    std::array<std::int64_t, 6> step{};
    for (std::size_t k = 0; k < 6; ++k) {
        src[k] = from[k].p;
        step[k] = -1;
        if (from[k].single) {
            std::fill_n(copies[k], 16, *from[k].p);
            src[k] = copies[k];
            step[k] = 0;
        }
    }
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        if (!maskedBlock(halfBitsAt(src[0], i & step[0]), halfBitsAt(src[1], i & step[1]),
                         halfBitsAt(src[2], i & step[2]), halfBitsAt(src[3], i & step[3]),
                         halfBitsAt(src[4], i & step[4]), halfBitsAt(src[5], i & step[5]), z + i))
            halfSumOfProductsLanes(advanced(r, i), 16, z + i);
    if (i < n) halfSumOfProductsLanes(advanced(r, i), n - i, z + i);
}

// What the row-wise cache update needs of its two factors, made once for each pair of them and
// kept: a decoder step brings the same masks to every layer's keys and values, and working them
// out costs more than a thread's share of the rows.
struct RowMasks {
    std::vector<std::uint16_t> xFactor, yFactor; // the factors' bits they were made from
    bool taken = false;                          // both factors serve as masks
    MaskedProducts masks;
    // Per block of sixteen: 1 where every factor of x is +1 and every factor of y +0. The
    // blocks where it is 0, in order.
    std::vector<std::uint8_t> passes;
    std::vector<std::int64_t> patched;
};

// The lanes of one block of sixteen at i of a cache update row, as halfMaskedSumLanes gives
// them; `masks` are the factors' keep and flip masks (x's keep, y's keep, x's flip, y's flip).
__attribute__((target("avx2,f16c"), always_inline)) inline void
maskedRowBlock(const std::array<HalfRun, 4>& runs, const std::array<const std::uint16_t*, 4>& masks,
               __m256i xv, __m256i yv, std::int64_t i, std::uint16_t* z) {
    if (!maskedBlock(xv, yv, halfBitsAt(masks[0], i), halfBitsAt(masks[1], i), halfBitsAt(masks[2], i),
                     halfBitsAt(masks[3], i), z + i))
        halfSumOfProductsLanes(advanced(runs, i), 16, z + i);
}

constexpr std::int64_t kPrefetchBytes = 8192;

// The decoders' cache update a row at a time: x a whole operand of rows of `n`, each factor one
// row of n read along every row, y one value per row (the column put). Where every factor of x
// is +1 and every factor of y +0, a finite y leaves the row's x the sum unchanged but for −0
// (which +0 turns into +0) and NaNs (which the arithmetic makes quiet). So a row with a finite y
// is copied whole as it lies while the largest magnitude and the least signed value are kept;
// with no NaN and no −0 in it, only the blocks that do not pass are then worked out again, by
// the masked lanes or else the arithmetic. Other rows go block by block.
__attribute__((target("avx2,f16c"))) void halfMaskedRows(const std::uint16_t* x, const std::uint16_t* xFactor,
                                                         const std::uint16_t* y, const std::uint16_t* yFactor,
                                                         const RowMasks& rm, std::int64_t rows,
                                                         std::int64_t n, std::uint16_t* z) {
    // Locals: the stores could otherwise change them, for all the compiler knows.
    const std::array<const std::uint16_t*, 4> masks{rm.masks.keep[0].data(), rm.masks.keep[1].data(),
                                                    rm.masks.flip[0].data(), rm.masks.flip[1].data()};
    const std::int64_t *patched = rm.patched.data(), *patchedEnd = patched + rm.patched.size();
    const std::uint8_t* passes = rm.passes.data();
    const __m256i negativeZero = _mm256_set1_epi16(static_cast<short>(0x8000)),
                  magnitude = _mm256_set1_epi16(0x7FFF), infinity = _mm256_set1_epi16(0x7C00);
    const std::int64_t whole = n / 16 * 16;
    // The rows a few kilobytes on are asked for from memory while this one is copied, up to the
    // last row of the call: the processor's own prefetching is slow to ramp up on a stream this short.
    const std::int64_t ahead = std::max<std::int64_t>(1, kPrefetchBytes / (2 * n));
    for (std::int64_t r = 0; r < rows; ++r, x += n, z += n) {
        const std::uint16_t* later = r + ahead < rows ? x + ahead * n : x;
        const std::array<HalfRun, 4> runs{HalfRun{x, false}, HalfRun{xFactor, false}, HalfRun{y + r, true},
                                          HalfRun{yFactor, false}};
        const bool finite = (y[r] & 0x7C00u) != 0x7C00u;
        const __m256i yv = _mm256_set1_epi16(static_cast<short>(y[r]));
        if (finite) {
            __m256i largest = _mm256_setzero_si256(), least = _mm256_setzero_si256();
            std::int64_t i = 0;
            for (; i + 32 <= whole; i += 32) {
                _mm_prefetch(reinterpret_cast<const char*>(later + i), _MM_HINT_T0);
                const __m256i a = halfBitsAt(x, i), b = halfBitsAt(x, i + 16);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), a);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i + 16), b);
                largest = _mm256_max_epu16(largest, _mm256_max_epu16(_mm256_and_si256(a, magnitude),
                                                                     _mm256_and_si256(b, magnitude)));
                least = _mm256_min_epi16(least, _mm256_min_epi16(a, b));
            }
            if (i < whole) {
                const __m256i a = halfBitsAt(x, i);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), a);
                largest = _mm256_max_epu16(largest, _mm256_and_si256(a, magnitude));
                least = _mm256_min_epi16(least, a);
            }
            const __m256i odd = _mm256_or_si256(_mm256_cmpgt_epi16(largest, infinity),
                                                _mm256_cmpeq_epi16(least, negativeZero));
            if (_mm256_testz_si256(odd, odd)) {
                for (const std::int64_t* b = patched; b != patchedEnd; ++b)
                    maskedRowBlock(runs, masks, halfBitsAt(x, 16 * *b), yv, 16 * *b, z);
                if (whole < n) halfSumOfProductsLanes(advanced(runs, whole), n - whole, z + whole);
                continue;
            }
        }
        for (std::int64_t i = 0; i < whole; i += 16) {
            const __m256i xv = halfBitsAt(x, i);
            if (finite && passes[i / 16]) {
                const __m256i odd =
                    _mm256_or_si256(_mm256_cmpeq_epi16(xv, negativeZero),
                                    _mm256_cmpgt_epi16(_mm256_and_si256(xv, magnitude), infinity));
                if (_mm256_testz_si256(odd, odd)) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), xv);
                    continue;
                }
            }
            maskedRowBlock(runs, masks, xv, yv, i, z);
        }
        if (whole < n) halfSumOfProductsLanes(advanced(runs, whole), n - whole, z + whole);
    }
}

// Output elements [begin, end) of an fp16 sum of products, run by run, into z from its start.
__attribute__((target("avx2,f16c"))) void
halfSumOfProductsRange(const std::array<const Tensor*, 4>& in, const std::array<Repeat, 4>& repeat,
                       const MaskedProducts* masks, std::int64_t begin, std::int64_t end, std::uint16_t* z) {
    std::array<RunCursor, 4> at{RunCursor(repeat[0], begin), RunCursor(repeat[1], begin),
                                RunCursor(repeat[2], begin), RunCursor(repeat[3], begin)};
    for (std::int64_t i = begin; i < end;) {
        std::int64_t len = end - i;
        std::array<HalfRun, 4> runs;
        for (std::size_t k = 0; k < 4; ++k) {
            len = std::min(len, at[k].left);
            runs[k] = at[k].over(in[k]->as<std::uint16_t>());
        }
        if (masks) {
            const RunCursor &fx = at[masks->factor[0]], &fy = at[masks->factor[1]];
            halfMaskedSumLanes(runs, *masks, {fx.over(masks->keep[0].data()), fy.over(masks->keep[1].data())},
                               {fx.over(masks->flip[0].data()), fy.over(masks->flip[1].data())}, len,
                               z + (i - begin));
        } else {
            halfSumOfProductsLanes(runs, len, z + (i - begin));
        }
        for (auto& c : at) c.advance(len);
        i += len;
    }
}

// Masks for fp16 products where one operand of each has at most this many elements, mostly ±1
// and ±0, as the decoders' cache updates have (keep, and put a column at one position); none
// where masks would not serve.
constexpr std::int64_t kMaskedFactorLimit = 4096;

// keep and flip (see FactorMask) for each element of an fp16 factor; whether it serves as masks:
// at most kMaskedFactorLimit elements, at most half of them needing arithmetic.
bool factorMasks(const Tensor& t, std::vector<std::uint16_t>& keep, std::vector<std::uint16_t>& flip) {
    if (t.count() > kMaskedFactorLimit) return false;
    const auto* bits = t.as<std::uint16_t>();
    keep.resize(static_cast<std::size_t>(t.count()));
    flip.resize(keep.size());
    std::int64_t needsArithmetic = 0;
    for (std::size_t i = 0; i < keep.size(); ++i) {
        const FactorMask mask = factorMask(bits[i]);
        keep[i] = mask.keep;
        flip[i] = mask.flip;
        needsArithmetic += mask.keep == 0 ? 1 : 0;
    }
    return needsArithmetic * 2 <= t.count();
}

std::optional<MaskedProducts> maskedProducts(const std::array<const Tensor*, 4>& in) {
    MaskedProducts m;
    // Whether operand `f` of product k serves as its factor; its masks are then m's.
    const auto factor = [&](std::size_t k, std::size_t f) {
        if (!factorMasks(*in[f], m.keep[k], m.flip[k])) return false;
        m.factor[k] = f;
        m.value[k] = 4 * k + 1 - f;
        return true;
    };
    for (std::size_t k = 0; k < 2; ++k)
        if (!factor(k, 2 * k + 1) && !factor(k, 2 * k)) return std::nullopt;
    return m;
}

// The row masks for fp16 factors x_factor and y_factor of `period` elements each (at most
// kMaskedFactorLimit, so that what is kept stays small), from this thread's last ones where the
// factors are the same. The last two are kept, and a reference stays valid until two calls with
// other factors: an attention that updates its keys and values holds both at once.
const RowMasks& rowMasks(const Tensor& xFactor, const Tensor& yFactor, std::int64_t period) {
    thread_local std::array<RowMasks, 2> kept;
    thread_local std::size_t newest = 0;
    const auto size = static_cast<std::size_t>(period);
    const auto* xBits = xFactor.as<std::uint16_t>();
    const auto* yBits = yFactor.as<std::uint16_t>();
    for (const std::size_t k : {newest, 1 - newest}) {
        const RowMasks& m = kept[k];
        if (m.xFactor.size() == size && std::equal(m.xFactor.begin(), m.xFactor.end(), xBits) &&
            std::equal(m.yFactor.begin(), m.yFactor.end(), yBits)) {
            newest = k;
            return m;
        }
    }
    newest = 1 - newest;
    RowMasks& last = kept[newest];
    // Matches nothing until its masks are made: a failure on the way leaves no stale entry.
    last.xFactor.clear();
    MaskedProducts& m = last.masks;
    last.taken = factorMasks(xFactor, m.keep[0], m.flip[0]) && factorMasks(yFactor, m.keep[1], m.flip[1]);
    m.value = {0, 2};
    m.factor = {1, 3};
    last.passes.assign(static_cast<std::size_t>(period / 16), 0);
    last.patched.clear();
    if (last.taken) {
        for (std::size_t b = 0; b < last.passes.size(); ++b) {
            bool all = true;
            for (std::size_t j = 16 * b; j < 16 * b + 16; ++j)
                all = all && m.keep[0][j] == 0xFFFF && m.flip[0][j] == 0 && m.keep[1][j] == 0x8000 &&
                      m.flip[1][j] == 0;
            last.passes[b] = all ? 1 : 0;
            if (!all) last.patched.push_back(static_cast<std::int64_t>(b));
        }
    }
    last.yFactor.assign(yBits, yBits + period);
    last.xFactor.assign(xBits, xBits + period);
    return last;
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

struct ProductSum::State {
    std::array<const Tensor*, 4> in{};
    std::array<Repeat, 4> repeat;
    DType type = DType::fp32;
    Shape out;
    std::int64_t n = 0;
    // fp16 operands that come in long stretches go straight into the lanes.
    bool direct = false;
    // A cache update as decoders make it: x whole, each factor a row of `period`, y one value
    // per row; its masks, when they serve.
    const RowMasks* rows = nullptr;
    std::int64_t period = 0;
    std::optional<MaskedProducts> masks;
};

ProductSum::ProductSum(const OpContext& ctx, std::string_view prefix) : state_(std::make_unique<State>()) {
    State& s = *state_;
    const auto operand = [&](const char* name) { return &ctx.in(std::string(prefix) + name); };
    s.in = {operand("x"), operand("x_factor"), operand("y"), operand("y_factor")};
    const auto& in = s.in;
    s.type = in[0]->dtype();
    if (s.type != DType::fp16 && s.type != DType::fp32) ctx.fail("x must be fp16 or fp32");
    for (const Tensor* t : in)
        if (t->dtype() != s.type)
            ctx.fail("operands of types " + std::string(dtypeName(s.type)) + " and " +
                     std::string(dtypeName(t->dtype())) + " are mixed");
    s.out = broadcastShapes(ctx, broadcastShapes(ctx, in[0]->shape(), in[1]->shape()),
                            broadcastShapes(ctx, in[2]->shape(), in[3]->shape()));
    // Every operand broadcasts to `out`, so what sumOfProductsTakes checks besides is each
    // operand's repeat, worked out once here: a decoder step runs this two dozen times.
    auto& repeat = s.repeat;
    for (std::size_t k = 0; k < 4; ++k) repeat[k] = repeatOf(s.out, broadcastStrides(in[k]->shape(), s.out));
    s.n = elementCount(s.out);
    if (s.n <= 0 || std::any_of(repeat.begin(), repeat.end(), [](const Repeat& r) { return r.period == 0; }))
        ctx.fail("operands that do not repeat along the result are not taken");
    s.direct =
        s.type == DType::fp16 && hasHalfInstructions() && std::all_of(repeat.begin(), repeat.end(), longRuns);
    const std::int64_t period = repeat[1].period;
    if (s.direct && period >= 16 && period <= kMaskedFactorLimit && repeat[1].repeat == 1 &&
        in[1]->count() == period && repeat[3].period == period && repeat[3].repeat == 1 &&
        in[3]->count() == period && repeat[0].period == s.n && repeat[0].repeat == 1 &&
        repeat[2].repeat == period && repeat[2].period * period == s.n) {
        const RowMasks& rm = rowMasks(*in[1], *in[3], period);
        if (rm.taken) {
            s.rows = &rm;
            s.period = period;
            return;
        }
    }
    if (s.direct) s.masks = maskedProducts(in);
}

ProductSum::~ProductSum() = default;

DType ProductSum::type() const noexcept {
    return state_->type;
}

const Shape& ProductSum::shape() const noexcept {
    return state_->out;
}

bool ProductSum::rowWise(std::int64_t begin, std::int64_t end) const noexcept {
    const State& s = *state_;
    return s.rows && begin % s.period == 0 && end % s.period == 0;
}

void ProductSum::fill(std::int64_t begin, std::int64_t end, void* to) const {
    constexpr std::int64_t kPiece = 1024;
    const State& s = *state_;
    const auto& in = s.in;
    if (rowWise(begin, end)) {
        const auto bits = [&](std::size_t k) { return in[k]->as<std::uint16_t>(); };
        const std::int64_t row = begin / s.period;
        halfMaskedRows(bits(0) + begin, bits(1), bits(2) + row, bits(3), *s.rows, end / s.period - row,
                       s.period, static_cast<std::uint16_t*>(to));
        return;
    }
    if (s.direct) {
        halfSumOfProductsRange(in, s.repeat, s.masks ? &*s.masks : nullptr, begin, end,
                               static_cast<std::uint16_t*>(to));
        return;
    }
    float x[kPiece], xf[kPiece], y[kPiece], yf[kPiece];
    for (std::int64_t at = begin; at < end; at += kPiece) {
        const std::int64_t len = std::min(kPiece, end - at);
        readRepeating(*in[0], s.repeat[0], at, len, x);
        readRepeating(*in[1], s.repeat[1], at, len, xf);
        readRepeating(*in[2], s.repeat[2], at, len, y);
        readRepeating(*in[3], s.repeat[3], at, len, yf);
        const auto count = static_cast<std::size_t>(len);
        if (s.type == DType::fp32) {
            float* z = static_cast<float*>(to) + (at - begin);
            for (std::int64_t i = 0; i < len; ++i) z[i] = x[i] * xf[i] + y[i] * yf[i];
        } else {
            for (std::int64_t i = 0; i < len; ++i) {
                x[i] = halfProduct(x[i], xf[i]);
                y[i] = halfProduct(y[i], yf[i]);
            }
            // The products are rounded as the separate operations would store them.
            roundThroughHalf(x, len);
            roundThroughHalf(y, len);
            for (std::int64_t i = 0; i < len; ++i) x[i] = halfSum(x[i], y[i]);
            floatToHalf(std::span<const float>(x, count),
                        std::span(static_cast<std::uint16_t*>(to) + (at - begin), count));
        }
    }
}

Tensor ProductSum::whole() const {
    const State& s = *state_;
    Tensor result = recycledTensor(s.type, s.out, false);
    std::byte* z = result.mutableBytes();
    const std::int64_t size = storageSize(s.type);
    // Each element is computed alike wherever the pieces fall, so results do not depend on the
    // thread count.
    if (s.rows) {
        parallelFor(s.n / s.period, std::max<std::int64_t>(1, kElementGrain / s.period),
                    [&](std::int64_t begin, std::int64_t end) {
                        fill(begin * s.period, end * s.period, z + begin * s.period * size);
                    });
    } else {
        parallelFor(s.n, s.n < kParallelFrom ? s.n : kElementGrain,
                    [&](std::int64_t begin, std::int64_t end) { fill(begin, end, z + begin * size); });
    }
    return result;
}

void sumOfProducts(OpContext& ctx) {
    const ProductSum sum(ctx, "");
    ctx.setOutput(0, sum.whole());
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
