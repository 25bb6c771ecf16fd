#include "platform/ml/VectorMath.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/ml/ProductKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>

namespace platform::ml {

bool hasHalfInstructions() noexcept {
    static const bool yes = vectorFeatures().avx2;
    return yes;
}

namespace {

// f(std::integral_constant<int, n>()) for n from 0 to 8: the last columns of a column dot keep
// their sums in registers only with their count of blocks a constant.
template <class F>
void withBlockCount(std::int64_t n, F f) {
    switch (n) {
    case 0:
        return f(std::integral_constant<int, 0>());
    case 1:
        return f(std::integral_constant<int, 1>());
    case 2:
        return f(std::integral_constant<int, 2>());
    case 3:
        return f(std::integral_constant<int, 3>());
    case 4:
        return f(std::integral_constant<int, 4>());
    case 5:
        return f(std::integral_constant<int, 5>());
    case 6:
        return f(std::integral_constant<int, 6>());
    case 7:
        return f(std::integral_constant<int, 7>());
    default:
        return f(std::integral_constant<int, 8>());
    }
}

#define VECTOR_CODE __attribute__((target("avx2,fma,f16c")))

VECTOR_CODE float horizontalMax(__m256 v) noexcept {
    const __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_max_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_max_ss(t, _mm_shuffle_ps(t, t, 1)));
}

VECTOR_CODE float horizontalAdd(__m256 v) noexcept {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// The last n < 8 elements of a row as a full vector, the missing lanes set to `fill`.
VECTOR_CODE __m256 loadTail(const float* from, std::int64_t n, float fill) noexcept {
    alignas(32) float lanes[8];
    for (int i = 0; i < 8; ++i) lanes[i] = i < n ? from[i] : fill;
    return _mm256_load_ps(lanes);
}

VECTOR_CODE void storeTail(float* to, std::int64_t n, __m256 v) noexcept {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    std::copy_n(lanes, n, to);
}

// Constants of exp and erfc, shared by the eight- and sixteen-lane forms, which must give the
// same bits.
constexpr float kExpClamp = 88.3762626647949f;
constexpr float kLog2E = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f, kLn2Low = -2.12194440e-4f;
constexpr float kExpPolynomial[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                    4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
constexpr float kErfcPolynomial[] = {0.17087277f,  -0.82215223f, 1.48851587f, -1.13520398f, 0.27886807f,
                                     -0.18628806f, 0.09678418f,  0.37409196f, 1.00002368f,  -1.26551223f};
constexpr float kSqrtHalf = 0.70710678118654752f;

// exp(x) by range reduction to r in [-ln2/2, ln2/2] and a degree-5 polynomial, exact powers of
// two rebuilt from the exponent bits. Arguments are clamped above at 88.37 (softmax never passes
// more than 0); below -88.37 the result is 0. NaN stays NaN: the clamps keep their second operand.
VECTOR_CODE __m256 expVector(__m256 x) noexcept {
    x = _mm256_min_ps(_mm256_set1_ps(kExpClamp), x);
    x = _mm256_max_ps(_mm256_set1_ps(-kExpClamp), x);
    const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(kLog2E), _mm256_set1_ps(0.5f)));
    // r = x - n·ln2 in two steps: the high part of ln2 has few bits, so n·high is exact.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2High), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Low), r);
    __m256 p = _mm256_set1_ps(kExpPolynomial[0]);
    for (std::size_t i = 1; i < std::size(kExpPolynomial); ++i)
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpPolynomial[i]));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^n from the exponent field; n = -127 (the lowest clamp) gives the bits of 0.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
    const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
    return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

VECTOR_CODE float rowMaxVector(const float* row, std::int64_t n) noexcept {
    const float negInf = -std::numeric_limits<float>::infinity();
    __m256 m = _mm256_set1_ps(negInf);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(row + i));
    if (i < n) m = _mm256_max_ps(m, loadTail(row + i, n - i, negInf));
    return horizontalMax(m);
}

// The last steps of expShiftedVector from element i, with the partial sums so far.
VECTOR_CODE float expShiftedFrom(float* row, std::int64_t i, std::int64_t n, float shift, __m256 sum0,
                                 __m256 sum1) noexcept {
    const __m256 s = _mm256_set1_ps(shift);
    for (; i + 8 <= n; i += 8) {
        const __m256 e = expVector(_mm256_sub_ps(_mm256_loadu_ps(row + i), s));
        _mm256_storeu_ps(row + i, e);
        sum0 = _mm256_add_ps(sum0, e);
    }
    if (i < n) {
        // Missing lanes read -inf, whose exponential adds nothing.
        const __m256 e =
            expVector(_mm256_sub_ps(loadTail(row + i, n - i, -std::numeric_limits<float>::infinity()), s));
        storeTail(row + i, n - i, e);
        sum1 = _mm256_add_ps(sum1, e);
    }
    return horizontalAdd(_mm256_add_ps(sum0, sum1));
}

VECTOR_CODE float expShiftedVector(float* row, std::int64_t n, float shift) noexcept {
    const __m256 s = _mm256_set1_ps(shift);
    __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 e0 = expVector(_mm256_sub_ps(_mm256_loadu_ps(row + i), s));
        const __m256 e1 = expVector(_mm256_sub_ps(_mm256_loadu_ps(row + i + 8), s));
        _mm256_storeu_ps(row + i, e0);
        _mm256_storeu_ps(row + i + 8, e1);
        sum0 = _mm256_add_ps(sum0, e0);
        sum1 = _mm256_add_ps(sum1, e1);
    }
    return expShiftedFrom(row, i, n, shift, sum0, sum1);
}

VECTOR_CODE float rowSumVector(const float* row, std::int64_t n) noexcept {
    __m256 sum = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) sum = _mm256_add_ps(sum, _mm256_loadu_ps(row + i));
    if (i < n) sum = _mm256_add_ps(sum, loadTail(row + i, n - i, 0.0f));
    return horizontalAdd(sum);
}

VECTOR_CODE float rowSquaredDeviationsVector(const float* row, std::int64_t n, float mean) noexcept {
    const __m256 m = _mm256_set1_ps(mean);
    __m256 sum = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(row + i), m);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(d, d));
    }
    if (i < n) {
        const __m256 d = _mm256_sub_ps(loadTail(row + i, n - i, mean), m); // missing lanes add 0
        sum = _mm256_add_ps(sum, _mm256_mul_ps(d, d));
    }
    return horizontalAdd(sum);
}

VECTOR_CODE void scaleRowVector(float* row, std::int64_t n, float factor) noexcept {
    const __m256 f = _mm256_set1_ps(factor);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), f));
    for (; i < n; ++i) row[i] *= factor;
}

VECTOR_CODE __m256 throughHalf(__m256 v) noexcept {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// The row from element i on rounded to fp16 in place; returns its largest element, and that of
// the maxima `m` of the elements before.
VECTOR_CODE float roundRowMaxFrom(float* row, std::int64_t i, std::int64_t n, __m256 m) noexcept {
    const float negInf = -std::numeric_limits<float>::infinity();
    for (; i + 8 <= n; i += 8) {
        const __m256 v = throughHalf(_mm256_loadu_ps(row + i));
        _mm256_storeu_ps(row + i, v);
        m = _mm256_max_ps(m, v);
    }
    if (i < n) {
        const __m256 v = throughHalf(loadTail(row + i, n - i, negInf));
        storeTail(row + i, n - i, v);
        m = _mm256_max_ps(m, v);
    }
    return horizontalMax(m);
}

VECTOR_CODE float roundRowMaxVector(float* row, std::int64_t n) noexcept {
    return roundRowMaxFrom(row, 0, n, _mm256_set1_ps(-std::numeric_limits<float>::infinity()));
}

VECTOR_CODE void scaleRoundRowVector(float* row, std::int64_t n, float factor) noexcept {
    const __m256 f = _mm256_set1_ps(factor);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(row + i, throughHalf(_mm256_mul_ps(_mm256_loadu_ps(row + i), f)));
    if (i < n) storeTail(row + i, n - i, throughHalf(_mm256_mul_ps(loadTail(row + i, n - i, 0.0f), f)));
}

// 1 + erf(x / √2) for eight x: erfc(|z|) = t·exp(-z² + P(t)), t = 1 / (1 + z/2), a formula
// whose own relative error stays near 1e-7 over the whole line; 1 + erf(z) is erfc(-z) below 0
// and 2 - erfc(z) above, so neither side loses digits to cancellation.
VECTOR_CODE __m256 onePlusErfScaled(__m256 x) noexcept {
    const __m256 z = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_mul_ps(x, _mm256_set1_ps(kSqrtHalf)));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(z, _mm256_set1_ps(0.5f), one));
    __m256 p = _mm256_set1_ps(kErfcPolynomial[0]);
    for (std::size_t i = 1; i < std::size(kErfcPolynomial); ++i)
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(kErfcPolynomial[i]));
    const __m256 erfc = _mm256_mul_ps(t, expVector(_mm256_fnmadd_ps(z, z, p)));
    const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(2.0f), erfc), erfc, negative);
}

VECTOR_CODE __m256 geluVector(__m256 x) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), onePlusErfScaled(x));
}

VECTOR_CODE void geluExactVector(float* row, std::int64_t n) noexcept {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(row + i, geluVector(_mm256_loadu_ps(row + i)));
    if (i < n) storeTail(row + i, n - i, geluVector(loadTail(row + i, n - i, 0.0f)));
}

VECTOR_CODE __m256 loadHalves(const std::uint16_t* p) noexcept {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The last k % 8 terms of a row dot, one at a time after the vector part's sum.
float rowDotTail(float sum, const float* x, const std::uint16_t* row, std::int64_t i,
                 std::int64_t k) noexcept {
    for (; i < k; ++i) sum += x[i] * halfBitsToFloat(row[i]);
    return sum;
}

// rowDotTail with the conversion instruction rather than a call, as in the vector steps.
VECTOR_CODE float rowDotTailVector(float sum, const float* x, const std::uint16_t* row, std::int64_t i,
                                   std::int64_t k) noexcept {
    for (; i < k; ++i) sum += x[i] * _cvtsh_ss(row[i]);
    return sum;
}

// horizontalAdd of four vectors at once, in its order of adds: [Σ v0, Σ v1, Σ v2, Σ v3].
VECTOR_CODE __m128 horizontalAdd4(__m256 v0, __m256 v1, __m256 v2, __m256 v3) noexcept {
    // Each vector's two halves added: [u0 | u1] and [u2 | u3].
    const __m256 a =
        _mm256_add_ps(_mm256_permute2f128_ps(v0, v1, 0x20), _mm256_permute2f128_ps(v0, v1, 0x31));
    const __m256 b =
        _mm256_add_ps(_mm256_permute2f128_ps(v2, v3, 0x20), _mm256_permute2f128_ps(v2, v3, 0x31));
    // (u[0] + u[2], u[1] + u[3]) of each: [u0 u0 u2 u2 | u1 u1 u3 u3].
    const __m256 c = _mm256_add_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
    // And those two added: [Σ0 Σ2 Σ0 Σ2 | Σ1 Σ3 Σ1 Σ3].
    const __m256 d = _mm256_add_ps(_mm256_shuffle_ps(c, c, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm256_shuffle_ps(c, c, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_unpacklo_ps(_mm256_castps256_ps128(d), _mm256_extractf128_ps(d, 1));
}

// A row dot's eight-lane steps after the 32-element ones, all into the first partial sum, then
// the four partial sums folded and the tail added.
VECTOR_CODE float finishRowDot(const float* x, const std::uint16_t* row, std::int64_t i, std::int64_t k,
                               __m256 acc0, __m256 acc1, __m256 acc2, __m256 acc3) noexcept {
    for (; i + 8 <= k; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), loadHalves(row + i), acc0);
    return rowDotTailVector(
        horizontalAdd(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3))), x, row, i, k);
}

// Two rows at a time: one row's four partial sums leave the adds' latency, not the loads, setting
// the pace.
VECTOR_CODE void halfRowDotsVector(const float* x, const std::uint16_t* w, std::int64_t ldw,
                                   std::int64_t rows, std::int64_t k, float* y) noexcept {
    std::int64_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        const std::uint16_t* a = w + r * ldw;
        const std::uint16_t* b = a + ldw;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        std::int64_t i = 0;
        for (; i + 32 <= k; i += 32) {
            const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8),
                         x2 = _mm256_loadu_ps(x + i + 16), x3 = _mm256_loadu_ps(x + i + 24);
            // A kilobyte ahead, as the sixteen-lane form fetches its rows.
            _mm_prefetch(reinterpret_cast<const char*>(a + i) + 1024, _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(b + i) + 1024, _MM_HINT_T0);
            a0 = _mm256_fmadd_ps(x0, loadHalves(a + i), a0);
            b0 = _mm256_fmadd_ps(x0, loadHalves(b + i), b0);
            a1 = _mm256_fmadd_ps(x1, loadHalves(a + i + 8), a1);
            b1 = _mm256_fmadd_ps(x1, loadHalves(b + i + 8), b1);
            a2 = _mm256_fmadd_ps(x2, loadHalves(a + i + 16), a2);
            b2 = _mm256_fmadd_ps(x2, loadHalves(b + i + 16), b2);
            a3 = _mm256_fmadd_ps(x3, loadHalves(a + i + 24), a3);
            b3 = _mm256_fmadd_ps(x3, loadHalves(b + i + 24), b3);
        }
        y[r] = finishRowDot(x, a, i, k, a0, a1, a2, a3);
        y[r + 1] = finishRowDot(x, b, i, k, b0, b1, b2, b3);
    }
    for (; r < rows; ++r) {
        const std::uint16_t* a = w + r * ldw;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        std::int64_t i = 0;
        for (; i + 32 <= k; i += 32) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), loadHalves(a + i), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), loadHalves(a + i + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), loadHalves(a + i + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), loadHalves(a + i + 24), a3);
        }
        y[r] = finishRowDot(x, a, i, k, a0, a1, a2, a3);
    }
}

// How far ahead of its reads a weight stream asks for its memory: the processor's own
// prefetching alone leaves a single stream well below the memory's bandwidth. The weights are
// asked for as read once: a step's hundreds of megabytes would otherwise push out of the last
// cache level what the step reads again (the key-value caches, the encoder output).
constexpr std::int64_t kStreamAhead = 4096;

// One row at a time, for weights read once from memory: a thread's reads stay one stream.
VECTOR_CODE void halfRowDotsStreamVector(const float* x, const std::uint16_t* w, std::int64_t ldw,
                                         std::int64_t rows, std::int64_t k, float* y) noexcept {
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint16_t* row = w + r * ldw;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        std::int64_t i = 0;
        for (; i + 32 <= k; i += 32) {
            _mm_prefetch(reinterpret_cast<const char*>(row + i) + kStreamAhead, _MM_HINT_NTA);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), loadHalves(row + i), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), loadHalves(row + i + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), loadHalves(row + i + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), loadHalves(row + i + 24), a3);
        }
        y[r] = finishRowDot(x, row, i, k, a0, a1, a2, a3);
    }
}

// v with element t (below 7) replaced; the instruction wants the index as a constant.
VECTOR_CODE __m128i insertHalf(__m128i v, std::uint16_t h, int t) noexcept {
    switch (t) {
    case 0:
        return _mm_insert_epi16(v, h, 0);
    case 1:
        return _mm_insert_epi16(v, h, 1);
    case 2:
        return _mm_insert_epi16(v, h, 2);
    case 3:
        return _mm_insert_epi16(v, h, 3);
    case 4:
        return _mm_insert_epi16(v, h, 4);
    case 5:
        return _mm_insert_epi16(v, h, 5);
    default:
        return _mm_insert_epi16(v, h, 6);
    }
}

// Fewer than 64 columns: their eights and then the last cols % 8 columns in one pass over the
// rows, so that the sums' latencies overlap rather than follow each other.
template <int kBlocks>
VECTOR_CODE void columnTailBlocks(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t cols,
                                  std::int64_t k, float* y) noexcept {
    const std::int64_t rest = cols - 8 * kBlocks; // summed with separate multiplies and adds
    __m256 acc[kBlocks + 1];
    for (auto& a : acc) a = _mm256_setzero_ps();
    for (std::int64_t i = 0; i < k; ++i) {
        const std::uint16_t* row = w + i * ldw;
        const __m256 xi = _mm256_set1_ps(x[i]);
        for (int b = 0; b < kBlocks; ++b) acc[b] = _mm256_fmadd_ps(xi, loadHalves(row + 8 * b), acc[b]);
        if (rest > 0) {
            // Element by element into a register: a copy through memory stalls the load after it.
            __m128i last = _mm_setzero_si128();
            const std::uint16_t* from = row + 8 * kBlocks;
            for (int t = 0; t < 7; ++t)
                if (t < rest) last = insertHalf(last, from[t], t);
            acc[kBlocks] = _mm256_add_ps(acc[kBlocks], _mm256_mul_ps(xi, _mm256_cvtph_ps(last)));
        }
    }
    for (int b = 0; b < kBlocks; ++b) _mm256_storeu_ps(y + 8 * b, acc[b]);
    if (rest > 0) storeTail(y + 8 * kBlocks, rest, acc[kBlocks]);
}

// Sixty-four columns at a time, eight sums in flight, then the rest in one pass.
VECTOR_CODE void halfColumnDotsVector(const float* x, const std::uint16_t* w, std::int64_t ldw,
                                      std::int64_t cols, std::int64_t k, float* y) noexcept {
    std::int64_t j = 0;
    for (; j + 64 <= cols; j += 64) {
        __m256 acc[8];
        for (auto& a : acc) a = _mm256_setzero_ps();
        for (std::int64_t i = 0; i < k; ++i) {
            const std::uint16_t* row = w + i * ldw + j;
            const __m256 xi = _mm256_set1_ps(x[i]);
            // The next block's stretch of this row, as in the sixteen-lane form.
            for (int c = 0; c < 2; ++c)
                _mm_prefetch(reinterpret_cast<const char*>(row + 64 + 32 * c), _MM_HINT_T0);
            for (int b = 0; b < 8; ++b) acc[b] = _mm256_fmadd_ps(xi, loadHalves(row + 8 * b), acc[b]);
        }
        for (int b = 0; b < 8; ++b) _mm256_storeu_ps(y + j + 8 * b, acc[b]);
    }
    if (j < cols)
        withBlockCount((cols - j) / 8, [&](auto blocks) {
            if constexpr (blocks() < 8) columnTailBlocks<blocks()>(x, w + j, ldw, cols - j, k, y + j);
        });
}

#undef VECTOR_CODE

// Sixteen-lane forms of the softmax passes and of GELU, for processors whose vector units run
// them at twice the eight-lane rate. Every element goes through the same operations as in the
// eight-lane forms, and the sums and maxima keep the same eight partial values (lanes 8-15 of a
// sixteen-element step are the second eight-lane step), so the results are bit for bit the same.
#define WIDE_CODE __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma,f16c")))
// The compiler's own 512-bit intrinsics start from undefined registers, which it then reports.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

std::atomic<bool> wideVectorsAllowed{true};

bool hasWideVectors() noexcept {
    static const bool yes = vectorFeatures().avx512;
    return yes && wideVectorsAllowed.load(std::memory_order_relaxed);
}

WIDE_CODE __m512 expWide(__m512 x) noexcept {
    x = _mm512_min_ps(_mm512_set1_ps(kExpClamp), x);
    x = _mm512_max_ps(_mm512_set1_ps(-kExpClamp), x);
    const __m512 n = _mm512_roundscale_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(kLog2E), _mm512_set1_ps(0.5f)),
                                          _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2High), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Low), r);
    __m512 p = _mm512_set1_ps(kExpPolynomial[0]);
    for (std::size_t i = 1; i < std::size(kExpPolynomial); ++i)
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpPolynomial[i]));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvttps_epi32(n), _mm512_set1_epi32(127)), 23);
    const __m512 result = _mm512_mul_ps(p, _mm512_castsi512_ps(e));
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), result, x);
}

WIDE_CODE __m512 throughHalfWide(__m512 v) noexcept {
    return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

WIDE_CODE __m512 halfLoadWide(const std::uint16_t* p) noexcept {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

WIDE_CODE float roundRowMaxWide(float* row, std::int64_t n) noexcept {
    const float negInf = -std::numeric_limits<float>::infinity();
    __m256 m = _mm256_set1_ps(negInf);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = throughHalfWide(_mm512_loadu_ps(row + i));
        _mm512_storeu_ps(row + i, v);
        m = _mm256_max_ps(m, _mm512_castps512_ps256(v));
        m = _mm256_max_ps(m, _mm512_extractf32x8_ps(v, 1));
    }
    return roundRowMaxFrom(row, i, n, m);
}

WIDE_CODE float expShiftedWide(float* row, std::int64_t n, float shift) noexcept {
    const __m512 s = _mm512_set1_ps(shift);
    __m512 sum = _mm512_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 e = expWide(_mm512_sub_ps(_mm512_loadu_ps(row + i), s));
        _mm512_storeu_ps(row + i, e);
        sum = _mm512_add_ps(sum, e);
    }
    return expShiftedFrom(row, i, n, shift, _mm512_castps512_ps256(sum), _mm512_extractf32x8_ps(sum, 1));
}

WIDE_CODE void scaleRoundRowWide(float* row, std::int64_t n, float factor) noexcept {
    const __m512 f = _mm512_set1_ps(factor);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(row + i, throughHalfWide(_mm512_mul_ps(_mm512_loadu_ps(row + i), f)));
    scaleRoundRowVector(row + i, n - i, factor);
}

WIDE_CODE __m512 geluWide(__m512 x) noexcept {
    const __m512 z = _mm512_andnot_ps(_mm512_set1_ps(-0.0f), _mm512_mul_ps(x, _mm512_set1_ps(kSqrtHalf)));
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(z, _mm512_set1_ps(0.5f), one));
    __m512 p = _mm512_set1_ps(kErfcPolynomial[0]);
    for (std::size_t i = 1; i < std::size(kErfcPolynomial); ++i)
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(kErfcPolynomial[i]));
    const __m512 erfc = _mm512_mul_ps(t, expWide(_mm512_fnmadd_ps(z, z, p)));
    const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 onePlusErf = _mm512_mask_blend_ps(negative, _mm512_sub_ps(_mm512_set1_ps(2.0f), erfc), erfc);
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), onePlusErf);
}

WIDE_CODE void geluExactWide(float* row, std::int64_t n) noexcept {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(row + i, geluWide(_mm512_loadu_ps(row + i)));
    geluExactVector(row + i, n - i);
}

// (s0 + s1) + (s2 + s3) of a row dot's partial sums held as s0|s1 and s2|s3.
WIDE_CODE __m256 foldPartialSums(__m512 lo, __m512 hi) noexcept {
    const __m512 pairs = _mm512_add_ps(_mm512_shuffle_f32x4(lo, hi, _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm512_shuffle_f32x4(lo, hi, _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm256_add_ps(_mm512_castps512_ps256(pairs), _mm512_extractf32x8_ps(pairs, 1));
}

// A row's eights after its 32-element steps from i, into partial sum 0 (lanes 0-7 of lo), as
// the eight-lane form adds them.
WIDE_CODE __m512 addLastEights(const float* x, const std::uint16_t* row, std::int64_t i, std::int64_t k,
                               __m512 lo) noexcept {
    for (; i + 8 <= k; i += 8) {
        const __m512 xi = _mm512_zextps256_ps512(_mm256_loadu_ps(x + i));
        const __m512 wi = _mm512_cvtph_ps(
            _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i))));
        lo = _mm512_mask3_fmadd_ps(xi, wi, lo, 0x00ff);
    }
    return lo;
}

// Four rows from w; a sixteen-lane sum holds two of the eight-lane form's partial sums (lanes 8-15
// of a step are its next eight elements), so the folded sums are the same.
[[gnu::noinline]] WIDE_CODE void halfRowDotsFourWide(const float* x, const std::uint16_t* w, std::int64_t ldw,
                                                     std::int64_t k, float* y) noexcept {
    constexpr int kRows = 4;
    const std::uint16_t* row[kRows];
    __m512 lo[kRows], hi[kRows]; // partial sums 0|1 and 2|3
    for (int q = 0; q < kRows; ++q) {
        row[q] = w + q * ldw;
        lo[q] = hi[q] = _mm512_setzero_ps();
    }
    // The same place in the rows a group or more further on, at least 4 KB ahead: four rows at
    // once are more streams than the processor follows, and a group's own rows may be shorter
    // than the distance that keeps the memory busy.
    const std::int64_t groupElements = kRows * std::max<std::int64_t>(ldw, 1);
    const std::int64_t ahead = (2048 + groupElements - 1) / groupElements * groupElements;
    std::int64_t i = 0;
    for (; i + 32 <= k; i += 32) {
        const __m512 x0 = _mm512_loadu_ps(x + i), x1 = _mm512_loadu_ps(x + i + 16);
        for (int q = 0; q < kRows; ++q) {
            _mm_prefetch(reinterpret_cast<const char*>(row[q] + i + ahead), _MM_HINT_T0);
            lo[q] = _mm512_fmadd_ps(x0, halfLoadWide(row[q] + i), lo[q]);
            hi[q] = _mm512_fmadd_ps(x1, halfLoadWide(row[q] + i + 16), hi[q]);
        }
    }
    for (int q = 0; q < kRows; ++q) lo[q] = addLastEights(x, row[q], i, k, lo[q]);
    i += (k - i) / 8 * 8;
    // The four rows' sums folded together, then their last terms.
    alignas(16) float sums[kRows];
    _mm_store_ps(sums, horizontalAdd4(foldPartialSums(lo[0], hi[0]), foldPartialSums(lo[1], hi[1]),
                                      foldPartialSums(lo[2], hi[2]), foldPartialSums(lo[3], hi[3])));
    for (int q = 0; q < kRows; ++q) y[q] = rowDotTailVector(sums[q], x, row[q], i, k);
}

// halfRowDotsStreamVector in sixteen lanes: the conversions and multiply-adds, not the memory,
// would otherwise set the pace of a stream on few threads.
WIDE_CODE void halfRowDotsStreamWide(const float* x, const std::uint16_t* w, std::int64_t ldw,
                                     std::int64_t rows, std::int64_t k, float* y) noexcept {
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint16_t* row = w + r * ldw;
        __m512 lo = _mm512_setzero_ps(), hi = lo;
        std::int64_t i = 0;
        for (; i + 32 <= k; i += 32) {
            _mm_prefetch(reinterpret_cast<const char*>(row + i) + kStreamAhead, _MM_HINT_NTA);
            lo = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), halfLoadWide(row + i), lo);
            hi = _mm512_fmadd_ps(_mm512_loadu_ps(x + i + 16), halfLoadWide(row + i + 16), hi);
        }
        lo = addLastEights(x, row, i, k, lo);
        i += (k - i) / 8 * 8;
        y[r] = rowDotTailVector(horizontalAdd(foldPartialSums(lo, hi)), x, row, i, k);
    }
}

// A call per four rows: a loop around the four rows' body leaves the compiler keeping their sums
// in memory.
WIDE_CODE void halfRowDotsWide(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t rows,
                               std::int64_t k, float* y) noexcept {
    std::int64_t r = 0;
    for (; r + 4 <= rows; r += 4) halfRowDotsFourWide(x, w + r * ldw, ldw, k, y + r);
    halfRowDotsVector(x, w + r * ldw, ldw, rows - r, k, y + r);
}

// 1 to 127 columns in one pass over the rows: sixteen-column sums, the last one's columns past the
// cols % 8 last ones masked off, those summed with separate multiplies and adds.
template <int kBlocks>
WIDE_CODE void columnTailBlocksWide(const float* x, const std::uint16_t* w, std::int64_t ldw,
                                    std::int64_t cols, std::int64_t k, float* y) noexcept {
    const auto lanes = static_cast<unsigned>(cols - 16 * (kBlocks - 1));
    const auto valid = static_cast<__mmask16>((1u << lanes) - 1);
    const auto fused = static_cast<__mmask16>((1u << (lanes - static_cast<unsigned>(cols % 8))) - 1);
    __m512 acc[kBlocks];
    for (auto& a : acc) a = _mm512_setzero_ps();
    for (std::int64_t i = 0; i < k; ++i) {
        const std::uint16_t* row = w + i * ldw;
        const __m512 xi = _mm512_set1_ps(x[i]);
        for (int b = 0; b + 1 < kBlocks; ++b)
            acc[b] = _mm512_fmadd_ps(xi, halfLoadWide(row + 16 * b), acc[b]);
        const __m512 v = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(valid, row + 16 * (kBlocks - 1)));
        __m512& a = acc[kBlocks - 1];
        a = _mm512_mask_blend_ps(fused, _mm512_add_ps(a, _mm512_mul_ps(xi, v)), _mm512_fmadd_ps(xi, v, a));
    }
    for (int b = 0; b + 1 < kBlocks; ++b) _mm512_storeu_ps(y + 16 * b, acc[b]);
    _mm512_mask_storeu_ps(y + 16 * (kBlocks - 1), valid, acc[kBlocks - 1]);
}

// A hundred and twenty-eight columns at a time, then the rest in one pass.
WIDE_CODE void halfColumnDotsWide(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t cols,
                                  std::int64_t k, float* y) noexcept {
    std::int64_t j = 0;
    for (; j + 128 <= cols; j += 128) {
        __m512 acc[8];
        for (auto& a : acc) a = _mm512_setzero_ps();
        for (std::int64_t i = 0; i < k; ++i) {
            const std::uint16_t* row = w + i * ldw + j;
            const __m512 xi = _mm512_set1_ps(x[i]);
            // The next block's stretch of this row: rows far apart are no stream the processor
            // fetches ahead by itself.
            for (int c = 0; c < 4; ++c)
                _mm_prefetch(reinterpret_cast<const char*>(row + 128 + 32 * c), _MM_HINT_T0);
            for (int b = 0; b < 8; ++b) acc[b] = _mm512_fmadd_ps(xi, halfLoadWide(row + 16 * b), acc[b]);
        }
        for (int b = 0; b < 8; ++b) _mm512_storeu_ps(y + j + 16 * b, acc[b]);
    }
    if (j < cols)
        withBlockCount((cols - j + 15) / 16, [&](auto blocks) {
            if constexpr (blocks() > 0) columnTailBlocksWide<blocks()>(x, w + j, ldw, cols - j, k, y + j);
        });
}

#pragma GCC diagnostic pop
#undef WIDE_CODE

} // namespace

void allowWideVectors(bool allowed) noexcept {
    wideVectorsAllowed.store(allowed, std::memory_order_relaxed);
}

float rowMax(const float* row, std::int64_t n) noexcept {
    if (hasHalfInstructions()) return rowMaxVector(row, n);
    float m = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < n; ++i) m = std::max(m, row[i]);
    return m;
}

float expShiftedRow(float* row, std::int64_t n, float shift) noexcept {
    if (hasWideVectors()) return expShiftedWide(row, n, shift);
    if (hasHalfInstructions()) return expShiftedVector(row, n, shift);
    float sum = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        row[i] = std::exp(row[i] - shift);
        sum += row[i];
    }
    return sum;
}

// The plain forms keep the same eight partial sums, so a row sums alike on every processor.
float rowSum(const float* row, std::int64_t n) noexcept {
    if (hasHalfInstructions()) return rowSumVector(row, n);
    float lanes[8] = {};
    for (std::int64_t i = 0; i < n; ++i) lanes[i % 8] += row[i];
    return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

float rowSquaredDeviations(const float* row, std::int64_t n, float mean) noexcept {
    if (hasHalfInstructions()) return rowSquaredDeviationsVector(row, n, mean);
    float lanes[8] = {};
    for (std::int64_t i = 0; i < n; ++i) {
        const float d = row[i] - mean;
        lanes[i % 8] += d * d;
    }
    return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

void scaleRow(float* row, std::int64_t n, float factor) noexcept {
    if (hasHalfInstructions()) {
        scaleRowVector(row, n, factor);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) row[i] *= factor;
}

// The sum of exp(x - max) is at least 1 (the largest element's term), so its reciprocal is finite;
// one multiplication per element costs far less than a division.
void softmaxRow(float* row, std::int64_t n) noexcept {
    const float m = rowMax(row, n);
    scaleRow(row, n, 1.0f / expShiftedRow(row, n, m));
}

void softmaxRowThroughHalf(float* row, std::int64_t n) noexcept {
    if (hasWideVectors()) {
        const float m = roundRowMaxWide(row, n);
        scaleRoundRowWide(row, n, 1.0f / expShiftedWide(row, n, m));
        return;
    }
    if (hasHalfInstructions()) {
        const float m = roundRowMaxVector(row, n);
        scaleRoundRowVector(row, n, 1.0f / expShiftedVector(row, n, m));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) row[i] = halfBitsToFloat(floatToHalfBits(row[i]));
    softmaxRow(row, n);
    for (std::int64_t i = 0; i < n; ++i) row[i] = halfBitsToFloat(floatToHalfBits(row[i]));
}

void geluExactRow(float* row, std::int64_t n) noexcept {
    if (hasWideVectors()) {
        geluExactWide(row, n);
        return;
    }
    if (hasHalfInstructions()) {
        geluExactVector(row, n);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) row[i] = 0.5f * row[i] * std::erfc(-row[i] * 0.70710678118654752f);
}

// The plain forms keep the vector forms' partial sums and fused steps, so a dot is the same on
// every processor.
void halfRowDots(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t rows, std::int64_t k,
                 float* y) noexcept {
    if (hasWideVectors()) {
        halfRowDotsWide(x, w, ldw, rows, k, y);
        return;
    }
    if (hasHalfInstructions()) {
        halfRowDotsVector(x, w, ldw, rows, k, y);
        return;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint16_t* row = w + r * ldw;
        float acc[4][8] = {};
        std::int64_t i = 0;
        for (; i + 32 <= k; i += 32)
            for (int a = 0; a < 4; ++a)
                for (int l = 0; l < 8; ++l)
                    acc[a][l] = std::fma(x[i + 8 * a + l], halfBitsToFloat(row[i + 8 * a + l]), acc[a][l]);
        for (; i + 8 <= k; i += 8)
            for (int l = 0; l < 8; ++l)
                acc[0][l] = std::fma(x[i + l], halfBitsToFloat(row[i + l]), acc[0][l]);
        float v[8];
        for (int l = 0; l < 8; ++l) v[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
        y[r] = rowDotTail(((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7])), x, row, i, k);
    }
}

void halfRowDotsStream(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t rows,
                       std::int64_t k, float* y) noexcept {
    if (hasWideVectors()) {
        halfRowDotsStreamWide(x, w, ldw, rows, k, y);
        return;
    }
    if (hasHalfInstructions()) {
        halfRowDotsStreamVector(x, w, ldw, rows, k, y);
        return;
    }
    halfRowDots(x, w, ldw, rows, k, y);
}

void halfColumnDots(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t cols,
                    std::int64_t k, float* y) noexcept {
    if (hasWideVectors()) {
        halfColumnDotsWide(x, w, ldw, cols, k, y);
        return;
    }
    if (hasHalfInstructions()) {
        halfColumnDotsVector(x, w, ldw, cols, k, y);
        return;
    }
    const std::int64_t fused = cols / 8 * 8;
    for (std::int64_t j = 0; j < cols; ++j) {
        float sum = 0.0f;
        for (std::int64_t i = 0; i < k; ++i) {
            const float wi = halfBitsToFloat(w[i * ldw + j]);
            sum = j < fused ? std::fma(x[i], wi, sum) : sum + x[i] * wi;
        }
        y[j] = sum;
    }
}

} // namespace platform::ml
