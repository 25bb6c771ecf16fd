#pragma once

// The LS-EEND model: one compiled model run once per chunk of normalised log-mel features,
// carrying six state arrays from one step to the next, and returning per output frame one
// activity probability per speaker slot.
//
//   LSEENDModel model(folder / "ls_eend_dih3_100ms.mlmodelc", MLComputeUnits::cpuOnly);
//   LSEENDInput input(model.metadata());
//   input.loadInputs(features, mask);
//   const auto probs = model.predict(input);   // the new state is left in `input`

#include "audio/diarization/streaming/LSEENDMetadata.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvandeli {

// The six recurrent arrays. Move-only: a duplicate is made only by copy().
class LSEENDState {
public:
    // Zero-filled aligned arrays in the metadata's shapes. Throws the allocator's error.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(platform::ml::MLMultiArray encRetKv, platform::ml::MLMultiArray encRetScale,
                platform::ml::MLMultiArray encConvCache, platform::ml::MLMultiArray cnnWindow,
                platform::ml::MLMultiArray decRetKv, platform::ml::MLMultiArray decRetScale);
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;
    LSEENDState(LSEENDState&&) noexcept = default;
    LSEENDState& operator=(LSEENDState&&) noexcept = default;

    // Every element of every array to 0.
    void reset();
    // New arrays of the same shapes with the same contents.
    [[nodiscard]] LSEENDState copy() const;
    void copy(const LSEENDState& to) const;

    platform::ml::MLMultiArray encRetKv;     // "enc_kv"
    platform::ml::MLMultiArray encRetScale;  // "enc_scale"
    platform::ml::MLMultiArray encConvCache; // "enc_conv_cache"
    platform::ml::MLMultiArray cnnWindow;    // "cnn_window"
    platform::ml::MLMultiArray decRetKv;     // "dec_kv"
    platform::ml::MLMultiArray decRetScale;  // "dec_scale"
};

// The features, the valid-frame mask and the state, as the model reads them. Used by one thread
// at a time (its owner's).
class LSEENDInput final : public platform::ml::MLFeatureProvider {
public:
    // Without a state, a zero state.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    [[nodiscard]] LSEENDState& state() noexcept { return state_; }
    [[nodiscard]] const LSEENDState& state() const noexcept { return state_; }
    void setState(LSEENDState state) { state_ = std::move(state); }
    [[nodiscard]] int64_t warmupFrames() const noexcept { return warmupFrames_; }
    void setWarmupFrames(int64_t frames) noexcept { warmupFrames_ = frames; }
    [[nodiscard]] const platform::ml::MLMultiArray& melFeatures() const noexcept { return melFeatures_; }
    [[nodiscard]] const platform::ml::MLMultiArray& decoderMask() const noexcept { return decoderMask_; }

    void resetState() { state_.reset(); }
    // Copies the mask, then the features; a size that differs from the model array's throws
    // LSEENDError (invalidInputSize). An absent warm-up counts the mask's zeros.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<int64_t> warmupFrames = std::nullopt);

    [[nodiscard]] std::set<std::string> featureNames() const override;
    [[nodiscard]] std::optional<platform::ml::MLFeatureValue>
    featureValue(std::string_view name) const override;

private:
    LSEENDState state_;
    platform::ml::MLMultiArray melFeatures_; // [1, T, nMels]
    platform::ml::MLMultiArray decoderMask_; // [chunkSize]
    int64_t warmupFrames_ = 0;
};

class LSEENDModel {
public:
    // Loads a compiled model folder and reads its "config" metadata. Throws LSEENDError
    // (initializationFailed) without one; load errors pass unchanged.
    LSEENDModel(const std::filesystem::path& modelURL, platform::ml::MLComputeUnits computeUnits);

    // One step: the new state replaces the input's, and the probabilities of the frames after the
    // input's warm-up come back frame-major. Throws LSEENDError (inferenceFailed) and the model's
    // own errors. One prediction at a time per model.
    [[nodiscard]] std::vector<float> predict(LSEENDInput& input) const;

    // The variant's model for the step size from the package's model cache (its repository folder
    // under `cacheDirectory`, by default the application-support models folder), downloading the
    // model folder when it is absent. The progress handler is not called. Throws LSEENDError
    // (initializationFailed) when the download leaves no model folder, and the download's and the
    // load's errors.
    [[nodiscard]] static std::shared_ptr<LSEENDModel>
    loadFromHuggingFace(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                        const std::optional<std::filesystem::path>& cacheDirectory,
                        platform::ml::MLComputeUnits computeUnits,
                        const DownloadUtils::ProgressHandler& progressHandler = {});

    [[nodiscard]] const LSEENDMetadata& metadata() const noexcept { return metadata_; }

private:
    LSEENDMetadata metadata_;
    std::shared_ptr<platform::ml::MLModel> model_;
    mutable std::mutex mutex_; // serialises predictions
};

} // namespace corvandeli
