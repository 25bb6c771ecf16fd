#pragma once

// The last stage of offline diarization: lays every window onto one frame grid, estimates how
// many speakers talk in each frame, picks that many clusters, cuts runs of activity into speaker
// segments labelled "S1", "S2"..., and post-processes them (short same-speaker gaps closed,
// short segments dropped, overlap optionally trimmed away).

#include "audio/diarization/common/DiarizationTypes.hpp"
#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"

#include <map>
#include <string>
#include <vector>

namespace corvandeli {

class OfflineReconstruction {
public:
    explicit OfflineReconstruction(OfflineDiarizerConfig config);

    // Segments sorted by start time. `chunkAssignments[j][l]` is the cluster of slot l of window
    // j (anything outside 0 ... max(1, centroid count) - 1 means none). Degenerate segmentation,
    // or window offsets and frame durations that would make the grid non-finite or too large,
    // give an empty list. Never throws.
    [[nodiscard]] std::vector<TimedSpeakerSegment>
    reconstruct(const SegmentationOutput& segmentation,
                const std::vector<std::vector<int64_t>>& chunkAssignments,
                const std::vector<std::vector<double>>& centroids) const;

    // Speaker label to the mean embedding of its segments.
    [[nodiscard]] static std::map<std::string, std::vector<float>>
    buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

    [[nodiscard]] static std::vector<TimedSpeakerSegment>
    mergeSameSpeakerGaps(std::vector<TimedSpeakerSegment> segments, double maxGap);
    [[nodiscard]] std::vector<TimedSpeakerSegment>
    applyPostProcessing(std::vector<TimedSpeakerSegment> segments) const;
    [[nodiscard]] std::vector<TimedSpeakerSegment>
    makeExclusive(const std::vector<TimedSpeakerSegment>& segments) const;

private:
    OfflineDiarizerConfig config_;
};

} // namespace corvandeli
