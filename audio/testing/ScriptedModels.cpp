/*
 * Builds scripted models and float arrays for tests. Feature names and shapes become a model
 * description that travels with the script into the model; the two array helpers serve for reading
 * inputs and making outputs inside such a script.
 */
#include "audio/testing/ScriptedModels.hpp"

#include <algorithm>

namespace corvandeli::testing {

namespace {

using platform::ml::MLFeatureDescription;
using platform::ml::MLFeatureType;
using platform::ml::MLMultiArrayConstraint;
using platform::ml::MLMultiArrayDataType;

// The element type is fixed to float32 here, so an integer feature such as a length cannot be
// declared this way.
MLFeatureDescription describe(const ArrayFeature& feature) {
    return {.name = feature.name,
            .type = MLFeatureType::multiArray,
            .multiArrayConstraint = MLMultiArrayConstraint{feature.shape, MLMultiArrayDataType::float32, {}}};
}

} // namespace

std::shared_ptr<platform::ml::testing::ScriptedModel>
scriptedModel(const std::vector<ArrayFeature>& inputs, const std::vector<ArrayFeature>& outputs,
              platform::ml::testing::ScriptedModel::Script script) {
    platform::ml::MLModelDescription description;
    for (const auto& input : inputs) description.inputs.push_back(describe(input));
    for (const auto& output : outputs) description.outputs.push_back(describe(output));
    return std::make_shared<platform::ml::testing::ScriptedModel>(std::move(description), std::move(script));
}

// A feature that is absent and one that holds no array both give an empty vector, so a caller
// cannot tell the two apart.
std::vector<float> arrayValues(const platform::ml::MLFeatureProvider& provider, std::string_view name) {
    const auto value = provider.featureValue(name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    return array ? array->floatValues() : std::vector<float>{};
}

platform::ml::MLMultiArray floatArray(std::vector<int64_t> shape, std::span<const float> values) {
    platform::ml::MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    // The smaller count wins, so surplus values are dropped: six values for shape {1, 4} store the
    // first four.
    const auto n = std::min<int64_t>(array.count(), std::ssize(values));
    for (int64_t i = 0; i < n; ++i) array.setValueAt(i, values[static_cast<std::size_t>(i)]);
    return array;
}

} // namespace corvandeli::testing
