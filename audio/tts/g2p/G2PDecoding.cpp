/*
 * Helpers around a grapheme-to-phoneme model's run: one packs ids into an input array, one picks a
 * token from the logits, and one reads from the model description how long an input row may be.
 */
#include "audio/tts/g2p/G2PDecoding.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace corvandeli::detail {

platform::ml::MLMultiArray int32Row(std::span<const int64_t> values) {
    platform::ml::MLMultiArray array({1, static_cast<int64_t>(values.size())},
                                     platform::ml::MLMultiArrayDataType::int32);
    auto* data = array.data<int32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = static_cast<int32_t>(values[i]);
    return array;
}

std::optional<int64_t> greedyToken(const platform::ml::MLMultiArray& logits, int64_t row) {
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] < 1 || row < 0 || row >= shape[1]) return std::nullopt;
    const int64_t vocabulary = shape[2];
    int64_t best = 0;
    if (vocabulary == 0) return best;
    // Goes through the array's own offset and stride, so the scores need not lie next to each
    // other in storage.
    const int64_t base = logits.storageOffset({0, row, 0});
    const int64_t stride = logits.strides()[2];
    double bestScore = -std::numeric_limits<double>::infinity();
    for (int64_t t = 0; t < vocabulary; ++t) {
        const double score = logits.readStorage(base + t * stride);
        // The strict comparison keeps the first of equal scores and is false for NaN: 1, 3, 3
        // gives index 1. If nothing beats minus infinity, the answer stays 0.
        if (score > bestScore) {
            bestScore = score;
            best = t;
        }
    }
    return best;
}

std::optional<int64_t> longestInputRow(const platform::ml::MLModel& model, std::string_view name) {
    const auto* input = model.modelDescription().input(name);
    if (input == nullptr || !input->multiArrayConstraint) return std::nullopt;
    const auto& constraint = *input->multiArrayConstraint;
    using Type = platform::ml::MLMultiArrayShapeConstraint::Type;
    switch (constraint.shapeConstraint.type) {
    case Type::range: {
        const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
        // A negative upper bound means the range is open.
        if (ranges.size() != 2 || ranges[1].upper < 0) return std::nullopt;
        return ranges[1].upper;
    }
    case Type::enumerated: {
        // Shapes of another rank are skipped: [1, 16] and [1, 64] give 64, and no rank-2 shape
        // gives nothing.
        std::optional<int64_t> longest;
        for (const auto& shape : constraint.shapeConstraint.enumeratedShapes)
            if (shape.size() == 2) longest = std::max(longest.value_or(0), shape[1]);
        return longest;
    }
    case Type::unspecified:
        break;
    }
    // Without a flexible shape, the fixed default shape sets the limit.
    if (constraint.shape.size() != 2) return std::nullopt;
    return constraint.shape[1];
}

bool runningInCI() {
    return std::getenv("CI") != nullptr;
}

} // namespace corvandeli::detail
