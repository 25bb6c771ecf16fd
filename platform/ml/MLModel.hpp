#pragma once

// A loaded model. `MLModel::load` reads a compiled model folder (model.mil, weights/*.bin,
// metadata.json, coremldata.bin) and runs its program on the CPU. Predictions on one model
// object may run concurrently from several threads; a stateful prediction locks its state.

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLModelDescription.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

struct MLPredictionOptions {
    // Caller arrays that receive the outputs of these names (shape and type as the outputs').
    // An input array may also be an output backing: every input is read before any is written.
    std::map<std::string, MLMultiArray, std::less<>> outputBackings;
};

// The persistent buffers of a stateful model, zero-filled when made. Predictions sharing one
// state run one at a time.
class MLState {
public:
    explicit MLState(std::map<std::string, MLMultiArray, std::less<>> buffers);
    MLState(const MLState&) = delete;
    MLState& operator=(const MLState&) = delete;

    // Runs `body` on the named buffer while no prediction uses the state. Throws MLModelError
    // (featureType) for an unknown name.
    void withMultiArray(std::string_view name, const std::function<void(const MLMultiArray&)>& body);

    // For model implementations: hold the lock while a prediction reads and writes the buffers.
    [[nodiscard]] std::unique_lock<std::mutex> lockForPrediction() { return std::unique_lock(mutex_); }
    // The buffer; only while holding lockForPrediction(). Nothing for an unknown name.
    [[nodiscard]] std::optional<MLMultiArray> bufferLocked(std::string_view name) const;

private:
    std::mutex mutex_; // guards the elements of buffers_ (the map itself never changes)
    std::map<std::string, MLMultiArray, std::less<>> buffers_;
};

class MLModel {
public:
    virtual ~MLModel() = default;

    // Loads a compiled model folder (Name.mlmodelc) or a model package (Name.mlpackage). Throws
    // MLModelError: io (missing file), corrupt (malformed content), unsupported (an operation or
    // format this runtime cannot run).
    [[nodiscard]] static std::shared_ptr<MLModel> load(const std::filesystem::path& folder,
                                                       MLModelConfiguration configuration = {});

    [[nodiscard]] virtual const MLModelDescription& modelDescription() const noexcept = 0;
    [[nodiscard]] virtual const MLModelConfiguration& configuration() const noexcept = 0;

    // Runs the model. Throws MLModelError (featureType for a missing input or one of the wrong
    // shape or type; others from the program), or CancellationError once `stop` is requested.
    [[nodiscard]] virtual MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input,
                                                                 const MLPredictionOptions& options = {},
                                                                 std::stop_token stop = {}) const = 0;

    // With a state made by makeState(). The default refuses (the model has no state).
    [[nodiscard]] virtual MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input,
                                                                 MLState& state,
                                                                 const MLPredictionOptions& options = {},
                                                                 std::stop_token stop = {}) const;

    // One prediction per input, in order; the first failure is thrown.
    [[nodiscard]] std::vector<MLDictionaryFeatureProvider>
    predictions(const std::vector<const MLFeatureProvider*>& batch, const MLPredictionOptions& options = {},
                std::stop_token stop = {}) const;

    // A fresh state with every buffer of the description's states, zero-filled.
    [[nodiscard]] virtual std::shared_ptr<MLState> makeState() const;
};

} // namespace platform::ml
