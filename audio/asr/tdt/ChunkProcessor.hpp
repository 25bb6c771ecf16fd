#pragma once

// Transcription of audio longer than one model window: the audio of a sample source is cut into
// overlapping chunks (each but the first with one encoder frame of left context), the chunks are
// decoded concurrently on a pool of managers that share the caller's models (each chunk with a
// fresh decoder state), and the chunks' token lists are merged into one time-ordered list.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "audio/foundation/audio/AudioSampleSource.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/text/StringUtils.hpp"

namespace corvandeli {

class AsrManager;

// One recognised token on the whole recording's frame axis (frames of 80 ms).
struct TimedToken {
    int64_t token = 0;
    int64_t timestamp = 0;
    float confidence = 0.0F;
    int64_t duration = 0; // frames; 0 where none was given
    bool operator==(const TimedToken&) const = default;
};

class ChunkProcessor {
public:
    using ProgressHandler = std::function<void(double)>;

    // `overlapSeconds` must be finite and not negative, `melContextSamples` within 0 ... 238,560;
    // otherwise ASRError (processingFailed). The source must outlive the processor.
    ChunkProcessor(const AudioSampleSource& sampleSource, int64_t totalSamples, AppLogger logger,
                   double overlapSeconds, int64_t melContextSamples);

    // Transcribes the first totalSamples samples. `manager` is worker 0 and builds the result;
    // processing time is measured from `startTime`. Throws the source's and the chunks' errors,
    // ASRError (processingFailed) and platform::system::CancellationError; every chunk still
    // running has ended when it throws.
    [[nodiscard]] ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                    const ProgressHandler& progressHandler, std::optional<Language> language,
                                    std::stop_token stop = {}) const;

    // The merge of the tokens merged so far (left) and the next chunk's (right).
    [[nodiscard]] std::vector<TimedToken> mergeChunks(const std::vector<TimedToken>& left,
                                                      const std::vector<TimedToken>& right) const;
    // Left tokens starting before `midpoint` seconds, then right tokens starting at or after it.
    [[nodiscard]] static std::vector<TimedToken> mergeAtMidpoint(const std::vector<TimedToken>& left,
                                                                 const std::vector<TimedToken>& right,
                                                                 double midpoint);

private:
    class ChunkTasks;
    // The managers chunks run on: the caller's, then ones sharing its loaded models.
    struct WorkerPool {
        std::vector<AsrManager*> managers;
        std::vector<std::unique_ptr<AsrManager>> owned;
    };

    [[nodiscard]] WorkerPool workerPool(AsrManager& manager) const;
    // Cuts the audio into chunks and runs them, reporting the share started; returns when every
    // chunk has ended. Throws the first chunk error met and CancellationError.
    void runChunks(ChunkTasks& tasks, const ProgressHandler& progressHandler,
                   const std::stop_token& stop) const;
    // The chunks' tokens merged in chunk order, then ordered by time.
    [[nodiscard]] std::vector<TimedToken>
    mergeResults(std::vector<std::optional<std::vector<TimedToken>>>& results) const;
    [[nodiscard]] std::vector<float> readSamples(int64_t offset, int64_t count) const;

    const AudioSampleSource& sampleSource_;
    int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    int64_t melContextSamples_;
};

} // namespace corvandeli
