#include "platform/ml/ProductKernels.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/ml/RecycledBuffers.hpp"
#include "platform/system/SystemLog.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform::ml {
namespace {

// Terms a sum takes in registers before it is added to the result: a panel of B this deep stays
// in the first-level cache while the panels of A pass it. It also sets where each sum's blocks
// begin and end (productSumBlock), and so the rounding of every result: another value gives other
// bits for nearly every product of the panel kernels, not only another speed.
constexpr std::int64_t kSumTerms = 256;

#define AVX2_CODE __attribute__((target("avx2,fma,f16c")))
#define AVX512_CODE __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))
#define BF16_CODE __attribute__((target("avx512bf16,avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

// The compiler's own 512-bit intrinsics start from undefined registers, which it then reports.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

bool supports(ProductKernel kernel) {
    const VectorFeatures& f = processorFeatures();
    switch (kernel) {
    case ProductKernel::blas:
        return true;
    case ProductKernel::avx2:
        return f.avx2;
    case ProductKernel::avx512:
        return f.avx512;
    case ProductKernel::avx512Bf16:
        return f.avx512Bf16;
    }
    return false;
}

constexpr const char* kEnvironmentVariable = "SORABENI_PRODUCT_KERNELS";

const ProductKernelChoice& chosen() {
    static const ProductKernelChoice choice = [] {
        const char* setting = std::getenv(kEnvironmentVariable);
        const auto supported = supportedProductKernels();
        return chooseProductKernel(setting ? setting : "", supported);
    }();
    return choice;
}

// -1: none; otherwise the kernel a test chose.
std::atomic<int> testKernel{-1};

// ---------------------------------------------------------------------------------------------
// Packing: panels of `width` lanes, one row of the panel per term of the sums.

AVX2_CODE inline __m256 load8(const float* p) noexcept {
    return _mm256_loadu_ps(p);
}
AVX2_CODE inline __m256 load8(const std::uint16_t* p) noexcept {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline float load1(const float* p) noexcept {
    return *p;
}
inline float load1(const std::uint16_t* p) noexcept {
    return halfBitsToFloat(*p);
}

AVX2_CODE inline void transpose8(__m256 r[8]) noexcept {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// out[p * width + r] = src[r * ld + p] for r < n (zero for n <= r < width), p < len: rows of
// memory become the panel's lanes.
template <class T>
AVX2_CODE void packAcross(const T* src, std::int64_t ld, int n, std::int64_t len, int width,
                          float* out) noexcept {
    for (int g = 0; g < width; g += 8) {
        const int lanes = std::min(8, width - g);
        const int valid = std::clamp(n - g, 0, lanes);
        const __m256i mask =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        std::int64_t p = 0;
        if (valid > 0)
            for (; p + 8 <= len; p += 8) {
                __m256 r[8];
                for (int q = 0; q < 8; ++q)
                    r[q] = q < valid ? load8(src + (g + q) * ld + p) : _mm256_setzero_ps();
                transpose8(r);
                for (int q = 0; q < 8; ++q) {
                    float* to = out + (p + q) * width + g;
                    if (lanes == 8)
                        _mm256_storeu_ps(to, r[q]);
                    else
                        _mm256_maskstore_ps(to, mask, r[q]);
                }
            }
        for (; p < len; ++p)
            for (int q = 0; q < lanes; ++q)
                out[p * width + g + q] = q < valid ? load1(src + (g + q) * ld + p) : 0.0f;
    }
}

// out[p * width + r] = src[p * ld + r] for r < n (zero for n <= r < width), p < len: rows of
// memory become the panel's rows.
template <class T>
AVX2_CODE void packAlong(const T* src, std::int64_t ld, int n, std::int64_t len, int width,
                         float* out) noexcept {
    for (std::int64_t p = 0; p < len; ++p) {
        const T* row = src + p * ld;
        float* to = out + p * width;
        int r = 0;
        for (; r + 8 <= n; r += 8) _mm256_storeu_ps(to + r, load8(row + r));
        for (; r < n; ++r) to[r] = load1(row + r);
        for (; r < width; ++r) to[r] = 0.0f;
    }
}

// Lanes [first, first + n) of op(x) over terms [p0, p0 + len) as a panel: op(x) is read with its
// lanes along its rows (A: lanes are rows of the result) or along its columns (B).
enum class Lanes { rows, columns };

void packPanel(const TileOperand& x, Lanes lanes, std::int64_t first, int n, std::int64_t p0,
               std::int64_t len, int width, float* out) {
    // Lanes along op(x)'s rows lie across memory's rows unless x is transposed; along its
    // columns, the other way round.
    const bool across = (lanes == Lanes::rows) != x.transposed;
    const std::int64_t at = lanes == Lanes::rows ? (x.transposed ? p0 * x.ld + first : first * x.ld + p0)
                                                 : (x.transposed ? first * x.ld + p0 : p0 * x.ld + first);
    if (x.half) {
        if (across)
            packAcross(x.half + at, x.ld, n, len, width, out);
        else
            packAlong(x.half + at, x.ld, n, len, width, out);
    } else {
        if (across)
            packAcross(x.data + at, x.ld, n, len, width, out);
        else
            packAlong(x.data + at, x.ld, n, len, width, out);
    }
}

// ---------------------------------------------------------------------------------------------
// Micro-kernels: c (mr x nr, ldc) = a panel · b panel, or c + that when `add`.

using MicroKernel = void (*)(std::int64_t steps, const void* a, std::int64_t lda, const void* b, float* c,
                             std::int64_t ldc, bool add);
// Pairs of panel rows as bfloat16 pairs (the second of an odd count paired with zero).
using PairMaker = void (*)(const float* in, std::int64_t len, int width, std::uint32_t* out);

// The registers of one family of micro-kernels and the few instructions its loop runs: loading
// a panel row of B into Term registers of `lanes` lanes, broadcasting an element of A, one step
// of every sum (Sum registers), and storing the sums. Each function carries its family's target;
// the loop itself carries none and is inlined into a function that does.
struct Avx2Registers {
    using Element = float;
    using Term = __m256;
    using Sum = __m256;
    static constexpr int lanes = 8;
    AVX2_CODE static void zero(Sum& s) noexcept { s = _mm256_setzero_ps(); }
    AVX2_CODE static void load(Term& t, const Element* p) noexcept { t = _mm256_loadu_ps(p); }
    AVX2_CODE static void broadcast(Term& t, const Element* p) noexcept { t = _mm256_broadcast_ss(p); }
    AVX2_CODE static void step(Sum& s, const Term& a, const Term& b) noexcept {
        s = _mm256_fmadd_ps(a, b, s);
    }
    AVX2_CODE static void store(float* to, const Sum& s, bool add) noexcept {
        _mm256_storeu_ps(to, add ? _mm256_add_ps(_mm256_loadu_ps(to), s) : s);
    }
};

struct Avx512Registers {
    using Element = float;
    using Term = __m512;
    using Sum = __m512;
    static constexpr int lanes = 16;
    AVX512_CODE static void zero(Sum& s) noexcept { s = _mm512_setzero_ps(); }
    AVX512_CODE static void load(Term& t, const Element* p) noexcept { t = _mm512_loadu_ps(p); }
    AVX512_CODE static void broadcast(Term& t, const Element* p) noexcept { t = _mm512_set1_ps(*p); }
    AVX512_CODE static void step(Sum& s, const Term& a, const Term& b) noexcept {
        s = _mm512_fmadd_ps(a, b, s);
    }
    AVX512_CODE static void store(float* to, const Sum& s, bool add) noexcept {
        _mm512_storeu_ps(to, add ? _mm512_add_ps(_mm512_loadu_ps(to), s) : s);
    }
};

// The sums of the AVX-512 kernels, over elements that are pairs of bfloat16 terms: a step adds
// both products of a pair to each sum.
struct Bf16Registers : Avx512Registers {
    using Element = std::uint32_t;
    using Term = __m512i;
    BF16_CODE static void load(Term& t, const Element* p) noexcept { t = _mm512_loadu_si512(p); }
    BF16_CODE static void broadcast(Term& t, const Element* p) noexcept {
        t = _mm512_set1_epi32(static_cast<int>(*p));
    }
    // Written out: clang 16 crashes on the intrinsic's bfloat16 vectors in a loop when it also
    // writes debugging information.
    BF16_CODE static void step(Sum& s, const Term& a, const Term& b) noexcept {
        asm("vdpbf16ps %2, %1, %0" : "+v"(s) : "v"(a), "v"(b));
    }
};

// The micro-kernel: MR rows of NV registers of sums, one step per panel row of B. Direct: a's
// rows lie lda apart in memory, read as they are; otherwise a is a packed panel.
template <class R, int MR, int NV, bool Direct>
[[gnu::always_inline]] inline void microKernelLoop(std::int64_t steps, const void* ap, std::int64_t lda,
                                                   const void* bp, float* c, std::int64_t ldc, bool add) {
    constexpr int NR = R::lanes * NV;
    const auto* a = static_cast<const typename R::Element*>(ap);
    const auto* b = static_cast<const typename R::Element*>(bp);
    const std::int64_t rowStep = Direct ? lda : 1, termStep = Direct ? 1 : MR;
    typename R::Sum acc[MR][NV];
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) R::zero(acc[i][v]);
    for (std::int64_t p = 0; p < steps; ++p) {
        typename R::Term bv[NV];
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) R::load(bv[v], b + p * NR + R::lanes * v);
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
            typename R::Term av;
            R::broadcast(av, a + p * termStep + i * rowStep);
#pragma GCC unroll 16
            for (int v = 0; v < NV; ++v) R::step(acc[i][v], av, bv[v]);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) R::store(c + i * ldc + R::lanes * v, acc[i][v], add);
}

// The loop compiled for each family's instructions.
template <int MR, int NV, bool Direct>
AVX2_CODE void microKernelAvx2(std::int64_t steps, const void* a, std::int64_t lda, const void* b, float* c,
                               std::int64_t ldc, bool add) {
    microKernelLoop<Avx2Registers, MR, NV, Direct>(steps, a, lda, b, c, ldc, add);
}
template <int MR, int NV, bool Direct>
AVX512_CODE void microKernelAvx512(std::int64_t steps, const void* a, std::int64_t lda, const void* b,
                                   float* c, std::int64_t ldc, bool add) {
    microKernelLoop<Avx512Registers, MR, NV, Direct>(steps, a, lda, b, c, ldc, add);
}
template <int MR, int NV>
BF16_CODE void microKernelBf16(std::int64_t steps, const void* a, std::int64_t lda, const void* b, float* c,
                               std::int64_t ldc, bool add) {
    microKernelLoop<Bf16Registers, MR, NV, false>(steps, a, lda, b, c, ldc, add);
}

// Panel rows 2q and 2q + 1 as pairs, rounded to nearest even (width a multiple of 4).
BF16_CODE void makePairs(const float* in, std::int64_t len, int width, std::uint32_t* out) {
    // Lane i of the first row, then lane i of the second, for each i.
    alignas(64) static constexpr std::array<std::uint16_t, 32> kSpread16{
        0, 16, 1, 17, 2,  18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23,
        8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
    alignas(32) static constexpr std::array<std::uint16_t, 16> kSpread8{0, 8,  1, 9,  2, 10, 3, 11,
                                                                        4, 12, 5, 13, 6, 14, 7, 15};
    const __m512i spread16 = _mm512_load_si512(kSpread16.data());
    const __m256i spread8 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpread8.data()));
    const __m128i spread4 = _mm_setr_epi16(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::int64_t p = 0; p < len; p += 2) {
        const float* first = in + p * width;
        const bool second = p + 1 < len;
        std::uint32_t* to = out + p / 2 * width;
        int w = 0;
        for (; w + 16 <= width; w += 16) {
            const __m512 x0 = _mm512_loadu_ps(first + w);
            const __m512 x1 = second ? _mm512_loadu_ps(first + width + w) : _mm512_setzero_ps();
            const auto both = (__m512i)_mm512_cvtne2ps_pbh(x1, x0);
            _mm512_storeu_si512(to + w, _mm512_permutexvar_epi16(spread16, both));
        }
        for (; w + 8 <= width; w += 8) {
            const __m256 x0 = _mm256_loadu_ps(first + w);
            const __m256 x1 = second ? _mm256_loadu_ps(first + width + w) : _mm256_setzero_ps();
            const auto both =
                (__m256i)_mm512_cvtneps_pbh(_mm512_insertf32x8(_mm512_castps256_ps512(x0), x1, 1));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + w), _mm256_permutexvar_epi16(spread8, both));
        }
        for (; w + 4 <= width; w += 4) {
            const __m128 x0 = _mm_loadu_ps(first + w);
            const __m128 x1 = second ? _mm_loadu_ps(first + width + w) : _mm_setzero_ps();
            const auto both =
                (__m128i)_mm256_cvtneps_pbh(_mm256_insertf128_ps(_mm256_castps128_ps256(x0), x1, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + w), _mm_permutexvar_epi16(spread4, both));
        }
    }
}

struct KernelSet {
    int mr = 0, nr = 0;
    // A tile's edges are multiples of these: whole panels of the micro-kernel. The AVX2 and
    // AVX-512 kernels share them, so a product's tiles, and with them the one-row tiles that the
    // row code takes, are the same under both and so are the bits.
    std::int64_t tileRows = 0, tileColumns = 0;
    bool pairs = false;
    MicroKernel micro = nullptr;
    MicroKernel direct = nullptr; // reads float32 rows of A as they lie
    PairMaker pairUp = nullptr;
};

const KernelSet& kernelSet(ProductKernel kernel) {
    // OpenBLAS packs its own panels: only the tile edges are ours.
    static const KernelSet blas{0, 0, 8, 16, false, nullptr, nullptr, nullptr};
    static const KernelSet avx2{
        6, 16, 24, 32, false, microKernelAvx2<6, 2, false>, microKernelAvx2<6, 2, true>, nullptr};
    static const KernelSet avx512{
        12, 32, 24, 32, false, microKernelAvx512<12, 2, false>, microKernelAvx512<12, 2, true>, nullptr};
    static const KernelSet bf16{12, 32, 24, 32, true, microKernelBf16<12, 2>, nullptr, makePairs};
    switch (kernel) {
    case ProductKernel::blas:
        return blas;
    case ProductKernel::avx2:
        return avx2;
    case ProductKernel::avx512:
        return avx512;
    case ProductKernel::avx512Bf16:
        break;
    }
    return bf16;
}

#pragma GCC diagnostic pop

// Bytes every thread's pack buffers hold, for packedPanelBytesHeld.
std::atomic<std::size_t> packedBytes{0};

// A 64-byte aligned buffer that grows as asked and keeps its largest size.
template <class T>
class PackBuffer {
public:
    PackBuffer() = default;
    PackBuffer(const PackBuffer&) = delete;
    PackBuffer& operator=(const PackBuffer&) = delete;
    ~PackBuffer() { packedBytes -= bytes(capacity_); }

    T* get(std::int64_t count) {
        if (count > capacity_) {
            data_.reset(static_cast<T*>(::operator new (bytes(count), std::align_val_t{64})));
            packedBytes += bytes(count) - bytes(capacity_);
            capacity_ = count;
        }
        return data_.get();
    }

private:
    static std::size_t bytes(std::int64_t count) noexcept {
        return static_cast<std::size_t>(count) * sizeof(T);
    }

    struct Free {
        void operator()(T* p) const noexcept { ::operator delete (p, std::align_val_t{64}); }
    };
    std::unique_ptr<T, Free> data_;
    std::int64_t capacity_ = 0;
};

// A B packed for a whole tile, and what it was packed from.
struct PackedB {
    PackBuffer<float> floats;
    PackBuffer<std::uint32_t> pairs;
    std::uint64_t version = 0;
    const void* source = nullptr;
    std::int64_t ld = 0, cols = 0, k = 0;
    bool transposed = false;
    ProductKernel kernel = ProductKernel::blas;
    std::uint64_t lastUse = 0;

    [[nodiscard]] bool holds(const TileOperand& b, const BVersion& v, std::int64_t c, std::int64_t length,
                             ProductKernel by) const noexcept {
        return v.number != 0 && version == v.number && source == sourceOf(b) && ld == b.ld && cols == c &&
               k == length && transposed == b.transposed && kernel == by;
    }
    void note(const TileOperand& b, const BVersion& v, std::int64_t c, std::int64_t length,
              ProductKernel by) noexcept {
        version = v.number;
        source = sourceOf(b);
        ld = b.ld;
        cols = c;
        k = length;
        transposed = b.transposed;
        kernel = by;
    }
    static const void* sourceOf(const TileOperand& b) noexcept {
        return b.half ? static_cast<const void*>(b.half) : static_cast<const void*>(b.data);
    }
};

// The calling thread's panels: A's for one block of terms; B's for whole tiles, one for products
// in general and two for those kept aside.
struct Panels {
    PackBuffer<float> a, widened;
    PackBuffer<std::uint32_t> aPairs;
    PackedB general;
    std::array<PackedB, 2> aside;
    std::uint64_t uses = 0;

    // The packed B for b, and whether it holds b's panels already.
    std::pair<PackedB*, bool> find(const TileOperand& b, const BVersion& v, std::int64_t cols, std::int64_t k,
                                   ProductKernel kernel) {
        PackedB* slot = &general;
        if (v.aside) {
            slot = aside[0].lastUse <= aside[1].lastUse ? &aside[0] : &aside[1];
            for (PackedB& p : aside)
                if (p.holds(b, v, cols, k, kernel)) slot = &p;
        }
        slot->lastUse = ++uses;
        const bool held = slot->holds(b, v, cols, k, kernel);
        if (!held) slot->note(b, v, cols, k, kernel);
        return {slot, held};
    }
};
thread_local Panels panels;

} // namespace

std::size_t packedPanelBytesHeld() noexcept {
    return packedBytes.load();
}

std::string_view toRaw(ProductKernel kernel) noexcept {
    switch (kernel) {
    case ProductKernel::blas:
        return "blas";
    case ProductKernel::avx2:
        return "avx2";
    case ProductKernel::avx512:
        return "avx512";
    case ProductKernel::avx512Bf16:
        return "avx512-bf16";
    }
    return "blas";
}

std::optional<ProductKernel> productKernelFromRaw(std::string_view raw) noexcept {
    for (const ProductKernel k :
         {ProductKernel::blas, ProductKernel::avx2, ProductKernel::avx512, ProductKernel::avx512Bf16})
        if (raw == toRaw(k)) return k;
    return std::nullopt;
}

ProductKernelChoice chooseProductKernel(std::string_view setting, std::span<const ProductKernel> supported) {
    const auto widestUpTo = [&](ProductKernel limit, bool fp32) {
        ProductKernel best = ProductKernel::blas;
        for (const ProductKernel k : supported)
            if (k <= limit && (!fp32 || k != ProductKernel::avx512Bf16)) best = std::max(best, k);
        return best;
    };
    const ProductKernel widest = widestUpTo(ProductKernel::avx512Bf16, true);
    if (setting.empty()) return {widest, "the widest fp32 kernels this processor runs"};
    const std::string named = std::string(kEnvironmentVariable) + "=" + std::string(setting);
    const auto asked = productKernelFromRaw(setting);
    if (!asked) return {widest, named + " names no kernels (blas, avx2, avx512, avx512-bf16)"};
    if (std::find(supported.begin(), supported.end(), *asked) == supported.end())
        return {widestUpTo(*asked, false), named + ", which this processor cannot run"};
    return {*asked, named};
}

const VectorFeatures& processorFeatures() noexcept {
    static const VectorFeatures features = [] {
        VectorFeatures f;
        unsigned a = 0, b = 0, c = 0, d = 0;
        // F16C through cpuid: not every compiler knows it as a feature name.
        const bool f16c = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
        f.avx2 = f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
        if (f.avx512 && __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0) f.avx512Bf16 = (a & (1u << 5)) != 0;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0)
            f.amx = (d & (1u << 22)) != 0 && (d & (1u << 24)) != 0; // AMX-BF16 and AMX-TILE
        return f;
    }();
    return features;
}

const VectorFeatures& vectorFeatures() {
    static const VectorFeatures features = [] {
        VectorFeatures f = processorFeatures();
        const ProductKernel kernel = chosen().kernel;
        f.avx2 = f.avx2 && kernel >= ProductKernel::avx2;
        f.avx512 = f.avx512 && kernel >= ProductKernel::avx512;
        f.avx512Bf16 = f.avx512Bf16 && kernel >= ProductKernel::avx512Bf16;
        return f;
    }();
    return features;
}

std::vector<ProductKernel> supportedProductKernels() {
    std::vector<ProductKernel> kernels;
    for (const ProductKernel k :
         {ProductKernel::blas, ProductKernel::avx2, ProductKernel::avx512, ProductKernel::avx512Bf16})
        if (supports(k)) kernels.push_back(k);
    return kernels;
}

std::string productKernelReport() {
    const VectorFeatures& f = processorFeatures();
    std::string has;
    const auto add = [&](bool yes, const char* name) {
        if (!yes) return;
        has += has.empty() ? "" : ", ";
        has += name;
    };
    add(f.avx2, "AVX2 with FMA");
    add(f.avx512, "AVX-512");
    add(f.avx512Bf16, "AVX-512 BF16");
    add(f.amx, "AMX (not used)");
    if (has.empty()) has = "none of AVX2, AVX-512";
    const VectorFeatures& used = vectorFeatures();
    const char* rows = used.avx512 ? "AVX-512, sixteen lanes"
                       : used.avx2 ? "AVX2, eight lanes"
                                   : "plain loops";
    const ProductKernelChoice& c = chosen();
    return "Matrix products run the " + std::string(toRaw(c.kernel)) + " kernels (" + c.why +
           "), row kernels " + rows + "; the processor has " + has;
}

ProductKernel productKernel() {
    const int forced = testKernel.load(std::memory_order_relaxed);
    if (forced >= 0) return static_cast<ProductKernel>(forced);
    static const ProductKernel kernel = [] {
        static const platform::system::SystemLog log("com.sorabeni.platform", "ModelRuntime");
        log.notice(productKernelReport());
        return chosen().kernel;
    }();
    return kernel;
}

void useProductKernel(std::optional<ProductKernel> kernel) {
    if (kernel && !supports(*kernel))
        throw std::invalid_argument("this processor cannot run the " + std::string(toRaw(*kernel)) +
                                    " product kernels");
    testKernel.store(kernel ? static_cast<int>(*kernel) : -1, std::memory_order_relaxed);
}

TileSteps productTileSteps(ProductKernel kernel) noexcept {
    const KernelSet& ks = kernelSet(kernel);
    return {ks.tileRows, ks.tileColumns};
}

std::uint64_t newOperandVersion() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int64_t productSumBlock(std::int64_t k) noexcept {
    if (k <= 0) return 8;
    const std::int64_t parts = (k + kSumTerms - 1) / kSumTerms;
    return ((k + parts - 1) / parts + 7) / 8 * 8;
}

void multiplyTile(ProductKernel kernel, const TileOperand& a, const TileOperand& b, std::int64_t rows,
                  std::int64_t cols, std::int64_t k, float* c, std::int64_t ldc, const BVersion& bVersion) {
    const KernelSet& ks = kernelSet(kernel);
    const int mr = ks.mr, nr = ks.nr;
    Panels& s = panels;
    const std::int64_t panelsA = (rows + mr - 1) / mr, panelsB = (cols + nr - 1) / nr;
    // Steps of the micro-kernel over the whole sum: terms, or pairs of terms.
    const std::int64_t steps = ks.pairs ? (k + 1) / 2 : k;
    const std::int64_t bPanel = steps * nr;
    const auto [packed, held] = s.find(b, bVersion, cols, k, kernel);
    float* bFloat = nullptr;
    std::uint32_t* bPairs = nullptr;
    if (ks.pairs)
        bPairs = packed->pairs.get(panelsB * bPanel);
    else
        bFloat = packed->floats.get(panelsB * bPanel);
    if (!held)
        for (std::int64_t jr = 0; jr < panelsB; ++jr) {
            const int n = static_cast<int>(std::min<std::int64_t>(nr, cols - jr * nr));
            if (ks.pairs) {
                float* widened = s.widened.get(k * nr);
                packPanel(b, Lanes::columns, jr * nr, n, 0, k, nr, widened);
                ks.pairUp(widened, k, nr, bPairs + jr * bPanel);
            } else {
                packPanel(b, Lanes::columns, jr * nr, n, 0, k, nr, bFloat + jr * bPanel);
            }
        }
    const std::int64_t block = productSumBlock(k);
    alignas(64) float edge[16 * 64];
    for (std::int64_t p0 = 0; p0 < k; p0 += block) {
        const std::int64_t kc = std::min(block, k - p0);
        const std::int64_t kSteps = ks.pairs ? (kc + 1) / 2 : kc;
        const std::int64_t aPanel = kSteps * mr;
        float* aFloat = nullptr;
        std::uint32_t* aPairs = nullptr;
        if (ks.pairs)
            aPairs = s.aPairs.get(panelsA * aPanel);
        else
            aFloat = s.a.get(panelsA * aPanel);
        // Float32 rows of A are read as they lie, where the kernel can: packing them would cost
        // as much as the product when B is narrow.
        const bool direct = ks.direct && a.data && !a.transposed;
        for (std::int64_t ir = 0; ir < panelsA; ++ir) {
            const int m = static_cast<int>(std::min<std::int64_t>(mr, rows - ir * mr));
            if (direct && m == mr) continue;
            if (ks.pairs) {
                float* widened = s.widened.get(kc * mr);
                packPanel(a, Lanes::rows, ir * mr, m, p0, kc, mr, widened);
                ks.pairUp(widened, kc, mr, aPairs + ir * aPanel);
            } else {
                packPanel(a, Lanes::rows, ir * mr, m, p0, kc, mr, aFloat + ir * aPanel);
            }
        }
        const bool add = p0 > 0;
        // Offset of this block in B's panels: block edges are even, so pairs start with them.
        const std::int64_t bAt = (ks.pairs ? p0 / 2 : p0) * nr;
        for (std::int64_t jr = 0; jr < panelsB; ++jr) {
            const void* bp = ks.pairs ? static_cast<const void*>(bPairs + jr * bPanel + bAt)
                                      : static_cast<const void*>(bFloat + jr * bPanel + bAt);
            const std::int64_t n = std::min<std::int64_t>(nr, cols - jr * nr);
            for (std::int64_t ir = 0; ir < panelsA; ++ir) {
                const void* ap = ks.pairs ? static_cast<const void*>(aPairs + ir * aPanel)
                                          : static_cast<const void*>(aFloat + ir * aPanel);
                const std::int64_t m = std::min<std::int64_t>(mr, rows - ir * mr);
                float* to = c + ir * mr * ldc + jr * nr;
                if (direct && m == mr) {
                    const float* rowsOfA = a.data + ir * mr * a.ld + p0;
                    if (n == nr) {
                        ks.direct(kSteps, rowsOfA, a.ld, bp, to, ldc, add);
                        continue;
                    }
                    ks.direct(kSteps, rowsOfA, a.ld, bp, edge, nr, false);
                } else if (m == mr && n == nr) {
                    ks.micro(kSteps, ap, 0, bp, to, ldc, add);
                    continue;
                } else {
                    // An edge: the whole panel into a block of its own, then the part that exists.
                    ks.micro(kSteps, ap, 0, bp, edge, nr, false);
                }
                for (std::int64_t i = 0; i < m; ++i)
                    for (std::int64_t j = 0; j < n; ++j)
                        to[i * ldc + j] = add ? to[i * ldc + j] + edge[i * nr + j] : edge[i * nr + j];
            }
        }
    }
}

} // namespace platform::ml
