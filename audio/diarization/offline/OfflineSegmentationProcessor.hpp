#pragma once

// The first stage of offline diarization: cuts a recording into overlapping windows, runs the
// powerset segmentation model on batches of up to 32 windows and turns every frame's class
// scores into normalised log-probabilities and hard activity weights of three local speaker
// slots, handing each finished window on as it goes.

#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"
#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"
#include "audio/foundation/audio/AudioSampleSource.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/ml/MLModel.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace corvandeli {

class OfflineSegmentationProcessor {
public:
    // Class index of the model output to the local speaker slots active in it.
    static const std::array<std::vector<int64_t>, 8> powerset;
    static constexpr int64_t speakerSlots = 3;

    OfflineSegmentationProcessor();

    // Segmentation of the whole recording. `onChunk` (may be empty) receives each finished window
    // in order on the calling thread; returning true stops the hand-over (segmentation goes on).
    // A model that answers fewer windows than a batch held gets the rest one window per call.
    // Throws OfflineDiarizationError (noSpeechDetected for an empty source, processingFailed for a
    // missing or malformed output), the source's, model's and allocation errors, and
    // CancellationError once `stop` is requested.
    [[nodiscard]] SegmentationOutput
    segment(const AudioSampleSource& audioSource, const platform::ml::MLModel& model,
            const OfflineDiarizerConfig::Segmentation& config,
            const std::function<bool(const SegmentationChunk&)>& onChunk = {},
            std::stop_token stop = {}) const;

    // One prediction on a silent window.
    void warmup(const platform::ml::MLModel& model, int64_t chunkSize) const;

private:
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

} // namespace corvandeli
