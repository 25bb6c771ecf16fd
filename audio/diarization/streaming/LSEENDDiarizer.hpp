#pragma once

// The second streaming diarizer: the LS-EEND model driven through its feature provider. Every
// complete chunk of features runs through one stateful model step, and the probabilities of all
// chunks run in one call go to the timeline as finalized frames (there are no tentative ones).
// The model's output delay is absorbed by dropping the first convDelay frames of a stream and by
// feeding silence when a session ends, so frame 0 of the timeline is the stream's first sample.
//
// The diarizer has no lock of its own: feed, process, enrol, reset and initialise from one thread
// at a time; the timeline may be read from any thread.

#include "audio/diarization/streaming/Diarizer.hpp"
#include "audio/diarization/streaming/LSEENDFeatureProvider.hpp"
#include "audio/diarization/streaming/LSEENDModel.hpp"
#include "audio/foundation/common/AppLogger.hpp"

#include <memory>
#include <optional>

namespace corvandeli {

class LSEENDDiarizer final : public Diarizer {
public:
    // Without a configuration: one slot of 100 ms, thresholds 0.5; a model sets the slot count and
    // the frame length.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Throws when the feature provider cannot be made.
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig);

    // Loads the variant's model from the default model cache (on the CPU), then as above.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig);

    // Attaches a model: a new provider and a new timeline object. On failure nothing changes.
    void initialize(std::shared_ptr<LSEENDModel> model);
    // Loads the variant's model from the cache (LSEENDModel::loadFromHuggingFace), then attaches it.
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory,
                    platform::ml::MLComputeUnits computeUnits,
                    const DownloadUtils::ProgressHandler& progressHandler = {});

    [[nodiscard]] bool isAvailable() const override { return isAvailable_; }
    // The timeline's finalized frames.
    [[nodiscard]] int64_t numFramesProcessed() const override;
    [[nodiscard]] std::optional<int64_t> targetSampleRate() const override { return targetSampleRate_; }
    [[nodiscard]] std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    [[nodiscard]] std::optional<int64_t> numSpeakers() const override { return numSpeakers_; }
    [[nodiscard]] std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

    // An empty block does nothing; otherwise throws LSEENDError (notInitialized) without a model.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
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
    // Releases the model; the timeline keeps its content.
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    std::optional<DiarizerTimelineUpdate> processReadyChunks(bool trackWarmup,
                                                             const ProgressCallback& progress);
    std::shared_ptr<DiarizerTimeline> startWholeRecording(std::optional<bool> keepingEnrolledSpeakers);
    std::shared_ptr<DiarizerTimeline> runToCompletion(bool finalizeOnCompletion,
                                                      const ProgressCallback& progress);
    void attach(std::shared_ptr<LSEENDModel> model, std::unique_ptr<LSEENDFeatureProvider> session);
    void requireSession() const;

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<int64_t> numSpeakers_;
    int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_;
};

} // namespace corvandeli
