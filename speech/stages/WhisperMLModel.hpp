#pragma once

// The holder of one loaded model, shared by every model stage: load (optionally only to prewarm,
// dropping it again), unload, and the loaded/unloaded state. The model pointer is guarded, so a
// stage may be reloaded while another thread predicts: that prediction keeps the model it took.

#include "speech/core/ModelState.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

namespace velonskrit {

class WhisperMLModel {
public:
    virtual ~WhisperMLModel() = default;

    [[nodiscard]] std::shared_ptr<platform::ml::MLModel> model() const;
    void setModel(std::shared_ptr<platform::ml::MLModel> model);

    // Loads the compiled model folder with the compute units; in prewarm mode the loaded model is
    // dropped and `model` becomes empty. A load failure passes on (platform::ml::MLModelError) and
    // leaves `model` as it was.
    virtual void loadModel(const std::filesystem::path& location, platform::ml::MLComputeUnits computeUnits,
                           bool prewarmMode, std::stop_token stop = {});
    virtual void unloadModel();

    [[nodiscard]] quorincore::ModelState modelState() const {
        return model() ? quorincore::ModelState::loaded : quorincore::ModelState::unloaded;
    }

protected:
    WhisperMLModel() = default;

private:
    mutable std::mutex mutex_; // guards model_
    std::shared_ptr<platform::ml::MLModel> model_;
};

// The holder of the optional cache-prefill model of the text decoder.
class TextDecoderContextPrefill final : public WhisperMLModel {
public:
    TextDecoderContextPrefill() = default;
};

} // namespace velonskrit
