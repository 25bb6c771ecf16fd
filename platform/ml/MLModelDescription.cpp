/*
 * Decides whether an array shape satisfies a constraint, and finds feature descriptions by name.
 * The input, output and state lookups share one linear search that returns the first match. The
 * pointers refer to elements of the description's own vectors, so they last only while those
 * vectors are alive and unmodified.
 */
#include "platform/ml/MLModelDescription.hpp"

#include <algorithm>

namespace platform::ml {

bool MLMultiArrayConstraint::allowsShape(const std::vector<std::int64_t>& candidate) const {
    switch (shapeConstraint.type) {
    case MLMultiArrayShapeConstraint::Type::enumerated:
        return std::find(shapeConstraint.enumeratedShapes.begin(), shapeConstraint.enumeratedShapes.end(),
                         candidate) != shapeConstraint.enumeratedShapes.end();
    case MLMultiArrayShapeConstraint::Type::range: {
        const auto& ranges = shapeConstraint.sizeRangeForDimension;
        // Ranks must match first, because the loop indexes both vectors with the same i.
        if (ranges.size() != candidate.size()) return false;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (candidate[i] < ranges[i].lower) return false;
            // A negative upper bound skips this test: {1, -1} accepts 100000, while {1, 448}
            // rejects 449.
            if (ranges[i].upper >= 0 && candidate[i] > ranges[i].upper) return false;
        }
        return true;
    }
    case MLMultiArrayShapeConstraint::Type::unspecified:
        break;
    }
    // Only the unspecified type gets here; rank and every size must equal the fixed shape.
    return candidate == shape;
}

namespace {
const MLFeatureDescription* find(const std::vector<MLFeatureDescription>& list,
                                 std::string_view name) noexcept {
    for (const auto& d : list)
        if (d.name == name) return &d;
    return nullptr;
}
} // namespace

const MLFeatureDescription* MLModelDescription::input(std::string_view name) const noexcept {
    return find(inputs, name);
}
const MLFeatureDescription* MLModelDescription::output(std::string_view name) const noexcept {
    return find(outputs, name);
}
const MLFeatureDescription* MLModelDescription::state(std::string_view name) const noexcept {
    return find(states, name);
}

} // namespace platform::ml
