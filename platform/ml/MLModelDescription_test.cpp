/*
 * Checks allowsShape on fixed, ranged, unbounded and enumerated constraints, using one table of
 * candidate shapes and expected answers.
 */
#include "platform/ml/MLModelDescription.hpp"

#include <gtest/gtest.h>

namespace platform::ml {
namespace {

TEST(MLModelDescription, ShapeConstraintsAcceptWhatTheyDescribe) {
    MLMultiArrayConstraint fixed{{1, 4}, MLMultiArrayDataType::float32, {}};
    // Bounds are inclusive, so {1, 448} passes and {1, 449} fails; {448} fails because one
    // dimension is compared with two ranges.
    MLMultiArrayConstraint ranged{{1, 8},
                                  MLMultiArrayDataType::int32,
                                  {MLMultiArrayShapeConstraint::Type::range, {}, {{1, 1}, {1, 448}}}};
    // The accepted rank comes from the range list, not the default shape: one range means {100000}
    // is allowed although the default has two dimensions.
    MLMultiArrayConstraint open{
        {1, 8}, MLMultiArrayDataType::int32, {MLMultiArrayShapeConstraint::Type::range, {}, {{1, -1}}}};
    MLMultiArrayConstraint enumerated{
        {1, 64},
        MLMultiArrayDataType::float16,
        {MLMultiArrayShapeConstraint::Type::enumerated, {{1, 64}, {1, 128}}, {}}};
    const struct {
        const char* name;
        // A reference, so the constraints above must outlive the table.
        const MLMultiArrayConstraint& constraint;
        std::vector<std::int64_t> shape;
        bool allowed;
    } cases[] = {
        {"fixed match", fixed, {1, 4}, true},       {"fixed other", fixed, {1, 5}, false},
        {"range inside", ranged, {1, 448}, true},   {"range above", ranged, {1, 449}, false},
        {"range rank", ranged, {448}, false},       {"unbounded", open, {100000}, true},
        {"enumerated", enumerated, {1, 128}, true}, {"not enumerated", enumerated, {1, 96}, false},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, since the cases share one EXPECT_EQ line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.constraint.allowsShape(c.shape), c.allowed);
    }
}

} // namespace
} // namespace platform::ml
