#pragma once

// What a model takes and returns: features by name with their types, shapes and shape
// flexibility, its states, and the metadata its author wrote.

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

struct MLSizeRange {
    std::int64_t lower = 0;
    std::int64_t upper = -1; // inclusive; negative = unbounded
    bool operator==(const MLSizeRange&) const = default;
};

struct MLMultiArrayShapeConstraint {
    enum class Type { unspecified, enumerated, range };
    Type type = Type::unspecified;
    std::vector<std::vector<std::int64_t>> enumeratedShapes{};
    std::vector<MLSizeRange> sizeRangeForDimension{};
    bool operator==(const MLMultiArrayShapeConstraint&) const = default;
};

struct MLMultiArrayConstraint {
    std::vector<std::int64_t> shape{}; // the fixed shape, or the default one when flexible
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint{};
    bool operator==(const MLMultiArrayConstraint&) const = default;

    // Whether a caller's array shape is allowed (fixed, enumerated or within the ranges).
    [[nodiscard]] bool allowsShape(const std::vector<std::int64_t>& candidate) const;
};

struct MLStateConstraint {
    std::vector<std::int64_t> bufferShape{};
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float16;
    bool operator==(const MLStateConstraint&) const = default;
};

struct MLFeatureDescription {
    std::string name{};
    MLFeatureType type = MLFeatureType::invalid;
    bool isOptional = false;
    std::string shortDescription{};
    std::optional<MLMultiArrayConstraint> multiArrayConstraint{};
    std::optional<MLStateConstraint> stateConstraint{};
    bool operator==(const MLFeatureDescription&) const = default;
};

struct MLModelDescription {
    std::vector<MLFeatureDescription> inputs; // description order
    std::vector<MLFeatureDescription> outputs;
    std::vector<MLFeatureDescription> states;
    std::map<std::string, std::string> userDefinedMetadata; // e.g. "config"
    std::string author;
    std::string license;
    std::string shortDescription;
    std::string versionString;

    // Nothing when absent.
    [[nodiscard]] const MLFeatureDescription* input(std::string_view name) const noexcept;
    [[nodiscard]] const MLFeatureDescription* output(std::string_view name) const noexcept;
    [[nodiscard]] const MLFeatureDescription* state(std::string_view name) const noexcept;
};

} // namespace platform::ml
