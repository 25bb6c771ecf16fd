#pragma once

// The neural voice-activity detector: a small recurrent model run over 16 kHz mono audio in
// chunks of 4096 samples (256 ms), one speech probability per chunk. The model's hidden and cell
// state (128 values each) and the chunk's last 64 samples carry to the next chunk through
// VadState, which the caller owns: the detector keeps nothing of a signal between calls.
//
//   VadManager vad(VadConfig::default_(), baseFolder);        // loads, downloading when needed
//   const auto segments = vad.segmentSpeech(samples, VadSegmentationConfig::default_());
//
// A chunk longer than 4096 samples is analysed by its first 4096 only (the stream position of
// processStreamChunk still moves by its whole length); the first such chunk of a detector logs a
// warning.
//
// Operations run one at a time on a detector (they block the calling thread); any thread may
// call them. The model ("silero-vad-unified-256ms-v6.0.0.mlmodelc") comes from the hub
// repository of Repo::vad into <base>/Models/silero-vad, where a damaged copy is purged and
// fetched once more by the foundation's loader.

#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/vad/VadSegmentationConfig.hpp"
#include "audio/vad/VadStreaming.hpp"
#include "audio/vad/VadTypes.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/ml/MLModel.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace corvandeli {

class VadManager {
public:
    // With a loaded model: ready at once. Throws VadError (invalidConfiguration).
    VadManager(VadConfig config, std::shared_ptr<const platform::ml::MLModel> vadModel);
    // Loads the model below defaultBaseDirectory() (or `baseDirectory`), downloading it when
    // missing; throws what loadModel throws, or VadError (invalidConfiguration).
    explicit VadManager(VadConfig config = VadConfig::default_(),
                        const DownloadUtils::ProgressHandler& progressHandler = {});
    VadManager(VadConfig config, const std::filesystem::path& baseDirectory,
               const DownloadUtils::ProgressHandler& progressHandler = {});
    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    [[nodiscard]] bool isAvailable() const;
    [[nodiscard]] const VadConfig& config() const noexcept { return config_; }

    // Loads (and first downloads when needed) the model from <base>/Models/silero-vad, replacing
    // the one held. Throws the loader's errors and VadError (modelLoadingFailed).
    void loadModel(const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
                   const DownloadUtils::ProgressHandler& progressHandler = {});
    // <application support>/Corvandeli.
    [[nodiscard]] static std::filesystem::path defaultBaseDirectory();

    // One chunk, brought to 4096 samples (cut, or padded with its last sample; zeros when empty),
    // from `inputState` (VadState::initial() when absent). Throws VadError (notInitialized,
    // modelProcessingFailed).
    [[nodiscard]] VadResult processChunk(std::span<const float> chunk,
                                         const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096 samples (the last chunk padded), in order; none for no samples, even
    // without a model. The first failure is thrown.
    [[nodiscard]] std::vector<VadResult> processSamples(std::span<const float> samples);
    // A file's audio, converted to 16 kHz mono first; conversion errors pass unchanged.
    [[nodiscard]] std::vector<VadResult> processFile(const std::filesystem::path& path);
    [[nodiscard]] std::vector<VadResult> processBuffer(const platform::audio::AudioPCMBuffer& buffer);

    // Speech segments of a signal (processSamples, then the form below).
    [[nodiscard]] std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                                        const VadSegmentationConfig& config);
    // Speech segments from a signal's results in chunk order and its length in samples.
    [[nodiscard]] std::vector<VadSegment> segmentSpeech(std::span<const VadResult> results,
                                                        int64_t totalSamples,
                                                        const VadSegmentationConfig& config) const;
    // The samples of each segment, one array per segment (empty ones included).
    [[nodiscard]] std::vector<std::vector<float>> extractSpeechAudio(std::span<const float> samples,
                                                                     const VadSegmentationConfig& config);

    // The next chunk of a stream: its probability, the state for the chunk after it, and a speech
    // start or end when one happens. A failure leaves `state` valid for the next call. An empty
    // chunk is refused (VadError modelProcessingFailed): with no audio, nothing is there to analyse.
    [[nodiscard]] VadStreamResult processStreamChunk(std::span<const float> chunk,
                                                     const VadStreamState& state,
                                                     const VadSegmentationConfig& config, bool returnSeconds,
                                                     int64_t timeResolution);

private:
    struct ModelOutputs {
        float probability = 0.0f;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };
    // Runs the model on a 4096-sample chunk; the caller holds mutex_.
    [[nodiscard]] ModelOutputs runModel(const platform::ml::MLModel& model, std::span<const float> chunk,
                                        const VadState& state);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    mutable std::mutex mutex_; // guards vadModel_ and the pooled arrays of memoryOptimizer_
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<const platform::ml::MLModel> vadModel_;
    std::atomic<bool> warnedLongChunk_{false};
};

} // namespace corvandeli
