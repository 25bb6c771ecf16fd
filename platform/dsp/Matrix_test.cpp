/*
 * Checks the matrix products against small results worked by hand, for plain and transposed
 * operands and in both precisions. Outputs start at 99, so an element that the product fails to
 * write is noticed. Shapes that do not fit their spans have to raise DspError.
 */
#include "platform/dsp/Matrix.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {
namespace {

// In the first case c[0] = 1 * 7 + 2 * 9 + 3 * 11 = 58. The values are small integers, exact in
// float, so the results can be compared for equality.
TEST(Matrix, MultipliesRowMajorMatrices) {
    const struct {
        const char* name;
        std::vector<float> a, b;
        int64_t rows, inner, columns;
        std::vector<float> c;
    } cases[] = {
        {"2x3 by 3x2", {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, 2, 3, 2, {58, 64, 139, 154}},
        {"matrix by vector", {1, 0, 2, 0, 1, -1}, {3, 4, 5}, 2, 3, 1, {13, -1}},
        {"outer product", {1, 2}, {3, 4}, 2, 1, 2, {3, 4, 6, 8}},
        {"empty inner dimension", {}, {}, 2, 0, 2, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(c.c.size(), 99.0f);
        multiplyMatrices(c.a, c.b, out, c.rows, c.inner, c.columns);
        EXPECT_EQ(out, c.c);
    }
}

TEST(Matrix, RejectsSpansThatDoNotMatchTheShape) {
    const std::vector<float> a(6), b(5);
    std::vector<float> c(4);
    try {
        // a and c fit the shape, but b needs 3 * 2 = 6 elements and has 5, so the message must
        // name b.
        multiplyMatrices(a, b, c, 2, 3, 2);
        FAIL() << "no error";
    } catch (const DspError& error) {
        EXPECT_EQ(error.kind(), DspError::Kind::sizeMismatch);
        EXPECT_EQ(error.description(), "multiplyMatrices: b has 5 elements, expected 6");
    }
    // The negative dimension is refused before the spans are measured.
    EXPECT_THROW(multiplyMatrices(a, b, c, -1, 3, 2), DspError);
}

} // namespace
} // namespace platform::dsp

namespace platform::dsp {
namespace {

template <typename T>
void checkTransposedProducts() {
    // a = [[1, 2, 3], [4, 5, 6]] (2 x 3), b = [[7, 8], [9, 10], [11, 12]] (3 x 2): a b = [[58, 64], [139,
    // 154]].
    const std::vector<T> a{1, 2, 3, 4, 5, 6}, aT{1, 4, 2, 5, 3, 6};
    // bT holds b column by column, which is how the transposed 2 x 3 matrix lies in row-major
    // order.
    const std::vector<T> b{7, 8, 9, 10, 11, 12}, bT{7, 9, 11, 8, 10, 12};
    const struct {
        const char* name;
        const std::vector<T>& a;
        Transpose ta;
        const std::vector<T>& b;
        Transpose tb;
    } cases[] = {
        {"plain", a, Transpose::no, b, Transpose::no},
        {"a transposed", aT, Transpose::yes, b, Transpose::no},
        {"b transposed", a, Transpose::no, bT, Transpose::yes},
        {"both transposed", aT, Transpose::yes, bT, Transpose::yes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<T> out(4, T{99});
        // The dimensions describe the operands after transposition, so 2, 3, 2 holds for all four
        // layouts.
        multiplyMatrices(c.a, c.ta, c.b, c.tb, out, 2, 3, 2);
        EXPECT_EQ(out, (std::vector<T>{58, 64, 139, 154}));
    }
    // The result needs 2 * 2 = 4 elements.
    std::vector<T> wrong(3);
    EXPECT_THROW(multiplyMatrices(a, Transpose::no, b, Transpose::no, wrong, 2, 3, 2), DspError);
}

TEST(Matrix, MultipliesMatricesWithTransposedOperands) {
    {
        SCOPED_TRACE("double");
        checkTransposedProducts<double>();
    }
    {
        SCOPED_TRACE("float");
        checkTransposedProducts<float>();
    }
}

} // namespace
} // namespace platform::dsp
