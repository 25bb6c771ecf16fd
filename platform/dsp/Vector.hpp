#pragma once

// Single-precision vector arithmetic of the vector library. Element-wise operations take their
// inputs and output as spans of one length (DspError sizeMismatch otherwise); an output may be
// one of the inputs. Reductions accumulate in double; over an empty vector they give 0.

#include <cstdint>
#include <span>

namespace platform::dsp {

// out[i] = a[i] + b[i].
void add(std::span<const float> a, std::span<const float> b, std::span<float> out);
// out[i] = a[i] * b[i].
void multiply(std::span<const float> a, std::span<const float> b, std::span<float> out);
// out[i] = a[i] * factor.
void scale(std::span<const float> a, float factor, std::span<float> out);
// out[i] = a[i] * factor + c[i] (two roundings, never fused).
void multiplyScalarAdd(std::span<const float> a, float factor, std::span<const float> c,
                       std::span<float> out);
// out[i] = a[i] * a[i].
void square(std::span<const float> a, std::span<float> out);

// out[i] = tanh(a[i]), saturating at -1 and 1; NaN stays NaN.
void hyperbolicTangent(std::span<const float> a, std::span<float> out);
void clear(std::span<float> a) noexcept;
void fill(std::span<float> a, float value) noexcept;

[[nodiscard]] float sum(std::span<const float> a) noexcept;
[[nodiscard]] float mean(std::span<const float> a) noexcept;
[[nodiscard]] float sumOfSquares(std::span<const float> a) noexcept;
// sqrt(sumOfSquares / count).
[[nodiscard]] float rootMeanSquare(std::span<const float> a) noexcept;
// The largest and smallest absolute value.
[[nodiscard]] float maximumMagnitude(std::span<const float> a) noexcept;
[[nodiscard]] float minimumMagnitude(std::span<const float> a) noexcept;
[[nodiscard]] float dotProduct(std::span<const float> a, std::span<const float> b);

// Copies a block of `rows` x `columns` values between row-major matrices whose rows are
// `fromRowStride` and `toRowStride` elements apart (strides at least `columns`). Both spans
// must reach the last element of the block. Throws DspError.
void copyMatrix(std::span<const float> from, std::span<float> to, int64_t rows, int64_t columns,
                int64_t fromRowStride, int64_t toRowStride);

} // namespace platform::dsp
