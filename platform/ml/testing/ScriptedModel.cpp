/*
 * Answers predictions by calling a supplied callback. Both prediction overloads end in run, which
 * checks the inputs against the description, calls the script, then copies its arrays into the
 * caller's output backings. The overload with a state takes that state's lock first; the other
 * hands the script a null state.
 */
#include "platform/ml/testing/ScriptedModel.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/system/Cancellation.hpp"

namespace platform::ml::testing {
namespace {

[[noreturn]] void featureError(const std::string& feature, const std::string& what) {
    throw MLModelError(MLModelError::Kind::featureType,
                       "Model 'scripted' feature '" + feature + "': " + what);
}

} // namespace

ScriptedModel::ScriptedModel(MLModelDescription description, Script script,
                             MLModelConfiguration configuration)
    : description_(std::move(description)), script_(std::move(script)),
      configuration_(std::move(configuration)) {}

MLDictionaryFeatureProvider ScriptedModel::prediction(const MLFeatureProvider& input,
                                                      const MLPredictionOptions& options,
                                                      std::stop_token stop) const {
    return run(input, nullptr, options, stop);
}

MLDictionaryFeatureProvider ScriptedModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                      const MLPredictionOptions& options,
                                                      std::stop_token stop) const {
    // Held in a named local so that it lasts until run has returned, covering the script and the
    // copies into the backings.
    const auto lock = state.lockForPrediction();
    return run(input, &state, options, stop);
}

MLDictionaryFeatureProvider ScriptedModel::run(const MLFeatureProvider& input, MLState* state,
                                               const MLPredictionOptions& options,
                                               std::stop_token stop) const {
    // The only look at the token: the script does not receive it, so a later stop request does not
    // interrupt the call.
    system::throwIfCancelled(stop);
    for (const auto& d : description_.inputs) {
        const auto value = input.featureValue(d.name);
        if (!value) {
            if (d.isOptional) continue;
            featureError(d.name, "required input was not provided");
        }
        // Without this constraint only presence is checked; inputs the description does not list
        // reach the script unchecked.
        if (d.multiArrayConstraint) {
            const auto array = value->multiArrayValue();
            if (!array) featureError(d.name, "input must be a multi-array");
            if (!d.multiArrayConstraint->allowsShape(array->shape()))
                featureError(d.name, "shape is not accepted");
        }
    }
    MLDictionaryFeatureProvider result = script_(input, state);
    for (const auto& [name, backing] : options.outputBackings) {
        const auto value = result.featureValue(name);
        // A missing output and one that is not a multi-array both give nullopt, hence the same
        // error.
        const auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array) featureError(name, "an output backing names no output of the model");
        if (array->shape() != backing.shape()) featureError(name, "output backing has the wrong shape");
        // Equal shapes make one flat index valid for both arrays: {2, 3} copies 0 to 5. A later
        // backing that fails leaves earlier ones already written.
        for (std::int64_t i = 0; i < array->count(); ++i) backing.setValueAt(i, array->valueAt(i));
        result.set(name, MLFeatureValue(backing));
    }
    return result;
}

} // namespace platform::ml::testing
