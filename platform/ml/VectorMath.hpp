#pragma once

// Row operations of the kernels with eight float lanes at a time where vectorFeatures() has AVX2
// (with FMA and F16C), some with sixteen where it has AVX-512 too, and plain loops otherwise.
// The vector forms give the same results for a row wherever it lies and however rows are shared
// among threads. Internal.

#include <cstdint>

namespace platform::ml {

// Whether the vector paths run: vectorFeatures().avx2, the AVX2, FMA and F16C instructions (the
// build targets plain x86-64, so they are compiled per function and chosen at run time).
[[nodiscard]] bool hasHalfInstructions() noexcept;

// Whether expShiftedRow, softmaxRowThroughHalf, geluExactRow, halfRowDots and halfColumnDots may
// run sixteen lanes at a time where vectorFeatures() has AVX-512 (the default). Their results are
// the same either way; tests switch it off to compare the two forms.
void allowWideVectors(bool allowed) noexcept;

// The largest element (-inf for an empty row).
[[nodiscard]] float rowMax(const float* row, std::int64_t n) noexcept;

// row[j] = exp(row[j] - shift) for arguments up to 0 (softmax): results within two units in the
// last place, 0 below about -87.7 instead of a subnormal (-inf gives 0, NaN stays NaN). Returns
// the sum.
float expShiftedRow(float* row, std::int64_t n, float shift) noexcept;

// Σ row[j], and Σ (row[j] - mean)², each summed in eight interleaved partial sums.
[[nodiscard]] float rowSum(const float* row, std::int64_t n) noexcept;
[[nodiscard]] float rowSquaredDeviations(const float* row, std::int64_t n, float mean) noexcept;

// row[j] *= factor.
void scaleRow(float* row, std::int64_t n, float factor) noexcept;

// row[j] = softmax of the row, in place: exp(x - max) · (1 / Σ exp(x - max)).
void softmaxRow(float* row, std::int64_t n) noexcept;

// softmaxRow of the row's values rounded to fp16, itself rounded to fp16 (as values stored in
// half precision between operations would be), kept as float32.
void softmaxRowThroughHalf(float* row, std::int64_t n) noexcept;

// row[j] = 0.5 · x · (1 + erf(x / √2)), in place, computed as 0.5 · x · erfc(-x / √2) so that no
// digits cancel for negative x: relative error below about 2e-6 for |x| ≤ 10, growing with x²
// beyond (the rounding of x²/2 in float32).
void geluExactRow(float* row, std::int64_t n) noexcept;

// Dots of a float32 row with fp16 rows or columns, in the order the one-row fp16 products sum
// their terms, so they give the same bits:
// halfRowDots: y[r] = Σ_i x[i] · w[r, i] for `rows` rows of k elements, each summed in four
// eight-lane partial sums over steps of 32 (the remaining eights into the first), folded
// (s0 + s1) + (s2 + s3) and across lanes, then the last k % 8 terms one by one.
// halfRowDotsStream: halfRowDots a row at a time, for weights read once from memory (a one-row
// product's): one stream per thread, fetched well ahead.
// halfColumnDots: y[j] = Σ_i x[i] · w[i, j] for `cols` columns of k rows, each summed in i order
// with fused multiply-adds, the last cols % 8 columns with separate multiplies and adds.
void halfRowDots(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t rows, std::int64_t k,
                 float* y) noexcept;
void halfRowDotsStream(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t rows,
                       std::int64_t k, float* y) noexcept;
void halfColumnDots(const float* x, const std::uint16_t* w, std::int64_t ldw, std::int64_t cols,
                    std::int64_t k, float* y) noexcept;

} // namespace platform::ml
