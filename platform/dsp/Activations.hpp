#pragma once

// The neural-network array operations of the vector library over half- and single-precision
// vectors: linear activation, softmax, log-softmax, log-sum-exp, maximum, index of the largest
// value and top-k. Half inputs are widened to float, the arithmetic runs in float (sums in
// double), and every result stored as Half is rounded to half precision, as the platform's
// half-precision routines store it.
//
// Non-finite values: negative infinity (a forbidden logit) has probability 0; when every entry
// is negative infinity, softmax gives zeros and log-softmax and log-sum-exp negative infinity.
// Positive infinity (a half-precision logit past its range) outweighs every finite value: the
// entries at positive infinity share the probability equally, the others have 0, and log-sum-exp
// is positive infinity.
// NaN never counts as the largest value. Output spans must have the input's length (DspError
// sizeMismatch otherwise); the input and output may be the same buffer.

#include <cstdint>
#include <span>

#include "platform/dsp/Half.hpp"

namespace platform::dsp {

// y[i] = alpha * x[i].
void linear(std::span<const Half> x, float alpha, std::span<Half> y);

// y[i] = exp(x[i] - max) / sum_j exp(x[j] - max).
void softmax(std::span<const Half> x, std::span<float> y);
void softmax(std::span<const float> x, std::span<float> y);

// y[i] = x[i] - logSumExp(x).
void logSoftmax(std::span<const Half> x, std::span<Half> y);
void logSoftmax(std::span<const float> x, std::span<float> y);

// log(sum_i exp(x[i])), computed stably; negative infinity for an empty input.
[[nodiscard]] Half logSumExp(std::span<const Half> x);
[[nodiscard]] float logSumExp(std::span<const float> x);

// The largest value; negative infinity for an empty input.
[[nodiscard]] Half maximum(std::span<const Half> x);
[[nodiscard]] float maximum(std::span<const float> x);

// The index of the largest value; among equal largest values the lowest index. 0 when no value
// is above negative infinity (all -inf or NaN). Throws DspError (invalidArgument) for an empty
// input.
[[nodiscard]] int64_t argMax(std::span<const Half> x);
[[nodiscard]] int64_t argMax(std::span<const float> x);

// The k largest values of x and their indexes, in descending order of value, k being the length
// of `values` (`indexes` must have the same length). Equal values keep ascending index order;
// NaN values are never chosen. Returns the number of entries written: k, or fewer when x has
// fewer usable values; entries past it are left as they were. Allocates nothing.
int64_t topK(std::span<const float> x, std::span<float> values, std::span<int64_t> indexes);

} // namespace platform::dsp
