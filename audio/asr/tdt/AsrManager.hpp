#pragma once

// The batch recognizer of the transducer models: holds one loaded model set and turns 16 kHz
// samples, PCM buffers or audio files into an ASRResult. Up to 240,000 samples (15 s) are
// recognised in one pass; longer audio goes through the ChunkProcessor in overlapping chunks, on
// a pool of managers that share this one's models; long files are read from a disk-backed
// sample source. All operations block their caller. Operations may run on several threads at
// once: the model set is read under a lock, and each call decodes with its own state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "audio/asr/common/ASRConfig.hpp"
#include "audio/asr/common/TdtDecoderState.hpp"
#include "audio/asr/common/TdtHypothesis.hpp"
#include "audio/asr/tdt/AsrModels.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/ProgressEmitter.hpp"
#include "audio/foundation/text/StringUtils.hpp"
#include "platform/ml/MLFeatureValue.hpp"

namespace corvandeli {

class AsrManager {
public:
    static constexpr int64_t maxModelSamples = 240000;      // one pass, and the front end's input length
    static constexpr int64_t samplesPerEncoderFrame = 1280; // 80 ms

    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(),
                        std::optional<AsrModels> models = std::nullopt);

    [[nodiscard]] const ASRConfig& config() const noexcept { return config_; }
    // Installs a model set, replacing the one held.
    void initialize(AsrModels models);
    [[nodiscard]] std::optional<AsrModels> models() const;
    [[nodiscard]] bool isAvailable() const;
    // Recurrent layers of the installed decoder: 1 for tdtCtc110m, else 2.
    [[nodiscard]] int64_t decoderLayerCount() const;
    // The stream of the current progress session, started when none is.
    [[nodiscard]] std::shared_ptr<ProgressStream> progressStream();

    // Throws ASRError (notInitialized, invalidAudioData for too little audio or a sample that is
    // not finite, processingFailed), the models' errors and platform::system::CancellationError.
    [[nodiscard]] ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                       std::optional<Language> language = std::nullopt,
                                       std::stop_token stop = {});
    [[nodiscard]] ASRResult transcribe(const platform::audio::AudioPCMBuffer& buffer,
                                       TdtDecoderState& decoderState,
                                       std::optional<Language> language = std::nullopt,
                                       std::stop_token stop = {});
    // A file longer than the streaming threshold is read from a disk-backed source.
    [[nodiscard]] ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                       std::optional<Language> language = std::nullopt,
                                       std::stop_token stop = {});
    [[nodiscard]] ASRResult transcribeDiskBacked(const std::filesystem::path& file,
                                                 std::optional<Language> language = std::nullopt,
                                                 std::stop_token stop = {});

    struct ChunkInference {
        TdtHypothesis hypothesis;
        int64_t encoderLength = 0; // the encoder's valid frames
    };
    // One chunk (already padded to the front end's length) through the front end and the decoder.
    [[nodiscard]] ChunkInference
    runChunkInference(std::span<const float> samples, std::optional<int64_t> audioLength,
                      std::optional<int64_t> actualAudioFrames, TdtDecoderState& decoderState,
                      int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
                      std::optional<Language> language, std::stop_token stop = {}) const;

    // Pieces of the ids joined, word marks as spaces, trimmed of spaces and tabs.
    [[nodiscard]] std::string convertTokensToText(std::span<const int64_t> tokenIds) const;
    // Padded with zeros to whole encoder frames while that stays within one pass.
    [[nodiscard]] static std::pair<std::vector<float>, int64_t>
    padAudioToFrameMultiple(std::span<const float> samples, bool enabled);
    [[nodiscard]] std::vector<TokenTiming> createTokenTimings(std::span<const int64_t> tokenIds,
                                                              std::span<const int64_t> frames,
                                                              std::span<const float> confidences,
                                                              std::span<const int64_t> durations) const;
    [[nodiscard]] float calculateConfidence(int64_t tokenCount, bool isEmpty,
                                            std::span<const float> confidences) const;
    // The new window's ids without what repeats the previous window's end, and how many went.
    [[nodiscard]] std::pair<std::vector<int64_t>, int64_t>
    removeDuplicateTokenSequence(std::span<const int64_t> previous, std::span<const int64_t> current,
                                 int64_t maxOverlap) const;

    void cleanup();
    void clearCachedArrays();

private:
    struct Installed {
        std::optional<AsrModels> models;
        std::map<int64_t, std::string> vocabulary;
    };
    [[nodiscard]] Installed installed() const;
    [[nodiscard]] ASRResult finish(const std::vector<int64_t>& ids, const std::vector<int64_t>& frames,
                                   const std::vector<float>& confidences,
                                   const std::vector<int64_t>& durations, double duration,
                                   double processingTime) const;
    [[nodiscard]] ASRResult withProgressSession(int64_t sampleCount, const std::function<ASRResult()>& body);

    AppLogger logger_;
    ASRConfig config_;
    AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;
    mutable std::mutex mutex_; // guards installed_
    Installed installed_;

    friend class ChunkProcessor;
};

} // namespace corvandeli
