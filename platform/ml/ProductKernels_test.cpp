/*
 * Checks the tile kernels against plain reference sums, and the choice of kernel against tables of
 * settings. Operand fills a matrix with repeatable values and offers it two ways: view() goes to
 * multiplyTile, while at() feeds the reference loops, so both must agree on layout. The fp32
 * kernels are held to exact bits and the BF16 kernel to a tolerance. The choice is tested first as
 * a pure function, then through the environment in child processes, because the setting is read
 * once per process.
 */
#include "platform/ml/ProductKernels.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/ml/VectorMath.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform::ml {
namespace {

// Irregular values in about [-2, 2], exact in fp16, whose sums round.
std::vector<float> irregular(std::int64_t count, int seed) {
    std::vector<float> v(static_cast<std::size_t>(count));
    // The round trip through fp16 makes each float equal to its half form, so an operand gives the
    // same expected sums whether the kernel is handed floats or halves.
    for (std::int64_t i = 0; i < count; ++i)
        v[static_cast<std::size_t>(i)] = halfBitsToFloat(
            floatToHalfBits(static_cast<float>(2.0 * std::sin(0.37 * i + 0.01 * i * i + seed))));
    return v;
}

// Rounds to nearest, ties to even, on the bits: adding 0x7FFF carries into the kept half only when
// the dropped half is above 0x8000, and the lowest kept bit tips an exact tie. So 0x3F808000
// becomes 0x3F800000, while 0x3F818000 becomes 0x3F820000.
float bfloat16(float v) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    bits += 0x7FFF + ((bits >> 16) & 1);
    return std::bit_cast<float>(bits & 0xFFFF0000u);
}

struct TileCase {
    const char* name;
    // Sizes after op(): a is rows x k and b is k x cols, however they are stored.
    std::int64_t rows, cols, k;
    bool transA, transB;
    bool halfA, halfB;
    std::int64_t pad; // elements past each row of the operands and of c
};

// An operand of `rows` x `cols` (as op() reads it) laid out as the case says.
struct Operand {
    // Kept for fp16 operands too, since at() reads the expected values from here.
    std::vector<float> values; // as laid out
    std::vector<std::uint16_t> half;
    std::int64_t ld = 0;
    bool transposed = false;

    // A transposed operand is stored as cols rows of `rows` elements. For a 30 x 70 transposed
    // operand without padding, ld is 30 and 70 stored rows make 2100 values.
    Operand(std::int64_t rows, std::int64_t cols, bool trans, bool asHalf, std::int64_t pad, int seed)
        : ld((trans ? rows : cols) + pad), transposed(trans) {
        // Filled in the body because values is declared before ld and would otherwise be built
        // from an unset ld. The padding gets irregular values as well, so a kernel that steps by
        // the wrong row length sums wrong terms.
        values = irregular((trans ? cols : rows) * ld, seed);
        if (asHalf) {
            half.resize(values.size());
            convertFloatToHalf(values, half);
        }
    }
    [[nodiscard]] float at(std::int64_t r, std::int64_t c) const {
        return values[static_cast<std::size_t>(transposed ? c * ld + r : r * ld + c)];
    }
    // Points into this operand's vectors, so the operand must outlive the view.
    [[nodiscard]] TileOperand view() const {
        return {half.empty() ? values.data() : nullptr, half.empty() ? nullptr : half.data(), ld, transposed};
    }
};

// Each case is run by both product tests. The odd k (37, 3, 41 and 77) also leave the BF16 kernel,
// which sums pairs, a last term without a partner.
const TileCase kCases[] = {
    {"whole panels, one block of terms", 24, 64, 40, false, false, false, false, 0},
    {"edges of rows and columns", 29, 75, 37, false, false, false, false, 0},
    {"fewer terms than a vector", 13, 40, 3, false, false, false, false, 0},
    {"several blocks of terms, uneven", 14, 33, 600, false, true, false, false, 0},
    {"transposed a, fp16 b rows", 30, 50, 70, true, true, false, true, 0},
    {"fp16 a and b, b transposed", 36, 96, 300, false, true, true, true, 0},
    {"fp16 a transposed, b along rows", 25, 47, 41, true, false, true, true, 0},
    {"wide leading dimensions", 26, 35, 77, false, false, true, false, 5},
    {"one row", 1, 70, 90, false, true, false, true, 3},
};

// The fp32 kernels sum each block of productSumBlock(k) terms as a chain of fused multiply-adds
// in order, and add the blocks to the result in order: this gives their exact bits.
TEST(ProductKernels, Fp32KernelsGiveTheBitsOfBlockedFusedSums) {
    for (const ProductKernel kernel : supportedProductKernels()) {
        // multiplyTile does not take blas, and the BF16 kernel rounds its operands, so neither can
        // be held to these bits.
        if (kernel != ProductKernel::avx2 && kernel != ProductKernel::avx512) continue;
        SCOPED_TRACE(std::string(toRaw(kernel)));
        for (const TileCase& t : kCases) {
            SCOPED_TRACE(t.name);
            const Operand a(t.rows, t.k, t.transA, t.halfA, t.pad, 1),
                b(t.k, t.cols, t.transB, t.halfB, t.pad, 2);
            const std::int64_t ldc = t.cols + t.pad;
            // The 99s show two things: the product must replace what c held rather than add to it,
            // and the padding after each row must come through unchanged.
            std::vector<float> c(static_cast<std::size_t>(t.rows * ldc), 99.0f);
            // Twice, the second time with the packed b kept.
            const BVersion version{newOperandVersion()};
            // Only the result of the second run is compared, so a fault in reusing the kept panels
            // shows up.
            for (int run = 0; run < 2; ++run)
                multiplyTile(kernel, a.view(), b.view(), t.rows, t.cols, t.k, c.data(), ldc, version);
            const std::int64_t block = productSumBlock(t.k);
            for (std::int64_t i = 0; i < t.rows; ++i) {
                for (std::int64_t j = 0; j < t.cols; ++j) {
                    float want = 0;
                    for (std::int64_t p0 = 0; p0 < t.k; p0 += block) {
                        float sum = 0;
                        // std::fma rounds once per term; a separate multiply and add would round
                        // twice and could differ in the last bit. Were the block 256, k = 600
                        // would make chains of 256, 256 and 88 terms.
                        for (std::int64_t p = p0; p < std::min(t.k, p0 + block); ++p)
                            sum = std::fma(a.at(i, p), b.at(p, j), sum);
                        want = p0 == 0 ? sum : want + sum;
                    }
                    // Compared as bits because float equality would let +0 pass for -0.
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(c[static_cast<std::size_t>(i * ldc + j)]),
                              std::bit_cast<std::uint32_t>(want))
                        << i << ", " << j;
                }
                for (std::int64_t j = t.cols; j < ldc; ++j)
                    ASSERT_EQ(c[static_cast<std::size_t>(i * ldc + j)], 99.0f);
            }
        }
    }
}

// The BF16 kernel multiplies the operands rounded to bfloat16, two terms at a time: its sums are
// those of the rounded operands within float32 rounding.
TEST(ProductKernels, Bf16KernelSumsTheOperandsRoundedToBfloat16) {
    const auto supported = supportedProductKernels();
    if (std::find(supported.begin(), supported.end(), ProductKernel::avx512Bf16) == supported.end())
        GTEST_SKIP() << "this processor has no AVX-512 BF16";
    for (const TileCase& t : kCases) {
        SCOPED_TRACE(t.name);
        const Operand a(t.rows, t.k, t.transA, t.halfA, t.pad, 1),
            b(t.k, t.cols, t.transB, t.halfB, t.pad, 2);
        const std::int64_t ldc = t.cols + t.pad;
        std::vector<float> c(static_cast<std::size_t>(t.rows * ldc), 99.0f);
        // The default version has number 0, so no packed b is matched from an earlier call.
        multiplyTile(ProductKernel::avx512Bf16, a.view(), b.view(), t.rows, t.cols, t.k, c.data(), ldc, {});
        for (std::int64_t i = 0; i < t.rows; ++i) {
            for (std::int64_t j = 0; j < t.cols; ++j) {
                double want = 0, size = 0;
                for (std::int64_t p = 0; p < t.k; ++p) {
                    // Two bfloat16 significands of 8 bits multiply to at most 16, so each term is
                    // exact in double.
                    const double term = static_cast<double>(bfloat16(a.at(i, p))) * bfloat16(b.at(p, j));
                    want += term;
                    size += std::abs(term);
                }
                // The tolerance follows the sum of magnitudes, not the result, because terms of
                // opposite sign may cancel to almost nothing while their rounding errors remain.
                // With 600 terms of at most 4 it is at most 0.0024. The tiny constant keeps it
                // above zero when every term is zero.
                ASSERT_NEAR(c[static_cast<std::size_t>(i * ldc + j)], want, 1e-6 * size + 1e-30)
                    << i << ", " << j;
            }
            for (std::int64_t j = t.cols; j < ldc; ++j)
                ASSERT_EQ(c[static_cast<std::size_t>(i * ldc + j)], 99.0f);
        }
    }
}

// The supported lists are made up, so every row is checked on any processor.
TEST(ProductKernels, TheSettingChoosesAmongWhatTheProcessorRuns) {
    using enum ProductKernel;
    struct Case {
        const char* setting;
        std::vector<ProductKernel> supported;
        ProductKernel chosen;
        const char* why;
    };
    // BF16 is chosen only when named, even where it is the widest. A name the processor cannot run
    // falls to the widest kernels below it, while an unknown name, such as one in the wrong case,
    // is treated as if unset.
    const Case cases[] = {
        {"", {blas, avx2, avx512, avx512Bf16}, avx512, "the widest fp32 kernels this processor runs"},
        {"", {blas, avx2}, avx2, "the widest fp32 kernels this processor runs"},
        {"", {blas}, blas, "the widest fp32 kernels this processor runs"},
        {"avx2", {blas, avx2, avx512}, avx2, "SORABENI_PRODUCT_KERNELS=avx2"},
        {"blas", {blas, avx2, avx512}, blas, "SORABENI_PRODUCT_KERNELS=blas"},
        {"avx512-bf16", {blas, avx2, avx512, avx512Bf16}, avx512Bf16, "SORABENI_PRODUCT_KERNELS=avx512-bf16"},
        {"avx512-bf16",
         {blas, avx2, avx512},
         avx512,
         "SORABENI_PRODUCT_KERNELS=avx512-bf16, which this processor cannot run"},
        {"avx512", {blas, avx2}, avx2, "SORABENI_PRODUCT_KERNELS=avx512, which this processor cannot run"},
        {"AVX512",
         {blas, avx2, avx512},
         avx512,
         "SORABENI_PRODUCT_KERNELS=AVX512 names no kernels (blas, avx2, avx512, avx512-bf16)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const ProductKernelChoice choice = chooseProductKernel(c.setting, c.supported);
        EXPECT_EQ(choice.kernel, c.chosen);
        EXPECT_EQ(choice.why, c.why);
    }
}

// The setting narrows the row kernels with the products, and the start-up log says what they run.
// Each case in a process of its own: the setting is read once.
TEST(ProductKernels, TheSettingNarrowsTheRowKernelsToo) {
    // This style runs the test program afresh for each child, so the child has not yet read the
    // setting when it reaches the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using enum ProductKernel;
    struct Case {
        const char* setting;
        ProductKernel kernel;
        bool avx2, avx512;
        const char* rows;
    };
    // The features nest: choosing avx512 leaves avx2 on as well.
    const Case cases[] = {
        {"blas", blas, false, false, "row kernels plain loops"},
        {"avx2", avx2, true, false, "row kernels AVX2, eight lanes"},
        {"avx512", avx512, true, true, "row kernels AVX-512, sixteen lanes"},
    };
    const auto supported = supportedProductKernels();
    for (const Case& c : cases) {
        // Where the processor lacks these kernels the choice would fall back to narrower ones and
        // the comparison below would fail.
        if (std::find(supported.begin(), supported.end(), c.kernel) == supported.end()) continue;
        SCOPED_TRACE(c.setting);
        // The variable has to be set before the first call that reads the choice. The child
        // reports through its exit code, since the parent sees only that and stderr, where the
        // report is printed to explain a failure. hasHalfInstructions() is expected to follow
        // avx2, which includes F16C.
        EXPECT_EXIT(
            {
                const platform::testing::ScopedEnvironmentVariable setting("SORABENI_PRODUCT_KERNELS",
                                                                           c.setting);
                const VectorFeatures& used = vectorFeatures();
                const std::string report = productKernelReport();
                std::fprintf(stderr, "%s\n", report.c_str());
                const bool ok = productKernel() == c.kernel && used.avx2 == c.avx2 &&
                                used.avx512 == c.avx512 && hasHalfInstructions() == c.avx2 &&
                                report.find(c.rows) != std::string::npos;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
} // namespace platform::ml
