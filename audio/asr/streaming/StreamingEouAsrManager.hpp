#pragma once

// The cache-aware streaming recognizer of the end-of-utterance models: pending 16 kHz audio is
// cut into fixed windows; each window's log-mel features go through a streaming encoder that
// carries its context in cache tensors, its frames are decoded greedily (RnntDecoder), the
// tokens accumulate and are reported through callbacks, and the end of an utterance is
// confirmed once the model's end-of-utterance token lasts for the debounce time of audio.
//
// A window that fails changes nothing: caches, decoder state, tokens and counters are taken
// over only when the whole window succeeded, so the retry of a failed window never doubles
// tokens. Operations are serialised by the shared lock, which callbacks may re-enter.

#include "audio/asr/streaming/CacheAwareStreamingAsrManager.hpp"
#include "audio/asr/streaming/EouDebounce.hpp"
#include "audio/asr/streaming/RnntDecoder.hpp"
#include "audio/asr/streaming/StreamingChunkSize.hpp"
#include "audio/foundation/audio/AudioMelSpectrogram.hpp"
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

class StreamingEouAsrManager final : public CacheAwareStreamingAsrManager {
public:
    // Throws ASRError (processingFailed) for a negative debounce.
    explicit StreamingEouAsrManager(platform::ml::MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                    int64_t eouDebounceMs = 1280, bool debugFeatures = false);

    [[nodiscard]] std::string displayName() const override;
    void loadModels() override;
    // The model folder is `directory` (default: the models folder's "parakeet-eou-streaming")
    // plus the chunk size's repository folder; missing files are downloaded first.
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progress = {});
    // Loads a complete model folder.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Takes already loaded models: a fresh decoder, zeroed caches, no pending audio.
    void installModels(std::shared_ptr<const platform::ml::MLModel> streamingEncoder,
                       std::shared_ptr<const platform::ml::MLModel> decoder,
                       std::shared_ptr<const platform::ml::MLModel> joint,
                       std::optional<Tokenizer> tokenizer);

    void processBufferedAudio() override;
    // appendAudio() and the window loop; the transcript goes to the callbacks, so always "".
    std::string process(const platform::audio::AudioPCMBuffer& buffer);
    void reset() override;
    void cleanup() override;

    void setEouCallback(PartialCallback callback);
    // Appends seconds x 16,000 zeros (truncated). Throws ASRError (processingFailed) for a
    // negative or non-finite duration and one whose samples overflow.
    void injectSilence(double seconds);
    // {"mel_features": [...], "count": n}, pretty-printed. File errors are passed on.
    void saveDebugFeatures(const std::filesystem::path& file) const;

    [[nodiscard]] StreamingChunkSize chunkSize() const noexcept { return chunkSize_; }
    [[nodiscard]] bool eouDetected() const;
    [[nodiscard]] int64_t eouDebounceMs() const;
    void setEouDebounceMs(int64_t milliseconds);
    [[nodiscard]] platform::ml::MLModelConfiguration configuration() const;
    [[nodiscard]] bool debugFeatures() const noexcept { return debugFeatures_; }
    [[nodiscard]] int64_t totalSamplesProcessed() const;
    // The cached-length tensor's value (the fixture encoder counts windows in it).
    [[nodiscard]] std::optional<int64_t> cachedChannelLength() const;

private:
    void runCompleteWindowsLocked() override;
    void processWindowLocked(std::span<const float> window) override;
    [[nodiscard]] int64_t windowSamplesLocked() const override;
    void resetCachesLocked();

    AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;

    // Guarded by the shared lock, like the stream.
    platform::ml::MLModelConfiguration configuration_;
    AudioMelSpectrogram melProcessor_;
    std::shared_ptr<const platform::ml::MLModel> streamingEncoder_;
    std::shared_ptr<const platform::ml::MLModel> decoder_;
    std::shared_ptr<const platform::ml::MLModel> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    EouDebounce debounce_;
    PartialCallback eouCallback_;
    int64_t totalSamplesProcessed_ = 0;
    std::vector<float> debugFeatureBuffer_;
    std::optional<platform::ml::MLMultiArray> preCache_;
    std::optional<platform::ml::MLMultiArray> cacheLastChannel_;
    std::optional<platform::ml::MLMultiArray> cacheLastTime_;
    std::optional<platform::ml::MLMultiArray> cacheLastChannelLen_;
};

} // namespace corvandeli
