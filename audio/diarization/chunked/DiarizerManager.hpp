#pragma once

// The chunk-by-chunk diarizer: cuts 16 kHz audio into fixed chunks (10 s by default), finds up
// to three local speakers per chunk with the segmentation model, extracts one embedding per
// local speaker that spoke enough, matches it against the speaker database (which creates or
// updates global speakers) and turns each local speaker's frame activity into segments labelled
// with the global speaker id. The database outlives a call, so successive calls keep speaker
// identities.
//
//   DiarizerManager diarizer;
//   diarizer.initialize(DiarizerModels::download());
//   const auto result = diarizer.diarize(samples);   // 16 kHz mono
//
// No lock: initialize, cleanup and setEmbeddingExtractor must not overlap a running call. The
// speaker database runs its operations one at a time and may be read meanwhile.

#include "audio/diarization/chunked/AudioValidation.hpp"
#include "audio/diarization/chunked/DiarizerModels.hpp"
#include "audio/diarization/chunked/EmbeddingExtractor.hpp"
#include "audio/diarization/chunked/SegmentationProcessor.hpp"
#include "audio/diarization/chunked/SpeakerManager.hpp"
#include "audio/diarization/common/DiarizationTypes.hpp"
#include "audio/foundation/common/AppLogger.hpp"

#include "platform/audio/SampleRate.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvandeli {

class DiarizerManager {
public:
    // Seconds per segmentation frame: 270 samples at 16 kHz.
    static constexpr double kFrameSeconds = 0.016875;
    // What the segmentation model always receives, in samples.
    static constexpr int64_t kSegmentationInputLength = 160000;

    // The speaker database gets speakerThreshold = clusteringThreshold x 1.2 and
    // embeddingThreshold = clusteringThreshold x 0.8.
    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaults());

    [[nodiscard]] bool isAvailable() const noexcept { return models_.has_value(); }
    // Stores the models with a fresh embedding extractor for them.
    void initialize(DiarizerModels models);
    // Drops the models; the extractor and the speaker database stay.
    void cleanup();

    [[nodiscard]] const DiarizerConfig& config() const noexcept { return config_; }
    [[nodiscard]] const std::optional<DiarizerModels>& models() const noexcept { return models_; }
    [[nodiscard]] const SegmentationProcessor& segmentationProcessor() const noexcept {
        return segmentationProcessor_;
    }
    [[nodiscard]] const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const noexcept {
        return embeddingExtractor_;
    }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
        embeddingExtractor_ = std::move(extractor);
    }
    [[nodiscard]] SpeakerManager& speakerManager() noexcept { return speakerManager_; }
    [[nodiscard]] const SpeakerManager& speakerManager() const noexcept { return speakerManager_; }

    [[nodiscard]] static bool validateEmbedding(std::span<const float> embedding) {
        return AudioValidation::validateEmbedding(embedding);
    }
    [[nodiscard]] static AudioValidationResult validateAudio(std::span<const float> samples) {
        return AudioValidation::validateAudio(samples);
    }

    // Loads known speakers into the database, skipping ids it holds and keeping permanent ones.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding of the whole audio (mask all ones over the segmentation model's declared
    // frame count, minimum activity 10). Throws DiarizerError: notInitialized; processingFailed
    // when the model declares no usable "segments" shape (also a frame count below 1);
    // embeddingExtractionFailed when nothing came back, as for fewer than 10 declared frames or
    // audio too short to cover one frame (empty audio among it); and the extractor's errors.
    [[nodiscard]] std::vector<float> extractSpeakerEmbedding(std::span<const float> samples) const;

    // Segments of every chunk in chunk order, each chunk's sorted by start; `timeOffset` (seconds)
    // is added to every time. With debugMode the result also holds the database's current
    // embeddings and the stage timings. Throws DiarizerError: notInitialized; processingFailed
    // for a sample rate below 1, a chunk duration or overlap that is not finite, a chunk that
    // rounds to less than one second or does not fit in samples, or a step of zero (overlap
    // equal to duration), all before the first chunk; and the errors of segmentation,
    // extraction and the models, which end the call.
    [[nodiscard]] DiarizationResult diarize(std::span<const float> samples,
                                            int64_t sampleRate = platform::audio::kSpeechSampleRate,
                                            double timeOffset = 0.0);

private:
    struct ChunkOutcome {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0.0;
        double embeddingSeconds = 0.0;
        double clusteringSeconds = 0.0;
    };

    ChunkOutcome processChunk(std::span<const float> chunk, int64_t chunkSize, std::vector<float>& padded,
                              double chunkOffset);
    [[nodiscard]] std::vector<TimedSpeakerSegment>
    buildSegments(const std::vector<std::vector<float>>& activity,
                  const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& labels,
                  const std::vector<float>& activities, double chunkOffset) const;

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    SpeakerManager speakerManager_;
};

} // namespace corvandeli
