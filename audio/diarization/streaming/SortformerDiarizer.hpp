#pragma once

// The live speaker diarizer: the four-speaker Sortformer model run chunk by chunk over the
// log-mel features of the audio it is fed, with the model's speaker cache and FIFO updated after
// every chunk and the predictions turned into speakers and segments on its timeline. With the
// default configuration a chunk commits 6 frames of 80 ms (0.48 s) and waits for 0.56 s of
// look-ahead.
//
//   SortformerDiarizer diarizer;   // default configuration and timeline
//   diarizer.initialize(SortformerModels::load(config, folder));
//   diarizer.addAudio(block, 48'000.0);   // capture thread
//   diarizer.process();
//   diarizer.timeline()->speakers();       // any thread
//   diarizer.finalizeSession();
//
// One mutex serialises every operation; it is taken before the timeline's and never inside it.
// Resampling and file conversion happen before the mutex is taken.

#include "audio/diarization/streaming/Diarizer.hpp"
#include "audio/diarization/streaming/SortformerAudioFeatures.hpp"
#include "audio/diarization/streaming/SortformerConfig.hpp"
#include "audio/diarization/streaming/SortformerModels.hpp"
#include "audio/diarization/streaming/SortformerStateUpdater.hpp"
#include "audio/foundation/common/AppLogger.hpp"

#include <exception>
#include <mutex>
#include <optional>

namespace corvandeli {

class SortformerDiarizer final : public Diarizer {
public:
    explicit SortformerDiarizer(
        SortformerConfig config = SortformerConfig::default_(),
        DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    // Takes loaded models and starts a fresh session.
    void initialize(SortformerModels models);
    // Loads a local model folder or package first; a load failure changes nothing.
    void initialize(const std::filesystem::path& mainModelPath);

    [[nodiscard]] bool isAvailable() const override;
    // Output frames committed as final since the last reset.
    [[nodiscard]] int64_t numFramesProcessed() const override;
    [[nodiscard]] std::optional<int64_t> targetSampleRate() const override { return config_.sampleRate; }
    // 12.5 with the default configuration, up to the single-precision rounding of 0.08 s.
    [[nodiscard]] std::optional<double> modelFrameHz() const override;
    [[nodiscard]] std::optional<int64_t> numSpeakers() const override { return config_.numSpeakers; }
    // The same object for the diarizer's whole life.
    [[nodiscard]] std::shared_ptr<DiarizerTimeline> timeline() const override;
    [[nodiscard]] const SortformerConfig& config() const noexcept { return config_; }
    [[nodiscard]] SortformerStreamingState state() const;

    // Buffers audio even before initialisation.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    void addAudio(std::span<const float> samples) { addAudio(samples, std::nullopt); }
    // Throws SortformerError (notInitialized) without models. When a chunk fails, what the chunks
    // before it predicted is on the timeline before the error is thrown. After finalizeSession()
    // nothing runs until reset().
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    struct ChunkFeatures {
        std::vector<float> features;
        int64_t length = 0;
    };
    // What the ready chunks gave, and the error of the chunk that failed after them, if any.
    struct ChunkRun {
        std::optional<DiarizerChunkResult> result;
        std::exception_ptr error;
    };

    [[nodiscard]] std::vector<float> resampled(std::span<const float> samples,
                                               std::optional<double> rate) const;
    void requireModels() const;
    void bufferReset(bool keepingSpeakers);
    void clearBuffers();
    void extractFeatures(int64_t targetFrames);
    [[nodiscard]] std::optional<ChunkFeatures> nextChunk();
    ChunkRun runAvailableChunks();
    StreamingUpdateResult runChunk(std::span<const float> features, int64_t length, int64_t leftContext,
                                   int64_t rightContext);
    std::optional<DiarizerTimelineUpdate> commit(DiarizerChunkResult result);
    std::optional<DiarizerTimelineUpdate> processLocked();
    std::shared_ptr<DiarizerTimeline> runWholeRecording(std::span<const float> samples,
                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                        bool finalizeOnCompletion,
                                                        const ProgressCallback& progressCallback);

    const SortformerConfig config_;
    const AppLogger logger_;
    const SortformerStateUpdater stateUpdater_;
    // K, L and R: core, left and right context of a chunk in feature frames.
    const int64_t coreFrames_;
    const int64_t leftFrames_;
    const int64_t rightFrames_;

    mutable std::mutex mutex_; // guards everything below
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    int64_t numFramesProcessed_ = 0;
    bool finalized_ = false;
    std::optional<SortformerModels> models_;
    SortformerAudioFeatures audio_;
    std::vector<float> featureBuffer_; // log-mel frames, frame-major
    int64_t startFeat_ = 0;            // first frame of the next chunk's core in featureBuffer_
    int64_t diarizerChunkIndex_ = 0;
};

} // namespace corvandeli
