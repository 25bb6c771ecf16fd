#pragma once

// Tensor contents as lists and multi-arrays. The "blocking" forms run the conversion on a
// separate thread and wait for it, for callers that must not run it themselves.
//
// Conversions refuse a tensor of an unsupported scalar type with std::invalid_argument whose
// message is "Unsupported scalar type: " followed by the type's name; the integer forms accept
// only Int32 tensors (platform::ml::MLModelError otherwise).

#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/MLTensor.hpp"

#include <cstdint>
#include <vector>

namespace quorincore {

// Int32 scalars widened to 64 bits, row-major.
[[nodiscard]] std::vector<std::int64_t> intScalars(const platform::ml::MLTensor& tensor);
// Float, Float16 or Int32 scalars as 32-bit floats (integers to the nearest float), row-major.
[[nodiscard]] std::vector<float> floatScalars(const platform::ml::MLTensor& tensor);
// A new multi-array of the tensor's shape and element type (Float, Float16 or Int32).
[[nodiscard]] platform::ml::MLMultiArray multiArray(const platform::ml::MLTensor& tensor);

[[nodiscard]] std::vector<std::int64_t> scalarsBlockingA(const platform::ml::MLTensor& tensor);
[[nodiscard]] std::vector<float> scalarsBlockingB(const platform::ml::MLTensor& tensor);
[[nodiscard]] platform::ml::MLMultiArray multiArrayBlocking(const platform::ml::MLTensor& tensor);

} // namespace quorincore
