/*
 * Checks the shapes of a matrix product, settles the empty cases itself and hands the rest to
 * CBLAS. Each overload first calls needsProduct, which throws on a bad shape and returns false
 * when c is already final. Only then are the dimensions narrowed to blasint and passed on, so the
 * library is not called with a zero dimension.
 */
#include "platform/dsp/Matrix.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <cblas.h>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {

namespace {

void requireElements(const char* name, std::size_t actual, int64_t expected) {
    if (static_cast<int64_t>(actual) != expected) {
        throw DspError(DspError::Kind::sizeMismatch, "multiplyMatrices",
                       std::string(name) + " has " + std::to_string(actual) + " elements, expected " +
                           std::to_string(expected));
    }
}

void requireDimensions(int64_t rows, int64_t inner, int64_t columns) {
    // The casts to blasint would change a larger dimension. Where blasint has 32 bits, this bound
    // also keeps a product of two dimensions within int64_t.
    constexpr int64_t kMaximumDimension = std::numeric_limits<blasint>::max();
    if (rows < 0 || inner < 0 || columns < 0 || rows > kMaximumDimension || inner > kMaximumDimension ||
        columns > kMaximumDimension) {
        throw DspError(DspError::Kind::invalidArgument, "multiplyMatrices",
                       "dimensions " + std::to_string(rows) + " x " + std::to_string(inner) + " x " +
                           std::to_string(columns));
    }
}

// Checks the shapes; false when the product is settled without the library (an empty result, or
// zeros for an empty inner dimension).
template <typename T>
bool needsProduct(std::size_t aSize, std::size_t bSize, std::span<T> c, int64_t rows, int64_t inner,
                  int64_t columns) {
    // The dimensions are checked first because two negative ones would multiply to a plausible
    // positive count. Transposing an operand leaves its element count unchanged, so the same
    // checks serve both layouts.
    requireDimensions(rows, inner, columns);
    requireElements("a", aSize, rows * inner);
    requireElements("b", bSize, inner * columns);
    requireElements("c", c.size(), rows * columns);
    if (rows == 0 || columns == 0) return false;
    if (inner == 0) {
        // Each element is a sum of no terms, so c is set to zeros instead of keeping its old
        // contents.
        std::fill(c.begin(), c.end(), T{0});
        return false;
    }
    return true;
}

} // namespace

void multiplyMatrices(std::span<const float> a, std::span<const float> b, std::span<float> c, int64_t rows,
                      int64_t inner, int64_t columns) {
    if (!needsProduct(a.size(), b.size(), c, rows, inner, columns)) return;
    // The factors 1 and 0 make the call overwrite c instead of adding to it. With dense rows the
    // leading dimensions are the row lengths: inner for a, columns for b and c.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(rows),
                static_cast<blasint>(columns), static_cast<blasint>(inner), 1.0f, a.data(),
                static_cast<blasint>(inner), b.data(), static_cast<blasint>(columns), 0.0f, c.data(),
                static_cast<blasint>(columns));
}

void multiplyMatrices(std::span<const float> a, Transpose transposeA, std::span<const float> b,
                      Transpose transposeB, std::span<float> c, int64_t rows, int64_t inner,
                      int64_t columns) {
    if (!needsProduct(a.size(), b.size(), c, rows, inner, columns)) return;
    const bool ta = transposeA == Transpose::yes;
    const bool tb = transposeB == Transpose::yes;
    // A leading dimension is the row length as stored, not as multiplied. If op(a) is 2 x 3 and ta
    // is set, a is held as 3 rows of 2, so its leading dimension is rows = 2.
    cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(rows), static_cast<blasint>(columns), static_cast<blasint>(inner), 1.0f,
                a.data(), static_cast<blasint>(ta ? rows : inner), b.data(),
                static_cast<blasint>(tb ? inner : columns), 0.0f, c.data(), static_cast<blasint>(columns));
}

void multiplyMatrices(std::span<const double> a, Transpose transposeA, std::span<const double> b,
                      Transpose transposeB, std::span<double> c, int64_t rows, int64_t inner,
                      int64_t columns) {
    if (!needsProduct(a.size(), b.size(), c, rows, inner, columns)) return;
    const bool ta = transposeA == Transpose::yes;
    const bool tb = transposeB == Transpose::yes;
    // Same argument rules as the single-precision call; the two have to be kept in step.
    cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(rows), static_cast<blasint>(columns), static_cast<blasint>(inner), 1.0,
                a.data(), static_cast<blasint>(ta ? rows : inner), b.data(),
                static_cast<blasint>(tb ? inner : columns), 0.0, c.data(), static_cast<blasint>(columns));
}

} // namespace platform::dsp
