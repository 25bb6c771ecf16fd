#pragma once

// What the two grapheme-to-phoneme models share: int32 input arrays, the greedy pick over the
// last logits row, and the "CI" switch that turns a failed load into an empty answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli::detail {

// A [1, n] int32 array of `values` (each must fit 32 bits).
[[nodiscard]] platform::ml::MLMultiArray int32Row(std::span<const int64_t> values);

// The token t in 0 … V-1 with the largest score at [0, row, t] of a [1, L, V] logits array: the
// lowest index wins a tie and NaN never wins; 0 when V is 0. Nothing when the array is not of
// rank 3 or has no such row.
[[nodiscard]] std::optional<int64_t> greedyToken(const platform::ml::MLMultiArray& logits, int64_t row);

// The most ids a [1, n] row of the model's input `name` may hold, or nothing when the model sets
// no bound (no such input described, or a range open upwards). The runtime refuses a longer row
// with an error of its own, which the models' callers would only report as a failed prediction.
[[nodiscard]] std::optional<int64_t> longestInputRow(const platform::ml::MLModel& model,
                                                     std::string_view name);

// Whether the process environment holds a variable named "CI" (any value).
[[nodiscard]] bool runningInCI();

} // namespace corvandeli::detail
