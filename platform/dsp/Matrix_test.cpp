#include "platform/dsp/Matrix.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {
namespace {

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
        multiplyMatrices(a, b, c, 2, 3, 2);
        FAIL() << "no error";
    } catch (const DspError& error) {
        EXPECT_EQ(error.kind(), DspError::Kind::sizeMismatch);
        EXPECT_EQ(error.description(), "multiplyMatrices: b has 5 elements, expected 6");
    }
    EXPECT_THROW(multiplyMatrices(a, b, c, -1, 3, 2), DspError);
}

} // namespace
} // namespace platform::dsp
