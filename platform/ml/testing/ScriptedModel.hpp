#pragma once

// A model for tests of code that runs models: a description plus a callback that computes the
// outputs. Inputs are checked against the description like a loaded model's, output backings
// are filled, and a state made by makeState() is passed to the callback.

#include "platform/ml/MLModel.hpp"

#include <functional>

namespace platform::ml::testing {

class ScriptedModel final : public MLModel {
public:
    // `state` is null for stateless predictions. The callback may be called from several
    // threads at once.
    using Script = std::function<MLDictionaryFeatureProvider(const MLFeatureProvider& input, MLState* state)>;

    ScriptedModel(MLModelDescription description, Script script, MLModelConfiguration configuration = {});

    [[nodiscard]] const MLModelDescription& modelDescription() const noexcept override {
        return description_;
    }
    [[nodiscard]] const MLModelConfiguration& configuration() const noexcept override {
        return configuration_;
    }

    [[nodiscard]] MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input,
                                                         const MLPredictionOptions& options = {},
                                                         std::stop_token stop = {}) const override;
    [[nodiscard]] MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input, MLState& state,
                                                         const MLPredictionOptions& options = {},
                                                         std::stop_token stop = {}) const override;

private:
    MLDictionaryFeatureProvider run(const MLFeatureProvider& input, MLState* state,
                                    const MLPredictionOptions& options, std::stop_token stop) const;

    MLModelDescription description_;
    Script script_;
    MLModelConfiguration configuration_;
};

} // namespace platform::ml::testing
