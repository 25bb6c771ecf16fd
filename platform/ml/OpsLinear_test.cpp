/*
 * Checks the matmul, linear and einsum operations by running small program texts and comparing
 * their outputs with expected values. Expected matrix products come from a plain triple loop over
 * row-major vectors, while the einsum results are written out as hand-worked sums. Each test hands
 * its whole body to forEachProductKernel, so the same tables serve whichever kernel is in use when
 * the callback runs. Within a table the cases share a few operand vectors, and one expected
 * product is reused, shifted, negated or cut short to suit each variant. The last check compares a
 * complete error message.
 */
#include "platform/ml/testing/OpCase.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

namespace platform::ml {
namespace {

using testing::OpCase;
using testing::tensorOf;

// Reference matrix product of row-major [m, k] × [k, n].
std::vector<double> matmulRef(const std::vector<double>& a, const std::vector<double>& b, int m, int k,
                              int n) {
    // Every cell starts at zero because the loops below add into it. With k equal to 0 the
    // innermost loop does not run and the product stays all zeros.
    std::vector<double> c(static_cast<std::size_t>(m * n), 0.0);
    // Cell [i, j] is the sum over p of a[i, p] * b[p, j]. A row-major cell lies at row * columns +
    // column, so a steps by k and both b and c step by n. For the test's operands, c[0, 0] = 1 *
    // -3 + 2 * 1 + 3 * 5 = 14.
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            for (int p = 0; p < k; ++p)
                c[static_cast<std::size_t>(i * n + j)] +=
                    a[static_cast<std::size_t>(i * k + p)] * b[static_cast<std::size_t>(p * n + j)];
    return c;
}

// Returns n evenly spaced values from start, each computed as start + i * step rather than by
// repeated adding, so rounding does not build up. seq(6) gives 1 to 6, seq(12, -3) gives -3 to 8,
// and n of 0 gives an empty vector.
std::vector<double> seq(int n, double start = 1, double step = 1) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(start + i * step);
    return v;
}

// Covers operand layout, transposing, batch broadcasting, vector operands, fp16 storage and an
// empty batch. Most cases expect the same product ab, so a change to a or b shifts the expected
// values of nearly the whole table.
TEST(OpsLinear, LinearAndMatmulFollowTheirRankRules) {
    testing::forEachProductKernel([&] {
        const auto a = seq(6);      // [2, 3]
        const auto b = seq(12, -3); // [3, 4]
        // The sizes are m = 2, k = 3, n = 4. The first row of ab is 14, 20, 26, 32, and that row
        // is also the answer to the vector times matrix case, since its vector 1, 2, 3 equals the
        // first row of a.
        const auto ab = matmulRef(a, b, 2, 3, 4);
        // bᵀ as [4, 3] for linear's weight layout.
        std::vector<double> bt;
        // Walks b column by column, so bt begins -3, 1, 5, which is the first column of b. Both
        // linear's weight and the transpose_y operand use it, and both must therefore give back
        // the plain product ab.
        for (int j = 0; j < 4; ++j)
            for (int p = 0; p < 3; ++p) bt.push_back(b[static_cast<std::size_t>(p * 4 + j)]);
        // The bias is added once per output column, on top of a copy of ab that leaves ab itself
        // free for the matmul cases.
        std::vector<double> linearOut = ab;
        // The bias vector is 0, 1, 2, 3, so adding the column number j is the same as adding the
        // bias. The first row 14, 20, 26, 32 becomes 14, 21, 28, 35. In the program text the same
        // four values are spelled as hex floats, where 0x1.8p+1 is 3.
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 4; ++j) linearOut[static_cast<std::size_t>(i * 4 + j)] += j;
        // Batched: x [2, 2, 3] (two copies of a, second negated) × y [3, 4] broadcast.
        std::vector<double> xBatch = a;
        // Negating the second copy makes the two batches differ, so a kernel that computed the
        // first batch twice would fail. As the product is linear in x, the second expected batch
        // is simply ab negated.
        for (const double v : a) xBatch.push_back(-v);
        std::vector<double> batchOut = ab;
        for (const double v : ab) batchOut.push_back(-v);
        // Each row gives a name, the program's parameters, its statements, the input tensors, the
        // output names, the expected tensors and, in most rows, a tolerance. Declared shapes in
        // the text must agree with the tensors beside them. The fp16 results are allowed 1e-2,
        // while the fp32 rows that set a tolerance use 1e-4.
        const OpCase cases[] = {
            {"linear with bias",
             {"tensor<fp32, [2, 3]> x"},
             {testing::constantText("w", "fp32", {4, 3}, bt),
              "tensor<fp32, [4]> b = const()[name = string(\"b\"), val = tensor<fp32, [4]>([0x0p+0, 0x1p+0, "
              "0x1p+1, 0x1.8p+1])];",
              "tensor<fp32, [2, 4]> y = linear(bias = b, weight = w, x = x)[name = string(\"y\")];"},
             {tensorOf(DType::fp32, {2, 3}, a)},
             {"y"},
             {{DType::fp32, {2, 4}, linearOut}},
             1e-4},
            {"matmul 2-D",
             {"tensor<fp32, [2, 3]> x", "tensor<fp32, [3, 4]> y"},
             {"tensor<fp32, [2, 4]> z = matmul(x = x, y = y)[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {2, 3}, a), tensorOf(DType::fp32, {3, 4}, b)},
             {"z"},
             {{DType::fp32, {2, 4}, ab}},
             1e-4},
            {"matmul transpose_y",
             {"tensor<fp32, [2, 3]> x", "tensor<fp32, [4, 3]> y"},
             {"tensor<fp32, [2, 4]> z = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x, y "
              "= "
              "y)[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {2, 3}, a), tensorOf(DType::fp32, {4, 3}, bt)},
             {"z"},
             {{DType::fp32, {2, 4}, ab}},
             1e-4},
            {"matmul broadcasts batch dims",
             {"tensor<fp32, [2, 2, 3]> x", "tensor<fp32, [3, 4]> y"},
             {"tensor<fp32, [2, 2, 4]> z = matmul(x = x, y = y)[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {2, 2, 3}, xBatch), tensorOf(DType::fp32, {3, 4}, b)},
             {"z"},
             {{DType::fp32, {2, 2, 4}, batchOut}},
             1e-4},
            {"vector times vector is a scalar",
             {"tensor<fp32, [3]> x", "tensor<fp32, [3]> y"},
             {"tensor<fp32, []> z = matmul(x = x, y = y)[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {3}, {1, 2, 3}), tensorOf(DType::fp32, {3}, {4, 5, 6})},
             {"z"},
             {{DType::fp32, {}, {32}}}},
            {"vector times matrix drops the dim",
             {"tensor<fp32, [3]> x", "tensor<fp32, [3, 4]> y"},
             {"tensor<fp32, [4]> z = matmul(x = x, y = y)[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {3}, {1, 2, 3}), tensorOf(DType::fp32, {3, 4}, b)},
             {"z"},
             {{DType::fp32, {4}, std::vector<double>(ab.begin(), ab.begin() + 4)}},
             1e-4},
            {"fp16 storage",
             {"tensor<fp16, [2, 3]> x", "tensor<fp16, [3, 4]> y"},
             {"tensor<fp16, [2, 4]> z = matmul(x = x, y = y)[name = string(\"z\")];"},
             {tensorOf(DType::fp16, {2, 3}, a), tensorOf(DType::fp16, {3, 4}, b)},
             {"z"},
             {{DType::fp16, {2, 4}, ab}},
             1e-2},
            // fp16 constants feeding products are widened at load; the declared fp16 results stay.
            {"linear with fp16 weight and bias",
             {"tensor<fp16, [2, 3]> x"},
             {testing::constantText("w", "fp16", {4, 3}, bt),
              testing::constantText("b", "fp16", {4}, {0, 1, 2, 3}),
              "tensor<fp16, [2, 4]> y = linear(bias = b, weight = w, x = x)[name = string(\"y\")];"},
             {tensorOf(DType::fp16, {2, 3}, a)},
             {"y"},
             {{DType::fp16, {2, 4}, linearOut}},
             1e-2},
            {"matmul with a constant fp16 operand",
             {"tensor<fp16, [2, 3]> x"},
             {testing::constantText("w", "fp16", {3, 4}, b),
              "tensor<fp16, [2, 4]> z = matmul(x = x, y = w)[name = string(\"z\")];"},
             {tensorOf(DType::fp16, {2, 3}, a)},
             {"z"},
             {{DType::fp16, {2, 4}, ab}},
             1e-2},
            {"matmul of fp32 by a constant fp16 operand keeps the declared type",
             {"tensor<fp32, [2, 3]> x"},
             {testing::constantText("w", "fp16", {3, 4}, b),
              "tensor<fp32, [2, 4]> z = matmul(x = x, y = w)[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {2, 3}, a)},
             {"z"},
             {{DType::fp32, {2, 4}, ab}},
             1e-4},
            {"matmul over an empty batch",
             {"tensor<fp32, [0, 2, 3]> x", "tensor<fp32, [3, 4]> y"},
             {"tensor<fp32, [0, 2, 4]> z = matmul(x = x, y = y)[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {0, 2, 3}, {}), tensorOf(DType::fp32, {3, 4}, b)},
             {"z"},
             {{DType::fp32, {0, 2, 4}, {}}}},
        };
        for (const auto& c : cases) testing::expectOpCase(c);
    });
}

// The equation sums over w while c and h are kept, and y has its own weights for each h, so this
// is not one matrix product shared by all rows. The cases check that rule, its independence from
// the letters used, and broadcasting of h.
TEST(OpsLinear, EinsumMultipliesPerBatchAndRow) {
    testing::forEachProductKernel([&] {
        // "nchw,nwhu->nchu" with n = 1, c = 2, h = 2, w = 2, u = 1.
        const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8}; // [1, 2, 2, 2]
        // Powers of ten keep the terms apart in the sums. With w before h, y holds 1 and 10 for w
        // = 0 and 100 and 1000 for w = 1, so the expected results are 201, 4030, 605 and 8070.
        // Swapping w and h in y would change them.
        const std::vector<double> y{1, 10, 100, 1000};       // [1, 2, 2, 1] as [n, w, h, u]
        // out[c, h] = Σ_w x[c, h, w] · y[w, h]
        const std::vector<double> out{1 * 1 + 2 * 100, 3 * 10 + 4 * 1000, 5 * 1 + 6 * 100, 7 * 10 + 8 * 1000};
        // The rank 3 case uses the same numbers with n left out, so it expects the same out. Where
        // y has an h of 1, its weights 1 and 10 serve both rows: the first is 1 * 1 + 2 * 10 = 21
        // and the second 3 * 1 + 4 * 10 = 43.
        const OpCase cases[] = {
            {"rank 4",
             {"tensor<fp32, [1, 2, 2, 2]> a", "tensor<fp32, [1, 2, 2, 1]> b"},
             {"tensor<fp32, [1, 2, 2, 1]> z = einsum(equation = string(\"nchw,nwhu->nchu\"), values = (a, "
              "b))[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {1, 2, 2, 2}, x), tensorOf(DType::fp32, {1, 2, 2, 1}, y)},
             {"z"},
             {{DType::fp32, {1, 2, 2, 1}, out}}},
            {"rank 3 with other letters",
             {"tensor<fp32, [2, 2, 2]> a", "tensor<fp32, [2, 2, 1]> b"},
             {"tensor<fp32, [2, 2, 1]> z = einsum(equation = string(\"abc,cbd->abd\"), values = (a, b))[name "
              "= "
              "string(\"z\")];"},
             {tensorOf(DType::fp32, {2, 2, 2}, x), tensorOf(DType::fp32, {2, 2, 1}, y)},
             {"z"},
             {{DType::fp32, {2, 2, 1}, out}}},
            {"h of 1 broadcasts",
             {"tensor<fp32, [1, 2, 2, 2]> a", "tensor<fp32, [1, 2, 1, 1]> b"},
             {"tensor<fp32, [1, 2, 2, 1]> z = einsum(equation = string(\"nchw,nwhu->nchu\"), values = (a, "
              "b))[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {1, 2, 2, 2}, x), tensorOf(DType::fp32, {1, 2, 1, 1}, {1, 10})},
             {"z"},
             {{DType::fp32, {1, 2, 2, 1}, {1 + 20, 3 + 40, 5 + 60, 7 + 80}}}},
            // An empty side against a 1 broadcasts to empty rather than reading past the data.
            {"empty h against 1",
             {"tensor<fp32, [1, 2, 0, 2]> a", "tensor<fp32, [1, 2, 1, 1]> b"},
             {"tensor<fp32, [1, 2, 0, 1]> z = einsum(equation = string(\"nchw,nwhu->nchu\"), values = (a, "
              "b))[name = string(\"z\")];"},
             {tensorOf(DType::fp32, {1, 2, 0, 2}, {}), tensorOf(DType::fp32, {1, 2, 1, 1}, {1, 10})},
             {"z"},
             {{DType::fp32, {1, 2, 0, 1}, {}}}},
        };
        for (const auto& c : cases) testing::expectOpCase(c);
        EXPECT_EQ(
            testing::programError(
                testing::programText("ios17", {"tensor<fp32, [2, 2]> a", "tensor<fp32, [2, 2]> b"},
                                     {"tensor<fp32, [2, 2]> z = einsum(equation = string(\"ij,jk->ik\"), "
                                      "values = (a, b))[name = string(\"z\")];"},
                                     {"z"}),
                {tensorOf(DType::fp32, {2, 2}, {}), tensorOf(DType::fp32, {2, 2}, {})}),
            "test.mil line 4: operation 'einsum' (value 'z'): unsupported einsum equation 'ij,jk->ik'");
    });
}

} // namespace
} // namespace platform::ml
