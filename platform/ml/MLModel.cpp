/*
 * Holds the model behaviour that does not depend on how a program is run: state buffers and their
 * lock, batching, and the default refusal of stateful predictions. makeState builds the buffers
 * from the model description. A stateful prediction takes lockForPrediction() before calling
 * bufferLocked, and withMultiArray locks the same mutex, so the two take turns.
 */
#include "platform/ml/MLModel.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/system/Cancellation.hpp"

namespace platform::ml {

MLState::MLState(std::map<std::string, MLMultiArray, std::less<>> buffers) : buffers_(std::move(buffers)) {}

void MLState::withMultiArray(std::string_view name, const std::function<void(const MLMultiArray&)>& body) {
    // Held until body returns, so body must not call withMultiArray or lockForPrediction on the
    // same state: the mutex is not recursive.
    const std::scoped_lock lock(mutex_);
    const auto it = buffers_.find(name);
    if (it == buffers_.end())
        throw MLModelError(MLModelError::Kind::featureType,
                           "The state has no buffer named '" + std::string(name) + "'");
    body(it->second);
}

std::optional<MLMultiArray> MLState::bufferLocked(std::string_view name) const {
    const auto it = buffers_.find(name);
    if (it == buffers_.end()) return std::nullopt;
    return it->second;
}

MLDictionaryFeatureProvider MLModel::prediction(const MLFeatureProvider&, MLState&,
                                                const MLPredictionOptions&, std::stop_token) const {
    throw MLModelError(MLModelError::Kind::featureType, "The model has no state");
}

std::vector<MLDictionaryFeatureProvider>
MLModel::predictions(const std::vector<const MLFeatureProvider*>& batch, const MLPredictionOptions& options,
                     std::stop_token stop) const {
    std::vector<MLDictionaryFeatureProvider> results;
    results.reserve(batch.size());
    for (const auto* input : batch) {
        // Checked before each input; a stop or a failed prediction leaves by exception, and the
        // results gathered so far are dropped.
        system::throwIfCancelled(stop);
        results.push_back(prediction(*input, options, stop));
    }
    return results;
}

std::shared_ptr<MLState> MLModel::makeState() const {
    std::map<std::string, MLMultiArray, std::less<>> buffers;
    for (const auto& s : modelDescription().states) {
        // A state description without a constraint gets no buffer, so a later lookup of its name
        // finds nothing.
        if (!s.stateConstraint) continue;
        buffers.emplace(s.name, MLMultiArray(s.stateConstraint->bufferShape, s.stateConstraint->dataType));
    }
    return std::make_shared<MLState>(std::move(buffers));
}

} // namespace platform::ml
