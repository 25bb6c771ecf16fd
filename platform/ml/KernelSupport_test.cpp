#include "platform/ml/KernelSupport.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/Parallel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace platform::ml {
namespace {

// Restores the process-wide thread count when a test changes it.
class ThreadCountGuard {
public:
    ThreadCountGuard() : saved_(kernelThreadCount()) {}
    ~ThreadCountGuard() { setKernelThreadCount(saved_); }
    ThreadCountGuard(const ThreadCountGuard&) = delete;
    ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

private:
    int saved_;
};

std::vector<float> values(std::int64_t count, int seed) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>((i * 37 + seed * 11) % 23 - 11) * 0.125f;
    return v;
}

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
    std::vector<double> out(static_cast<std::size_t>(c.m * c.n));
    for (std::int64_t i = 0; i < c.m; ++i)
        for (std::int64_t j = 0; j < c.n; ++j) {
            double s = 0;
            for (std::int64_t p = 0; p < c.k; ++p) {
                const float av = c.transA ? a[static_cast<std::size_t>(p * lda + i)]
                                          : a[static_cast<std::size_t>(i * lda + p)];
                const float bv = c.transB ? b[static_cast<std::size_t>(j * ldb + p)]
                                          : b[static_cast<std::size_t>(p * ldb + j)];
                s += static_cast<double>(av) * bv;
            }
            if (c.rowBias) s += rb[static_cast<std::size_t>(i)];
            if (c.columnBias) s += cb[static_cast<std::size_t>(j)];
            out[static_cast<std::size_t>(i * c.n + j)] = s;
        }
    return out;
}

struct Prepared {
    std::vector<float> a, b, c, rb, cb;
    GemmCall call;
};

Prepared prepare(const GemmCase& t) {
    Prepared p;
    const std::int64_t aRows = t.transA ? t.k : t.m, aCols = t.transA ? t.m : t.k;
    const std::int64_t bRows = t.transB ? t.n : t.k, bCols = t.transB ? t.k : t.n;
    const std::int64_t lda = aCols + t.pad, ldb = bCols + t.pad, ldc = t.n + t.pad;
    p.a = values(std::max<std::int64_t>(aRows * lda, 1), 1);
    p.b = values(std::max<std::int64_t>(bRows * ldb, 1), 2);
    p.c.assign(static_cast<std::size_t>(std::max<std::int64_t>(t.m * ldc, 1)), 99.0f);
    p.rb = values(t.m, 3);
    p.cb = values(t.n, 4);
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

TEST(KernelSupport, GemmMatchesTheDefinitionOnEveryTileLayout) {
    const GemmCase cases[] = {
        {"small, one call", false, false, 3, 4, 5, 0, false, false},
        {"tiled both ways", false, false, 300, 700, 9, 0, false, false},
        {"tiled, a transposed", true, false, 300, 530, 7, 0, false, false},
        {"tiled, b transposed, column bias", false, true, 270, 600, 8, 0, false, true},
        {"both transposed, row bias", true, true, 260, 520, 6, 0, true, false},
        {"leading dimensions wider than the data", true, true, 280, 515, 5, 3, true, true},
        {"one row against many columns", false, true, 1, 1500, 64, 0, false, true},
        {"no inner dimension gives the bias alone", false, false, 4, 3, 0, 0, true, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Prepared p = prepare(t);
        gemm(p.call);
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
}

TEST(KernelSupport, GemmResultsDoNotDependOnTheThreadCount) {
    const ThreadCountGuard guard;
    const GemmCase t{"", false, true, 300, 700, 40, 0, false, true};
    std::vector<std::vector<float>> results;
    for (const int threads : {1, 3, 8}) {
        setKernelThreadCount(threads);
        Prepared p = prepare(t);
        gemm(p.call);
        results.push_back(p.c);
    }
    for (std::size_t r = 1; r < results.size(); ++r)
        EXPECT_EQ(0, std::memcmp(results[0].data(), results[r].data(), results[0].size() * sizeof(float)));
}

TEST(KernelSupport, GemmBatchRunsEveryCall) {
    // Twelve heads at once, as attention products come.
    const GemmCase t{"", false, true, 40, 40, 16, 0, false, false};
    std::vector<Prepared> heads;
    for (int h = 0; h < 12; ++h) heads.push_back(prepare(t));
    std::vector<GemmCall> calls;
    for (auto& h : heads) calls.push_back(h.call);
    gemmBatch(calls);
    const auto expected = reference(t, heads[0].a, heads[0].call.lda, heads[0].b, heads[0].call.ldb, {}, {});
    for (const auto& h : heads)
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(h.c[i], expected[i], 1e-3);
}

TEST(KernelSupport, RecycledTensorsStartAtZero) {
    struct Case {
        const char* name;
        DType type;
        Shape shape;
    };
    const Case cases[] = {
        {"small, from the allocator", DType::fp32, {3, 5}},
        {"large, from the cache", DType::fp32, {300, 200}},
        {"large fp16", DType::fp16, {70000}},
        {"empty", DType::fp32, {0, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            // The second round takes the buffer the first one dirtied and freed.
            const Tensor t = recycledTensor(c.type, c.shape);
            ASSERT_EQ(t.shape(), c.shape);
            ASSERT_FALSE(t.empty());
            for (std::int64_t i = 0; i < t.byteSize(); ++i) ASSERT_EQ(t.bytes()[i], std::byte{0}) << i;
            if (t.byteSize() > 0) std::memset(t.mutableBytes(), 0x5a, static_cast<std::size_t>(t.byteSize()));
        }
    }
    EXPECT_THROW((void)recycledTensor(DType::fp32, {std::int64_t{1} << 30, std::int64_t{1} << 30}),
                 MLModelError);
    EXPECT_THROW((void)recycledTensor(DType::fp32, {-1, 4}), MLModelError);
}

TEST(KernelSupport, HalfConversionsCoverLargeTensors) {
    // Large enough to be split across threads; odd so the last chunk is short.
    const std::int64_t n = 3 * (1 << 16) + 5;
    Tensor half(DType::fp16, {n});
    std::vector<float> source(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        source[static_cast<std::size_t>(i)] = static_cast<float>(i % 2049) - 1024.0f;
    convertFloatToHalf(source, std::span(half.mut<std::uint16_t>(), source.size()));
    const FloatInput in(half);
    ASSERT_EQ(in.span().size(), source.size());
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
