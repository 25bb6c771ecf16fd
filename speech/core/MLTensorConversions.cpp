/*
 * Copies a tensor's scalars into standard vectors or a multi-array, choosing the path by the
 * tensor's scalar type. The float and multi-array conversions take float32, float16 and int32, and
 * send other types to a helper that throws. The blocking variants run these same functions on
 * another thread, so values and errors match the direct calls.
 */
#include "speech/core/MLTensorConversions.hpp"

#include <future>
#include <stdexcept>
#include <string>

namespace quorincore {

namespace {

namespace ml = platform::ml;

[[noreturn]] void unsupported(const ml::MLTensor& tensor) {
    throw std::invalid_argument("Unsupported scalar type: " +
                                std::string(ml::scalarTypeName(tensor.scalarType())));
}

// Runs `convert` on its own thread and waits for it; its exception reaches the caller.
template <class F>
auto onSeparateThread(F&& convert) {
    // The explicit async policy matters: the default one may defer the work and run it on the
    // waiting thread inside get().
    return std::async(std::launch::async, std::forward<F>(convert)).get();
}

} // namespace

std::vector<std::int64_t> intScalars(const ml::MLTensor& tensor) {
    // No switch here: the typed read itself rejects a tensor of another type, with its own error
    // instead of `unsupported`.
    const auto ints = tensor.scalars<std::int32_t>();
    return std::vector<std::int64_t>(ints.begin(), ints.end());
}

std::vector<float> floatScalars(const ml::MLTensor& tensor) {
    switch (tensor.scalarType()) {
    case ml::MLTensorScalarType::float32:
        return tensor.scalars<float>();
    case ml::MLTensorScalarType::float16: {
        const auto halves = tensor.scalars<ml::Float16>();
        std::vector<float> out;
        out.reserve(halves.size());
        for (const auto h : halves) out.push_back(h.toFloat());
        return out;
    }
    case ml::MLTensorScalarType::int32: {
        const auto ints = tensor.scalars<std::int32_t>();
        // Floats hold integers exactly up to 16777216; beyond that values round, so 16777217
        // becomes 16777216.
        return std::vector<float>(ints.begin(), ints.end());
    }
    default:
        unsupported(tensor);
    }
}

ml::MLMultiArray multiArray(const ml::MLTensor& tensor) {
    switch (tensor.scalarType()) {
    case ml::MLTensorScalarType::float32:
    case ml::MLTensorScalarType::float16:
    case ml::MLTensorScalarType::int32:
        return tensor.multiArray();
    default:
        unsupported(tensor);
    }
}

std::vector<std::int64_t> scalarsBlockingA(const ml::MLTensor& tensor) {
    return onSeparateThread([tensor] { return intScalars(tensor); });
}

std::vector<float> scalarsBlockingB(const ml::MLTensor& tensor) {
    return onSeparateThread([tensor] { return floatScalars(tensor); });
}

ml::MLMultiArray multiArrayBlocking(const ml::MLTensor& tensor) {
    return onSeparateThread([tensor] { return multiArray(tensor); });
}

} // namespace quorincore
