#pragma once

// Matrix products of the vector library, on row-major matrices.

#include <cstdint>
#include <span>

namespace platform::dsp {

// c = a * b, where a is rows x inner, b is inner x columns and c is rows x columns, all
// row-major and densely packed. A matrix-vector product is the case columns = 1. c must not
// overlap a or b. Throws DspError (invalidArgument for a negative dimension, sizeMismatch when a
// span's length is not its product of dimensions).
void multiplyMatrices(std::span<const float> a, std::span<const float> b, std::span<float> c, int64_t rows,
                      int64_t inner, int64_t columns);

enum class Transpose { no, yes };

// Single precision: c = op(a) * op(b), shapes and errors as the double-precision product below.
void multiplyMatrices(std::span<const float> a, Transpose transposeA, std::span<const float> b,
                      Transpose transposeB, std::span<float> c, int64_t rows, int64_t inner, int64_t columns);

// Double precision: c = op(a) * op(b), where op(a) is rows x inner, op(b) is inner x columns and c
// is rows x columns, all row-major and densely packed. A transposed operand is stored the other
// way round (a as inner x rows, b as columns x inner). c must not overlap a or b. Throws DspError
// as above.
void multiplyMatrices(std::span<const double> a, Transpose transposeA, std::span<const double> b,
                      Transpose transposeB, std::span<double> c, int64_t rows, int64_t inner,
                      int64_t columns);

} // namespace platform::dsp
