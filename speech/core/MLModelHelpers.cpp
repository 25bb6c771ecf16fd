/*
 * Wraps prediction calls with a cancellation check and builds, addresses and fills multi-arrays.
 * Filled arrays take one of two routes: half precision goes through a pixel buffer sized from the
 * shape, other types are allocated directly, and both then try a fill that needs an exact type
 * match. The fills write through the array's strides, since neighbouring elements need not be
 * adjacent in storage. The range and multi-index fills finish their checks before the first write,
 * so a rejected call leaves the array as it was.
 */
#include "speech/core/MLModelHelpers.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/system/Cancellation.hpp"

#include <limits>

namespace quorincore {

namespace {

namespace ml = platform::ml;

// The branch for T returns at compile-time selection, so each instantiation compares against one
// data type. A T outside the five listed matches nothing and yields false.
template <class T>
constexpr bool elementTypeIs(ml::MLMultiArrayDataType type) {
    if constexpr (std::is_same_v<T, float>) return type == ml::MLMultiArrayDataType::float32;
    if constexpr (std::is_same_v<T, double>) return type == ml::MLMultiArrayDataType::float64;
    if constexpr (std::is_same_v<T, std::int32_t>) return type == ml::MLMultiArrayDataType::int32;
    if constexpr (std::is_same_v<T, std::int8_t>) return type == ml::MLMultiArrayDataType::int8;
    if constexpr (std::is_same_v<T, ml::Float16>) return type == ml::MLMultiArrayDataType::float16;
    return false;
}

// Writes `value` to every element of `array` (through its strides, so row padding is skipped).
template <class T>
void fillAll(const ml::MLMultiArray& array, T value) {
    T* data = array.data<T>();
    // The index i counts logical elements. With rows of 5 padded to a longer stride, i = 5 is the
    // first element of the second row, not the slot right after the first row.
    for (std::int64_t i = 0; i < array.count(); ++i) data[array.storageOffsetOfLinear(i)] = value;
}

// The result tells whether the array's element type is T, not whether anything was written. A
// caller chaining several types can thus stop at the matching one even when the value was of
// another type.
template <class T>
bool fillIf(const ml::MLMultiArray& array, const std::any& value) {
    if (!elementTypeIs<T>(array.dataType())) return false;
    // The pointer form of any_cast gives null on a mismatch instead of throwing, and it does not
    // convert: a double 0.5 does not fill a float32 array.
    if (const T* v = std::any_cast<T>(&value)) fillAll(array, *v);
    return true;
}

} // namespace

MLMultiArrayCreationError::MLMultiArrayCreationError(Kind kind)
    : std::runtime_error("Failed to create IOSurface-backed pixel buffer for MLMultiArray"), kind_(kind) {}

// The check up front keeps an already cancelled request from starting the model, even one that
// ignores its token. The token is passed on as well so that the model can react to a stop during
// the run.
ml::MLDictionaryFeatureProvider asyncPrediction(const ml::MLModel& model, const ml::MLFeatureProvider& input,
                                                const ml::MLPredictionOptions& options,
                                                std::stop_token stop) {
    platform::system::throwIfCancelled(stop);
    return model.prediction(input, options, stop);
}

ml::MLDictionaryFeatureProvider
asyncStatefulPrediction(const ml::MLModel& model, const ml::MLFeatureProvider& input, ml::MLState& state,
                        const ml::MLPredictionOptions& options, std::stop_token stop) {
    // Checked before state is handed over, so a call cancelled beforehand leaves the state
    // untouched.
    platform::system::throwIfCancelled(stop);
    return model.prediction(input, state, options, stop);
}

// An enum value cast from an unlisted number passes through the switch to the final return. The
// views refer to string literals and stay valid for the whole program.
std::string_view caseName(ml::MLComputeUnits units) noexcept {
    switch (units) {
    case ml::MLComputeUnits::cpuOnly:
        return "cpuOnly";
    case ml::MLComputeUnits::cpuAndGPU:
        return "cpuAndGPU";
    case ml::MLComputeUnits::all:
        return "all";
    case ml::MLComputeUnits::cpuAndNeuralEngine:
        return "cpuAndNeuralEngine";
    }
    return "unknown";
}

std::string_view displayName(ml::MLComputeUnits units) noexcept {
    switch (units) {
    case ml::MLComputeUnits::cpuOnly:
        return "CPU";
    case ml::MLComputeUnits::cpuAndGPU:
        return "GPU";
    case ml::MLComputeUnits::all:
        return "All";
    case ml::MLComputeUnits::cpuAndNeuralEngine:
        return "Neural Engine";
    }
    return "Unknown";
}

std::optional<ml::Float16PixelBuffer>
makeIOSurfaceFloat16PixelBuffer(const std::vector<std::int64_t>& shape) {
    // Also protects shape.back() below, which needs at least one dimension.
    if (shape.empty()) return std::nullopt;
    std::int64_t height = 1;
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
        // Dividing first keeps the product within int32 without ever overflowing: at height 65536
        // a dimension of 32768 is refused, as 2147483647 / 32768 is 65535. Testing for zero or
        // less comes first so that the division is valid.
        if (shape[i] <= 0 || height > std::numeric_limits<std::int32_t>::max() / shape[i])
            return std::nullopt;
        height *= shape[i];
    }
    // Shape {2, 3, 5} becomes 5 wide and 2 * 3 = 6 high; for {7} the loop does not run and the
    // height stays 1.
    return ml::Float16PixelBuffer::make(shape.back(), height);
}

ml::MLMultiArray makeMLMultiArrayFilled(const std::vector<std::int64_t>& shape,
                                        ml::MLMultiArrayDataType dataType, const std::any& initialValue) {
    // Half precision is handled apart because its storage is the pixel buffer, which the array is
    // then laid over with the requested shape.
    if (dataType == ml::MLMultiArrayDataType::float16) {
        const auto buffer = makeIOSurfaceFloat16PixelBuffer(shape);
        if (!buffer) throw MLMultiArrayCreationError(MLMultiArrayCreationError::Kind::pixelBufferFailed);
        ml::MLMultiArray array(*buffer, shape);
        (void)fillIf<ml::Float16>(array, initialValue);
        return array;
    }
    // At most one of the four fills below matches the element type, so their order does not
    // matter. The result is dropped because an array left unfilled is a permitted outcome.
    ml::MLMultiArray array(shape, dataType);
    (void)(fillIf<float>(array, initialValue) || fillIf<double>(array, initialValue) ||
           fillIf<std::int32_t>(array, initialValue) || fillIf<std::int8_t>(array, initialValue));
    return array;
}

ml::MLMultiArray makeIntMultiArray(std::span<const std::int64_t> values, std::int64_t rank) {
    // Must precede the shape vector: a negative rank cast to size_t would ask for a huge size, and
    // rank 0 would leave shape.back() without an element.
    if (rank < 1)
        throw ml::MLModelError(ml::MLModelError::Kind::parameters,
                               "makeIntMultiArray needs a rank of at least 1");
    // Every value is checked before the array is made, which makes the narrowing cast in the copy
    // loop lossless.
    for (const auto v : values)
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            throw ml::MLModelError(ml::MLModelError::Kind::parameters,
                                   "makeIntMultiArray value " + std::to_string(v) + " does not fit int32");
    std::vector<std::int64_t> shape(static_cast<std::size_t>(rank), 1);
    // Two values at rank 3 give the shape [1, 1, 2].
    shape.back() = static_cast<std::int64_t>(values.size());
    ml::MLMultiArray array(shape, ml::MLMultiArrayDataType::int32);
    auto* data = array.data<std::int32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = static_cast<std::int32_t>(values[i]);
    return array;
}

std::int64_t linearOffset(const ml::MLMultiArray& array, std::span<const std::int64_t> index,
                          std::optional<std::span<const std::int64_t>> strides) {
    const std::span<const std::int64_t> s =
        strides ? *strides : std::span<const std::int64_t>(array.strides());
    // The shorter list ends the sum: index {0, 2, 3} with strides {60, 20} gives 40, and with {60,
    // 20, 1} it gives 43.
    const std::size_t n = std::min(index.size(), s.size());
    // Unsigned arithmetic: an overflowing sum wraps instead of being undefined.
    std::uint64_t offset = 0;
    // Negative entries work too, since wrapping modulo 2^64 and casting back restores the sign: -1
    // with stride 20 gives -20.
    for (std::size_t i = 0; i < n; ++i)
        offset += static_cast<std::uint64_t>(index[i]) * static_cast<std::uint64_t>(s[i]);
    return static_cast<std::int64_t>(offset);
}

void fillRange(const ml::MLMultiArray& array, std::int64_t lower, std::int64_t upper, ml::Float16 value) {
    const auto& shape = array.shape();
    // The rank is tested first so that the following subscripts exist.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1 ||
        array.dataType() != ml::MLMultiArrayDataType::float16)
        throw std::invalid_argument("fillRange needs a [1, 1, N] half-precision array");
    // Equal bounds pass and write nothing.
    if (lower < 0 || upper > shape[2] || lower > upper)
        throw std::invalid_argument("fillRange range is outside the array");
    auto* data = array.data<ml::Float16>();
    const std::int64_t stride = array.strides()[2];
    // With a last stride of 2, position 3 is written at data[6] and the slots between stay
    // untouched.
    for (std::int64_t k = lower; k < upper; ++k) data[k * stride] = value;
}

// Works in two passes, first validating and collecting offsets, then writing. One bad index at the
// end of the list therefore leaves the earlier positions unwritten too.
template <class T>
void fill(const ml::MLMultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes, T value) {
    if (!elementTypeIs<T>(array.dataType()))
        throw std::invalid_argument("fill value does not have the array's element type");
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    std::vector<std::int64_t> offsets;
    offsets.reserve(indexes.size());
    for (const auto& index : indexes) {
        // Equal rank lets the inner loop use one counter for index, shape and strides.
        if (index.size() != shape.size()) throw std::invalid_argument("fill index has the wrong rank");
        std::int64_t offset = 0;
        for (std::size_t i = 0; i < index.size(); ++i) {
            if (index[i] < 0 || index[i] >= shape[i])
                throw std::invalid_argument("fill index is outside the array");
            offset += index[i] * strides[i];
        }
        offsets.push_back(offset);
    }
    T* data = array.data<T>();
    // A repeated index just stores the same value again, and an empty list writes nothing.
    for (const auto offset : offsets) data[offset] = value;
}

// The template body is visible only in this source file, so callers elsewhere link against these
// instantiations. A further element type needs a line here and a branch in elementTypeIs.
template void fill<float>(const ml::MLMultiArray&, const std::vector<std::vector<std::int64_t>>&, float);
template void fill<double>(const ml::MLMultiArray&, const std::vector<std::vector<std::int64_t>>&, double);
template void fill<std::int32_t>(const ml::MLMultiArray&, const std::vector<std::vector<std::int64_t>>&,
                                 std::int32_t);
template void fill<std::int8_t>(const ml::MLMultiArray&, const std::vector<std::vector<std::int64_t>>&,
                                std::int8_t);
template void fill<ml::Float16>(const ml::MLMultiArray&, const std::vector<std::vector<std::int64_t>>&,
                                ml::Float16);

} // namespace quorincore
