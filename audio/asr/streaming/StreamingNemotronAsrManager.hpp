#pragma once

// The cache-aware streaming recognizer of the Nemotron streaming models. Pending 16 kHz audio
// is cut into chunks of the configured size; each chunk goes through the preprocessor (log-mel
// frames), the cache-aware encoder (the new frames behind a few carried from the previous
// chunk, with attention and convolution caches), and the cache-aware engines' greedy transducer
// loop with this engine's models and rules (up to ten tokens a frame, no end-of-utterance token);
// the tokens accumulate and the running transcript goes to the partial callback.
//
// A chunk that fails changes nothing: caches, the carried frames, the decoder state and the
// tokens are taken over only when the whole chunk succeeded, so its retry gives no doubled
// tokens. Operations are serialised by the shared lock, which the callback may re-enter.

#include "audio/asr/streaming/CacheAwareStreamingAsrManager.hpp"
#include "audio/asr/streaming/NemotronStreamingConfig.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvandeli {

class StreamingNemotronAsrManager final : public CacheAwareStreamingAsrManager {
public:
    explicit StreamingNemotronAsrManager(platform::ml::MLModelConfiguration configuration = {},
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);

    // "Nemotron 0.6B (" + the configured chunk in milliseconds + "ms)".
    [[nodiscard]] std::string displayName() const override;
    void loadModels() override;
    // The model folder is `directory` (default: the models folder) plus the requested size's
    // repository folder (1120 ms when none was requested); downloaded when its encoder is missing.
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progress = {});
    // Reads "metadata.json" when present, loads the four models and "tokenizer.json", and
    // starts a fresh stream. Errors are passed on; models loaded before stay.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Takes already loaded models (for the current configuration) and starts a fresh stream.
    void installModels(std::shared_ptr<const platform::ml::MLModel> preprocessor,
                       std::shared_ptr<const platform::ml::MLModel> encoder,
                       std::shared_ptr<const platform::ml::MLModel> decoder,
                       std::shared_ptr<const platform::ml::MLModel> joint, Tokenizer tokenizer);

    // Throws ASRError (notInitialized) without models, even with nothing pending.
    void processBufferedAudio() override;
    // Always "": the transcript goes to the callback.
    std::string process(const platform::audio::AudioPCMBuffer& buffer);
    // finish() throws ASRError (notInitialized) without a vocabulary or models.
    void reset() override;
    void cleanup() override;

    // Zeroed caches and decoder state, no carried frames, the blank as previous token.
    void resetStates();

    [[nodiscard]] NemotronStreamingConfig config() const;
    [[nodiscard]] platform::ml::MLModelConfiguration mlConfiguration() const;
    [[nodiscard]] std::optional<NemotronChunkSize> requestedChunkSize() const noexcept {
        return requestedChunkSize_;
    }
    [[nodiscard]] int32_t lastToken() const;
    // The cache-length tensor's value (the fixture encoder counts chunks in it).
    [[nodiscard]] std::optional<int64_t> cacheLength() const;

private:
    void requireModelsLocked() const;
    void requireFinishableLocked() const override;
    void runCompleteWindowsLocked() override;
    void processWindowLocked(std::span<const float> chunk) override;
    [[nodiscard]] int64_t windowSamplesLocked() const override;
    void resetStatesLocked();

    AppLogger logger_{"NemotronStreaming"};
    const std::optional<NemotronChunkSize> requestedChunkSize_;

    // Guarded by the shared lock, like the stream.
    std::shared_ptr<const platform::ml::MLModel> preprocessor_;
    std::shared_ptr<const platform::ml::MLModel> encoder_;
    std::shared_ptr<const platform::ml::MLModel> decoder_;
    std::shared_ptr<const platform::ml::MLModel> joint_;
    NemotronStreamingConfig config_;
    std::optional<platform::ml::MLMultiArray> cacheChannel_;
    std::optional<platform::ml::MLMultiArray> cacheTime_;
    std::optional<platform::ml::MLMultiArray> cacheLen_;
    std::optional<platform::ml::MLMultiArray> melCache_;
    std::optional<platform::ml::MLMultiArray> hState_;
    std::optional<platform::ml::MLMultiArray> cState_;
    int32_t lastToken_ = 1024;
    platform::ml::MLModelConfiguration mlConfiguration_;
};

} // namespace corvandeli
