/*
 * Implements elementwise arithmetic, reductions and a strided block copy on float spans.
 * Operations with several spans compare the lengths before writing, so a mismatch throws with the
 * output untouched. The elementwise loops read index i before writing it, so the output may be
 * exactly one of the inputs, but a shifted overlap would read results already written. Sums
 * accumulate in double and are narrowed to float once at the end.
 */
#include "platform/dsp/Vector.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {

namespace {

void requireSameLength(const char* operation, std::size_t a, std::size_t b) {
    if (a != b) {
        throw DspError(DspError::Kind::sizeMismatch, operation,
                       "lengths " + std::to_string(a) + " and " + std::to_string(b));
    }
}

// Comparing both with a is enough to make all three equal. The error reports a's length and the
// first one that differs from it.
void requireSameLength(const char* operation, std::size_t a, std::size_t b, std::size_t out) {
    requireSameLength(operation, a, b);
    requireSameLength(operation, a, out);
}

} // namespace

void add(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    requireSameLength("add", a.size(), b.size(), out.size());
    const std::size_t count = a.size();
    for (std::size_t i = 0; i < count; ++i) out[i] = a[i] + b[i];
}

void multiply(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    requireSameLength("multiply", a.size(), b.size(), out.size());
    const std::size_t count = a.size();
    for (std::size_t i = 0; i < count; ++i) out[i] = a[i] * b[i];
}

void scale(std::span<const float> a, float factor, std::span<float> out) {
    requireSameLength("scale", a.size(), out.size());
    const std::size_t count = a.size();
    for (std::size_t i = 0; i < count; ++i) out[i] = a[i] * factor;
}

void multiplyScalarAdd(std::span<const float> a, float factor, std::span<const float> c,
                       std::span<float> out) {
    requireSameLength("multiplyScalarAdd", a.size(), c.size(), out.size());
    const std::size_t count = a.size();
    // out may be c as well as a, which allows a scaled signal to be added to a running total in
    // place.
    for (std::size_t i = 0; i < count; ++i) out[i] = a[i] * factor + c[i];
}

void square(std::span<const float> a, std::span<float> out) {
    requireSameLength("square", a.size(), out.size());
    const std::size_t count = a.size();
    for (std::size_t i = 0; i < count; ++i) out[i] = a[i] * a[i];
}

void hyperbolicTangent(std::span<const float> a, std::span<float> out) {
    requireSameLength("hyperbolicTangent", a.size(), out.size());
    const std::size_t count = a.size();
    for (std::size_t i = 0; i < count; ++i) out[i] = std::tanh(a[i]);
}

void clear(std::span<float> a) noexcept {
    std::fill(a.begin(), a.end(), 0.0f);
}

void fill(std::span<float> a, float value) noexcept {
    std::fill(a.begin(), a.end(), value);
}

float sum(std::span<const float> a) noexcept {
    // A float total stops growing by 1 at 2^24 = 16777216, because the next integer is not
    // representable; double keeps such small terms.
    double total = 0.0;
    for (const float v : a) total += v;
    return static_cast<float>(total);
}

float mean(std::span<const float> a) noexcept {
    // An empty span gives 0, where the division would give 0 / 0, a NaN.
    if (a.empty()) return 0.0f;
    double total = 0.0;
    for (const float v : a) total += v;
    return static_cast<float>(total / static_cast<double>(a.size()));
}

float sumOfSquares(std::span<const float> a) noexcept {
    double total = 0.0;
    // The cast comes before the multiplication, so the square is formed in double, where the
    // product of two floats keeps all its digits.
    for (const float v : a) total += static_cast<double>(v) * v;
    return static_cast<float>(total);
}

float rootMeanSquare(std::span<const float> a) noexcept {
    if (a.empty()) return 0.0f;
    double total = 0.0;
    for (const float v : a) total += static_cast<double>(v) * v;
    // The root is taken before narrowing. For values of 1e20 the mean square is 1e40, too large
    // for a float, while the result of 1e20 fits.
    return static_cast<float>(std::sqrt(total / static_cast<double>(a.size())));
}

float maximumMagnitude(std::span<const float> a) noexcept {
    // Magnitudes are not negative, so 0 is a valid start and also the result for an empty span.
    float best = 0.0f;
    for (const float v : a) best = std::max(best, std::fabs(v));
    return best;
}

float minimumMagnitude(std::span<const float> a) noexcept {
    if (a.empty()) return 0.0f;
    // The search has to start from a real element: starting from 0 would make every result 0.
    float best = std::fabs(a.front());
    for (const float v : a) best = std::min(best, std::fabs(v));
    return best;
}

float dotProduct(std::span<const float> a, std::span<const float> b) {
    requireSameLength("dotProduct", a.size(), b.size());
    double total = 0.0;
    const std::size_t count = a.size();
    for (std::size_t i = 0; i < count; ++i) total += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(total);
}

void copyMatrix(std::span<const float> from, std::span<float> to, int64_t rows, int64_t columns,
                int64_t fromRowStride, int64_t toRowStride) {
    // Strides count elements from one row start to the next. One shorter than columns would make
    // consecutive rows overlap.
    if (rows < 0 || columns < 0 || fromRowStride < columns || toRowStride < columns) {
        throw DspError(DspError::Kind::invalidArgument, "copyMatrix",
                       "rows " + std::to_string(rows) + ", columns " + std::to_string(columns) +
                           ", strides " + std::to_string(fromRowStride) + " and " +
                           std::to_string(toRowStride));
    }
    // Without this return, a block of 3 rows and no columns with stride 10 would demand 20
    // elements although nothing is copied.
    if (rows == 0 || columns == 0) return;
    // The last row needs only its columns, not a full stride: 3 rows of 4 with stride 10 need 2 *
    // 10 + 4 = 24 elements, not 30. A block at the end of a larger matrix therefore passes.
    const int64_t fromNeeded = (rows - 1) * fromRowStride + columns;
    const int64_t toNeeded = (rows - 1) * toRowStride + columns;
    if (std::ssize(from) < fromNeeded || std::ssize(to) < toNeeded) {
        throw DspError(DspError::Kind::sizeMismatch, "copyMatrix",
                       "block needs " + std::to_string(fromNeeded) + " source and " +
                           std::to_string(toNeeded) + " destination elements, got " +
                           std::to_string(from.size()) + " and " + std::to_string(to.size()));
    }
    for (int64_t r = 0; r < rows; ++r) {
        const float* source = from.data() + r * fromRowStride;
        // Destination elements between the end of one row and the start of the next keep their
        // values.
        std::copy(source, source + columns, to.data() + r * toRowStride);
    }
}

} // namespace platform::dsp
