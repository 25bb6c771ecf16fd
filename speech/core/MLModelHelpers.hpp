#pragma once

// Helpers around the model runtime that the speech stages use: predictions as blocking calls
// with cancellation, names of compute-unit choices, making filled multi-arrays (half precision
// over a row-padded pixel buffer), small int32 arrays, element offsets and fills.

#include "platform/ml/Float16.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorincore {

class MLMultiArrayCreationError : public std::runtime_error {
public:
    enum class Kind { pixelBufferFailed };

    explicit MLMultiArrayCreationError(Kind kind);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }
    bool operator==(const MLMultiArrayCreationError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The model's prediction; the runtime's errors pass through unchanged, and a stop request
// before or during the run throws platform::system::CancellationError.
[[nodiscard]] platform::ml::MLDictionaryFeatureProvider
asyncPrediction(const platform::ml::MLModel& model, const platform::ml::MLFeatureProvider& input,
                const platform::ml::MLPredictionOptions& options, std::stop_token stop = {});
[[nodiscard]] platform::ml::MLDictionaryFeatureProvider
asyncStatefulPrediction(const platform::ml::MLModel& model, const platform::ml::MLFeatureProvider& input,
                        platform::ml::MLState& state, const platform::ml::MLPredictionOptions& options,
                        std::stop_token stop = {});

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other raw value.
[[nodiscard]] std::string_view caseName(platform::ml::MLComputeUnits units) noexcept;
// "CPU", "GPU", "All", "Neural Engine"; "Unknown" for any other raw value.
[[nodiscard]] std::string_view displayName(platform::ml::MLComputeUnits units) noexcept;

// A new array of `shape` and `dataType` filled with `initialValue` when its type matches the
// element type exactly (float for Float32, double for Float64, int32_t for Int32, int8_t for
// Int8, platform::ml::Float16 for Float16); any other value leaves the array zero-filled.
// Half-precision arrays live in a row-padded pixel buffer; every element is filled, padding
// is not touched. Throws MLMultiArrayCreationError (pixelBufferFailed) when that buffer cannot
// be made, else the runtime's creation error (platform::ml::MLModelError).
[[nodiscard]] platform::ml::MLMultiArray makeMLMultiArrayFilled(const std::vector<std::int64_t>& shape,
                                                                platform::ml::MLMultiArrayDataType dataType,
                                                                const std::any& initialValue);

// The half-float pixel buffer behind a half array of `shape`: width = last dimension, height =
// product of the others. Nothing for an empty shape or a buffer that cannot be made.
[[nodiscard]] std::optional<platform::ml::Float16PixelBuffer>
makeIOSurfaceFloat16PixelBuffer(const std::vector<std::int64_t>& shape);

// An int32 array of shape [1, ..., 1, values.size()] (`rank` dimensions) holding `values`.
// Throws platform::ml::MLModelError (parameters) for a rank below 1 or a value outside int32.
[[nodiscard]] platform::ml::MLMultiArray makeIntMultiArray(std::span<const std::int64_t> values,
                                                           std::int64_t rank);

// Σ index[i]·strides[i] over the positions both lists have; `strides` defaults to the array's.
// Not checked against the shape (no element is touched).
[[nodiscard]] std::int64_t linearOffset(const platform::ml::MLMultiArray& array,
                                        std::span<const std::int64_t> index,
                                        std::optional<std::span<const std::int64_t>> strides = std::nullopt);

// Writes `value` at positions [lower, upper) of the last dimension of a [1, 1, N] half array
// (through the last stride). Throws std::invalid_argument for another shape or type, or a
// range outside [0, N], before writing anything.
void fillRange(const platform::ml::MLMultiArray& array, std::int64_t lower, std::int64_t upper,
               platform::ml::Float16 value);

// Writes `value` at every multi-index of `indexes` (offsets as linearOffset). T must be the
// array's element type (float, double, int32_t, int8_t, platform::ml::Float16). Throws
// std::invalid_argument for a type mismatch or an index outside the shape, before writing.
template <class T>
void fill(const platform::ml::MLMultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes,
          T value);

} // namespace quorincore
