#pragma once

// Scripted models for tests of code that runs the diarizers' models: float32 array features of
// given shapes, a script that computes the outputs (and may record its inputs), and helpers to
// read and build arrays.
//
//   auto model = scriptedModel({{"audio", {1, 1, 160000}}}, {{"segments", {1, 589, 7}}},
//                              [&](const MLFeatureProvider& in, MLState*) { ... });

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvandeli::testing {

struct ArrayFeature {
    std::string name;
    std::vector<int64_t> shape;
};

// Inputs are checked against their shapes like a loaded model's; outputs are only declared.
[[nodiscard]] std::shared_ptr<platform::ml::testing::ScriptedModel>
scriptedModel(const std::vector<ArrayFeature>& inputs, const std::vector<ArrayFeature>& outputs,
              platform::ml::testing::ScriptedModel::Script script);

// The values of the array feature `name` in logical row-major order; empty when absent.
[[nodiscard]] std::vector<float> arrayValues(const platform::ml::MLFeatureProvider& provider,
                                             std::string_view name);

// A float32 array of `shape` holding `values` in row-major order (zeros after them).
[[nodiscard]] platform::ml::MLMultiArray floatArray(std::vector<int64_t> shape,
                                                    std::span<const float> values);

} // namespace corvandeli::testing
