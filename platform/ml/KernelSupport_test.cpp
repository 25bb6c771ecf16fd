/*
 * Checks the matrix products, the fp16 conversions and the recycled storage of the kernels against
 * slow, plain definitions. A product test describes its shape as a GemmCase, has prepare build the
 * operands and the call, optionally switches some of them to fp16 with useHalf, runs the call and
 * compares the result with reference. The call holds raw pointers into the prepared buffers, so
 * these and the fp16 copies must stay alive until it returns. The input values are chosen so that
 * sums come out exact, which lets many tests demand equality where others allow a tolerance. Tests
 * that change the kernel thread count first create a ThreadCountGuard.
 */
#include "platform/ml/KernelSupport.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::ml {
namespace {

using testing::forEachProductKernel;
using testing::ThreadCountGuard;

// Repeatable test data: multiples of 1/8 from -1.375 to 1.375, repeating every 23 elements, with
// the seed shifting the pattern. For seed 1, element 0 is (11 % 23 - 11) / 8 = 0 and element 1 is
// (48 % 23 - 11) / 8 = -1.125. Products of two values are multiples of 1/64, so float32 sums of
// them stay exact in any order while they are below 2^18 in magnitude. Changing the factor or the
// range would break the tests that compare with equality.
std::vector<float> values(std::int64_t count, int seed) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>((i * 37 + seed * 11) % 23 - 11) * 0.125f;
    return v;
}

// One product shape: op(A) is m x k, op(B) is k x n. The bias flags decide both whether prepare
// passes the bias and whether reference adds it, so the two stay in step.
struct GemmCase {
    const char* name;
    bool transA, transB;
    std::int64_t m, n, k;
    std::int64_t pad; // extra elements per row of every operand, to test leading dimensions
    bool rowBias, columnBias;
};

// The product by definition, in double.
std::vector<double> reference(const GemmCase& c, const std::vector<float>& a, std::int64_t lda,
                              const std::vector<float>& b, std::int64_t ldb, const std::vector<float>& rb,
                              const std::vector<float>& cb) {
    // The result is dense, n values per row, whatever padding the operands have. Callers therefore
    // index it with i * n + j but index c with i * ldc + j.
    std::vector<double> out(static_cast<std::size_t>(c.m * c.n));
    for (std::int64_t i = 0; i < c.m; ++i)
        for (std::int64_t j = 0; j < c.n; ++j) {
            // With k = 0 the inner loop never runs and the element is just its biases. Starting
            // from +0 also means a sum that cancels out is +0, never -0.
            double s = 0;
            for (std::int64_t p = 0; p < c.k; ++p) {
                // A transposed operand is stored k x m, so its element (i, p) lies in stored row
                // p, column i. With lda = 393, i = 2 and p = 4 that is index 4 * 393 + 2 = 1574.
                const float av = c.transA ? a[static_cast<std::size_t>(p * lda + i)]
                                          : a[static_cast<std::size_t>(i * lda + p)];
                const float bv = c.transB ? b[static_cast<std::size_t>(j * ldb + p)]
                                          : b[static_cast<std::size_t>(p * ldb + j)];
                s += static_cast<double>(av) * bv;
            }
            // The bias vectors are read only when their flag is set, so callers may pass empty
            // ones for a case without bias.
            if (c.rowBias) s += rb[static_cast<std::size_t>(i)];
            if (c.columnBias) s += cb[static_cast<std::size_t>(j)];
            out[static_cast<std::size_t>(i * c.n + j)] = s;
        }
    return out;
}

// Owns the buffers that call points into. Moving it is fine, because a moved vector keeps its heap
// block and the pointers stay valid; a copy's call would still point into the buffers of the
// original.
struct Prepared {
    std::vector<float> a, b, c, rb, cb;
    GemmCall call;
};

Prepared prepare(const GemmCase& t) {
    Prepared p;
    // Stored dimensions, before op is applied. The leading dimension is the stored column count
    // plus the padding: a transposed A with m = 390, k = 5 and pad = 3 is stored as 5 rows of 390
    // values, 393 apart.
    const std::int64_t aRows = t.transA ? t.k : t.m, aCols = t.transA ? t.m : t.k;
    const std::int64_t bRows = t.transB ? t.n : t.k, bCols = t.transB ? t.k : t.n;
    const std::int64_t lda = aCols + t.pad, ldb = bCols + t.pad, ldc = t.n + t.pad;
    // At least one element is allocated even when a dimension is 0, so data() gives a real
    // address, and the leading dimensions below are likewise raised to at least 1.
    p.a = values(std::max<std::int64_t>(aRows * lda, 1), 1);
    p.b = values(std::max<std::int64_t>(bRows * ldb, 1), 2);
    // The 99 marks what the product has not written: it shows up in skipped elements, and must
    // still be there in the padding between rows.
    p.c.assign(static_cast<std::size_t>(std::max<std::int64_t>(t.m * ldc, 1)), 99.0f);
    p.rb = values(t.m, 3);
    p.cb = values(t.n, 4);
    // Positional initialisation: the order must follow the first members of GemmCall, from transA
    // to columnBias. The members after those keep their defaults, so a prepared call starts with
    // float32 operands, no row maker and no operation after the product.
    p.call = {t.transA,
              t.transB,
              t.m,
              t.n,
              t.k,
              p.a.data(),
              std::max<std::int64_t>(lda, 1),
              p.b.data(),
              std::max<std::int64_t>(ldb, 1),
              p.c.data(),
              std::max<std::int64_t>(ldc, 1),
              t.rowBias ? p.rb.data() : nullptr,
              t.columnBias ? p.cb.data() : nullptr};
    return p;
}

// The same product with some operands in fp16. The test values are multiples of 1/8 below 2 in
// magnitude, exact in fp16, and every sum of their products is exact in float32.
struct HalfOperands {
    std::vector<std::uint16_t> a, b, c;
};

// Converts the chosen operands of p and redirects its call to them, clearing the float pointer so
// that only one form is set. The caller must keep the returned object until the product has run.
// p.a and p.b keep their float values, so reference can still read them; any change to them has to
// be made before this call, or converted again.
HalfOperands useHalf(Prepared& p, bool a, bool b, bool c) {
    HalfOperands h;
    if (a) {
        h.a.resize(p.a.size());
        convertFloatToHalf(p.a, h.a);
        p.call.a = nullptr;
        p.call.aHalf = h.a.data();
    }
    if (b) {
        h.b.resize(p.b.size());
        convertFloatToHalf(p.b, h.b);
        p.call.b = nullptr;
        p.call.bHalf = h.b.data();
    }
    if (c) {
        // For an fp16 result this pattern plays the part that 99 plays in the float32 buffer. The
        // product then writes here, and p.c stays as prepare left it.
        h.c.assign(p.c.size(), 0x7777);
        p.call.c = nullptr;
        p.call.cHalf = h.c.data();
    }
    return h;
}

TEST(KernelSupport, GemmMatchesTheDefinitionOnEveryTileLayout) {
    forEachProductKernel([&] {
        const GemmCase cases[] = {
            {"small, one call", false, false, 3, 4, 5, 0, false, false},
            {"tiled both ways", false, false, 400, 700, 9, 0, false, false},
            {"tiled, a transposed", true, false, 400, 530, 7, 0, false, false},
            {"tiled, b transposed, column bias", false, true, 420, 600, 8, 0, false, true},
            {"both transposed, row bias", true, true, 410, 530, 6, 0, true, false},
            {"leading dimensions wider than the data", true, true, 390, 515, 5, 3, true, true},
            {"one row against many columns", false, true, 1, 1500, 64, 0, false, true},
            {"no inner dimension gives the bias alone", false, false, 4, 3, 0, 0, true, true},
        };
        for (const auto& t : cases) {
            SCOPED_TRACE(t.name);
            Prepared p = prepare(t);
            gemm(p.call);
            // Reads the operands through the same leading dimensions the call used, so padded and
            // transposed cases are compared on the same elements.
            const auto expected = reference(t, p.a, p.call.lda, p.b, p.call.ldb, p.rb, p.cb);
            for (std::int64_t i = 0; i < t.m; ++i)
                for (std::int64_t j = 0; j < t.n; ++j)
                    ASSERT_NEAR(p.c[static_cast<std::size_t>(i * p.call.ldc + j)],
                                expected[static_cast<std::size_t>(i * t.n + j)], 1e-3)
                        << i << ", " << j;
            // Padding between rows of c is left alone.
            for (std::int64_t i = 0; i < t.m; ++i)
                for (std::int64_t j = t.n; j < p.call.ldc; ++j)
                    ASSERT_EQ(p.c[static_cast<std::size_t>(i * p.call.ldc + j)], 99.0f);
        }
    });
}

TEST(KernelSupport, GemmResultsDoNotDependOnTheThreadCount) {
    // Declared before the thread count is first changed, so it lives through every change made in
    // the loops below.
    const ThreadCountGuard guard;
    forEachProductKernel([&] {
        // Values that make rounding order visible; fp16 weights as the encoder passes them.
        const GemmCase t{"", false, true, 800, 1100, 40, 0, false, true};
        for (const bool half : {false, true}) {
            SCOPED_TRACE(half ? "fp16 weights" : "float32");
            std::vector<std::vector<float>> results;
            for (const int threads : {1, 3, 8}) {
                setKernelThreadCount(threads);
                Prepared p = prepare(t);
                // Factors from 1.000 to 1.006 make the products inexact in float32, so summing
                // them in another order could change the last bits. With the plain test values
                // every order gives the same sum and the test would prove nothing. This must come
                // before useHalf, though here a stays float32.
                for (std::size_t i = 0; i < p.a.size(); ++i)
                    p.a[i] *= 1.0f + static_cast<float>(i % 7) * 1e-3f;
                const HalfOperands h = useHalf(p, false, half, false);
                gemm(p.call);
                results.push_back(p.c);
            }
            // Compares bytes, not values: the one-thread result is the baseline, and even a
            // difference in the last bit or in the sign of a zero fails.
            for (std::size_t r = 1; r < results.size(); ++r)
                EXPECT_EQ(
                    0, std::memcmp(results[0].data(), results[r].data(), results[0].size() * sizeof(float)));
        }
    });
}

TEST(KernelSupport, GemmBatchRunsEveryCall) {
    forEachProductKernel([&] {
        // Twelve heads at once, as attention products come.
        const GemmCase t{"", false, true, 40, 40, 16, 0, false, false};
        std::vector<Prepared> heads;
        for (int h = 0; h < 12; ++h) heads.push_back(prepare(t));
        std::vector<GemmCall> calls;
        // Copies of the calls, whose pointers lead into heads; the vector of heads has to outlive
        // the batch.
        for (auto& h : heads) calls.push_back(h.call);
        gemmBatch(calls);
        // One reference serves all twelve heads, since prepare gives each the same values in
        // buffers of its own. A call that was skipped would still hold 99 in its c.
        const auto expected =
            reference(t, heads[0].a, heads[0].call.lda, heads[0].b, heads[0].call.ldb, {}, {});
        for (const auto& h : heads)
            for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(h.c[i], expected[i], 1e-3);
    });
}

TEST(KernelSupport, GemmWithHalfOperandsGivesTheFloatProduct) {
    forEachProductKernel([&] {
        // The three flags choose which of a, b and c are fp16. halfBias only makes sense where the
        // shape has a column bias: reference adds the bias by the shape's flag alone.
        struct Case {
            GemmCase shape;
            bool a, b, c;
            bool halfBias = false; // the column bias in fp16 too
        };
        const Case cases[] = {
            {{"weights in fp16, many rows", false, true, 400, 700, 40, 0, false, true}, false, true, false},
            {{"weights and bias in fp16, many rows", false, true, 400, 700, 40, 0, false, true},
             false,
             true,
             true,
             true},
            {{"one row against fp16 weight rows and an fp16 bias", false, true, 1, 1500, 70, 0, false, true},
             true,
             true,
             true,
             true},
            {{"long sums use narrower blocks", false, true, 20, 400, 8300, 0, false, false},
             false,
             true,
             true},
            {{"everything fp16, a transposed", true, false, 400, 530, 7, 0, true, false}, true, true, true},
            {{"fp16 result of float inputs", false, false, 420, 600, 8, 0, false, true}, false, false, true},
            {{"wide leading dimensions", true, true, 390, 515, 5, 3, true, true}, true, true, true},
            {{"one row against fp16 weight rows", false, true, 1, 1500, 70, 0, false, true},
             false,
             true,
             true},
            {{"one row against fp16 weight columns", false, false, 1, 600, 45, 0, false, false},
             true,
             true,
             false},
            {{"one row against a few fp16 weight columns", false, false, 1, 45, 37, 0, false, true},
             true,
             true,
             true},
            {{"one strided row", true, false, 1, 700, 400, 2, false, true}, false, true, false},
            {{"one strided fp16 row against fp16 weight rows", true, true, 1, 900, 70, 2, false, false},
             true,
             true,
             false},
            {{"no inner dimension", false, true, 4, 3, 0, 0, true, true}, true, true, true},
        };
        for (const auto& t : cases) {
            SCOPED_TRACE(t.shape.name);
            Prepared p = prepare(t.shape);
            const auto expected = reference(t.shape, p.a, p.call.lda, p.b, p.call.ldb, p.rb, p.cb);
            // Taken after the reference, which reads the float copies; the fp16 ones hold the same
            // values exactly. Even the longest sums fit: 8300 products of at most 1.890625 stay
            // below 15693, within both float32's exact range for multiples of 1/64 and fp16's
            // finite range.
            const HalfOperands h = useHalf(p, t.a, t.b, t.c);
            std::vector<std::uint16_t> bias(p.cb.size());
            // The fp16 bias replaces the float one, so the call carries a single column bias. The
            // vector is declared outside the branch because the product reads it later.
            if (t.halfBias) {
                convertFloatToHalf(p.cb, bias);
                p.call.columnBias = nullptr;
                p.call.columnBiasHalf = bias.data();
            }
            gemm(p.call);
            for (std::int64_t i = 0; i < t.shape.m; ++i) {
                for (std::int64_t j = 0; j < t.shape.n; ++j) {
                    const auto at = static_cast<std::size_t>(i * p.call.ldc + j);
                    const auto want =
                        static_cast<float>(expected[static_cast<std::size_t>(i * t.shape.n + j)]);
                    // The expected value is exact in float32 and is rounded to fp16 once, so a
                    // kernel that rounded partial sums would differ. From 32 upwards fp16 steps by
                    // 1/32 or more, so multiples of 1/64 really do get rounded here. The fp16
                    // comparison is of bits, so a zero of the wrong sign fails as well.
                    if (t.c)
                        ASSERT_EQ(h.c[at], floatToHalfBits(want)) << i << ", " << j;
                    else
                        ASSERT_EQ(p.c[at], want) << i << ", " << j;
                }
                for (std::int64_t j = t.shape.n; j < p.call.ldc; ++j) {
                    const auto at = static_cast<std::size_t>(i * p.call.ldc + j);
                    if (t.c)
                        ASSERT_EQ(h.c[at], 0x7777);
                    else
                        ASSERT_EQ(p.c[at], 99.0f);
                }
            }
        }
    });
}

TEST(KernelSupport, OneRowProductsRunInTurnKeepTheirResults) {
    const ThreadCountGuard guard;
    setKernelThreadCount(4);
    // A decoder step's linears come in the same order every step; from the second step on, each
    // tells the threads the next one's weights. Two single products and a batch, in turn: two
    // products of fp16 rows (each thread widens the rows itself) around one of no columns.
    const GemmCase shapes[] = {{"", false, true, 1, 1500, 200, 0, false, true},
                               {"", false, true, 1, 700, 400, 3, false, false},
                               {"", false, true, 1, 900, 300, 0, false, false},
                               {"", false, true, 1, 0, 300, 0, false, false},
                               {"", false, true, 1, 1000, 300, 0, false, true}};
    const bool halfRows[] = {false, false, true, true, true};
    std::vector<Prepared> products;
    std::vector<HalfOperands> halves;
    std::vector<std::vector<double>> expected;
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        const GemmCase& t = shapes[i];
        // Growing this vector moves its elements, which leaves the buffers where they are, so the
        // pointers in earlier calls remain valid. The same holds for halves.
        products.push_back(prepare(t));
        expected.push_back(reference(t, products.back().a, products.back().call.lda, products.back().b,
                                     products.back().call.ldb, products.back().rb, products.back().cb));
        halves.push_back(useHalf(products.back(), halfRows[i], true, false));
    }
    for (int round = 0; round < 50; ++round) {
        gemm(products[0].call);
        gemm(products[1].call);
        // The middle product has n = 0: it has nothing to write, but the batch must accept it
        // between two others without disturbing their rows.
        const GemmCall batch[] = {products[2].call, products[3].call, products[4].call};
        gemmBatch(batch);
        for (std::size_t p = 0; p < products.size(); ++p) {
            for (std::int64_t j = 0; j < shapes[p].n; ++j)
                ASSERT_EQ(products[p].c[static_cast<std::size_t>(j)],
                          static_cast<float>(expected[p][static_cast<std::size_t>(j)]))
                    << "round " << round << ", product " << p << ", column " << j;
            // Wipes the results so that the next round has to produce them again; otherwise a
            // product that did nothing would pass on the values left from the round before.
            std::fill(products[p].c.begin(), products[p].c.end(), 99.0f);
        }
    }
}

TEST(KernelSupport, OneRowReadByAMakerAndAsItIsGivesEachProductItsOwnRow) {
    const ThreadCountGuard guard;
    // Widens the row and doubles it, as a normalisation would make another row of the same one.
    const auto doubled = [](const void*, const std::uint16_t* from, std::int64_t n, float* to) {
        // The context is unused, and the lambda captures nothing, which is what lets it convert to
        // the plain function pointer rowMaker. Doubling is exact, so the expected result is
        // exactly twice that of the plain row.
        for (std::int64_t i = 0; i < n; ++i) to[i] = 2.0f * halfBitsToFloat(from[i]);
    };
    const GemmCase t{"", false, true, 1, 900, 70, 0, false, false};
    for (const int threads : {1, 4})
        for (const bool makerFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, maker first: " + std::to_string(makerFirst));
            setKernelThreadCount(threads);
            // Both are built from the same case and so hold equal values; one reference covers
            // them, doubled for the product with the maker.
            Prepared made = prepare(t), plain = prepare(t);
            const auto expected = reference(t, plain.a, plain.call.lda, plain.b, plain.call.ldb, {}, {});
            const HalfOperands halfMade = useHalf(made, true, true, false);
            const HalfOperands halfPlain = useHalf(plain, false, true, false);
            plain.call.a = nullptr;
            plain.call.aHalf = made.call.aHalf; // one row, read both ways
            made.call.rowMaker = doubled;
            // Both calls name the same aHalf address but need different float32 rows. A thread
            // that kept a prepared row by its address alone would hand the second call the row of
            // the first, so both orders are tried.
            const GemmCall batch[] = {makerFirst ? made.call : plain.call,
                                      makerFirst ? plain.call : made.call};
            gemmBatch(batch);
            for (std::size_t j = 0; j < expected.size(); ++j) {
                ASSERT_EQ(made.c[j], static_cast<float>(2.0 * expected[j])) << j;
                ASSERT_EQ(plain.c[j], static_cast<float>(expected[j])) << j;
            }
        }
}

TEST(KernelSupport, GemmReadsNewHalfValuesAtAReusedAddress) {
    forEachProductKernel([&] {
        // Products reuse widened blocks between tiles; a later product over the same memory must
        // not see the earlier values.
        const GemmCase t{"", false, true, 600, 520, 30, 0, false, false};
        Prepared p = prepare(t);
        HalfOperands h = useHalf(p, false, true, false);
        // Run only to let the kernels read the first values of b; its result is not checked, and
        // the second product overwrites c.
        gemm(p.call);
        for (auto& v : p.b) v = -v;
        // Writes into the existing h.b without resizing, so the address in the call stays the same
        // while each value changes sign. A block kept from the first product would give results of
        // the opposite sign.
        convertFloatToHalf(p.b, h.b);
        gemm(p.call);
        const auto expected = reference(t, p.a, p.call.lda, p.b, p.call.ldb, {}, {});
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(p.c[i], static_cast<float>(expected[i])) << i;
    });
}

TEST(KernelSupport, HalfBlockConversionsMatchTheScalarRulesBitForBit) {
    // Each of the 65536 fp16 patterns once, then 0, 1 and 2 again: the odd length 65539 leaves a
    // remainder after blocks of 4, 8 or 16, so the tail of a block conversion is exercised too.
    std::vector<std::uint16_t> halves(65536 + 3);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
    std::vector<float> widened(halves.size());
    halfToFloat(halves, widened);
    // Compared as bits because a NaN is unequal to itself and -0 equals +0 as floats.
    for (std::size_t i = 0; i < halves.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[i]),
                  std::bit_cast<std::uint32_t>(halfBitsToFloat(halves[i])))
            << i;

    // Every 4099th float32 bit pattern, then the edges: ties, overflow, subnormals, NaN payloads.
    std::vector<float> floats;
    // The counter is 64 bits wide so the loop can end: a 32-bit one would wrap and never exceed
    // 0xFFFFFFFF.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099)
        floats.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    // With ties going to even, 65519.99 rounds down to 65504, the largest finite fp16, while 65520
    // lies halfway to 65536 and becomes infinity. 1 + 2^-11 ties down to 1 and 1 + 3 * 2^-11 ties
    // up to 1 + 2^-9. 2^-25 is half the smallest subnormal and ties to 0, but one and a half times
    // that rounds up to 2^-24.
    for (const float f : {65504.0f, 65519.99f, 65520.0f, -65520.0f, 1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f,
                          0x1p-24f, 0x1p-25f, 0x1.8p-25f, -0.0f, std::numeric_limits<float>::infinity(),
                          std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFC12345u)})
        floats.push_back(f);
    std::vector<std::uint16_t> narrowed(floats.size());
    floatToHalf(floats, narrowed);
    for (std::size_t i = 0; i < floats.size(); ++i)
        ASSERT_EQ(narrowed[i], floatToHalfBits(floats[i])) << floats[i] << " at " << i;
}

TEST(KernelSupport, RecycledTensorsStartAtZero) {
    struct Case {
        const char* name;
        DType type;
        Shape shape;
        bool constructed; // Tensor(type, shape) rather than recycledTensor
    };
    // The order matters for the last case: 300 x 200 int32 values take 240000 bytes, the same as
    // the large fp32 case, so a buffer dirtied and freed there can be the one it is given.
    const Case cases[] = {
        {"small, from the allocator", DType::fp32, {3, 5}, false},
        {"large, from the cache", DType::fp32, {300, 200}, false},
        {"large fp16", DType::fp16, {70000}, false},
        {"empty", DType::fp32, {0, 4}, false},
        {"constructed over a cached buffer", DType::int32, {300, 200}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            // The second round takes the buffer the first one dirtied and freed.
            const Tensor t = c.constructed ? Tensor(c.type, c.shape) : recycledTensor(c.type, c.shape);
            ASSERT_EQ(t.shape(), c.shape);
            // Holds for the shape {0, 4} too: a tensor without elements does not count as empty().
            ASSERT_FALSE(t.empty());
            for (std::int64_t i = 0; i < t.byteSize(); ++i) ASSERT_EQ(t.bytes()[i], std::byte{0}) << i;
            // Dirties the storage just before t is destroyed at the end of the round, so a buffer
            // reused without clearing would show 0x5a bytes.
            if (t.byteSize() > 0) std::memset(t.mutableBytes(), 0x5a, static_cast<std::size_t>(t.byteSize()));
        }
    }
    // 2^60 elements of 4 bytes are 2^62 bytes, which still fits a signed 64-bit integer, so
    // catching only a wrapped product would not be enough. The error must be MLModelError, not a
    // failed allocation; a negative dimension is refused the same way.
    EXPECT_THROW((void)recycledTensor(DType::fp32, {std::int64_t{1} << 30, std::int64_t{1} << 30}),
                 MLModelError);
    EXPECT_THROW((void)recycledTensor(DType::fp32, {-1, 4}), MLModelError);
}

TEST(KernelSupport, HalfConversionsCoverLargeTensors) {
    // Large enough to be split across threads; odd so the last chunk is short.
    const std::int64_t n = 3 * (1 << 16) + 5;
    // n is 196613. The values run through the integers from -1024 to 1024, each exact in fp16, so
    // converting there and back must return the very same bits.
    Tensor half(DType::fp16, {n});
    std::vector<float> source(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        source[static_cast<std::size_t>(i)] = static_cast<float>(i % 2049) - 1024.0f;
    convertFloatToHalf(source, std::span(half.mut<std::uint16_t>(), source.size()));
    const FloatInput in(half);
    ASSERT_EQ(in.span().size(), source.size());
    // Fill data() first, then call finish(), which rounds the floats into the fp16 tensor.
    FloatOutput out(DType::fp16, {n});
    std::copy(in.span().begin(), in.span().end(), out.data());
    const Tensor back = out.finish();
    for (std::int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(in[i], source[static_cast<std::size_t>(i)]) << i;
        ASSERT_EQ(back.as<std::uint16_t>()[i], half.as<std::uint16_t>()[i]) << i;
    }
}

} // namespace
} // namespace platform::ml
