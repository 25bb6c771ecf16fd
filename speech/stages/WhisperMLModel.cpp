/*
 * Keeps one model pointer behind a mutex; loading runs without the lock and takes it only to store
 * the result, so model() can still be called while a load is under way.
 */
#include "speech/stages/WhisperMLModel.hpp"

#include "platform/system/Cancellation.hpp"

namespace velonskrit {

std::shared_ptr<platform::ml::MLModel> WhisperMLModel::model() const {
    std::scoped_lock lock(mutex_);
    return model_;
}

void WhisperMLModel::setModel(std::shared_ptr<platform::ml::MLModel> model) {
    std::scoped_lock lock(mutex_);
    model_ = std::move(model);
}

void WhisperMLModel::loadModel(const std::filesystem::path& location,
                               platform::ml::MLComputeUnits computeUnits, bool prewarmMode,
                               std::stop_token stop) {
    platform::system::throwIfCancelled(stop);
    auto loaded = platform::ml::MLModel::load(
        location, platform::ml::MLModelConfiguration{.computeUnits = computeUnits});
    // Prewarming also drops a model that was held before, not just the new one.
    setModel(prewarmMode ? nullptr : std::move(loaded));
}

void WhisperMLModel::unloadModel() {
    setModel(nullptr);
}

} // namespace velonskrit
