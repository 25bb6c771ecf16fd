/*
 * Turns windowed speaker activity and per-window cluster assignments into a timeline of speaker
 * segments. Window frames are laid on one grid for the whole recording; the grid first yields how
 * many speakers talk in each frame, then which clusters they are, and runs of frames become
 * segments. The segments then pass through gap merging, the minimum length filter and, if
 * configured, overlap removal, in that order. A separate step averages segment embeddings into one
 * vector per speaker label.
 */
#include "audio/diarization/offline/OfflineReconstruction.hpp"

#include "audio/foundation/common/AppLogger.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

namespace corvandeli {

namespace {

// A grid larger than this cannot be allocated anyway; refusing it keeps every later conversion
// from double to a count well defined.
constexpr double kMaximumGridFrames = 4.0e9;

// The negated test also catches NaN, which fails every comparison, and maps it to 0.
float clampUnit(double value) {
    if (!(value > 0)) return 0.0f;
    if (value > 1) return 1.0f;
    return static_cast<float>(value);
}

// A run of grid frames in which one cluster speaks without a break; scoreSum / frameCount gives
// its quality when it closes.
struct Accumulator {
    double start = 0.0;
    double end = 0.0;
    double scoreSum = 0.0;
    int64_t frameCount = 0;
};

} // namespace

namespace {

// The recording's frame grid: per grid frame and cluster, the summed and counted peak activity
// of the windows' slots assigned to the cluster, and per grid frame the summed slot activity
// and the number of window frames that fell on it.
struct ActivityGrid {
    // The two activity arrays are laid out by frame, then cluster: the entry is g * columns +
    // cluster. The other two have one entry per grid frame.
    int64_t frames = 0;
    int64_t columns = 0;
    std::vector<double> activitySum;
    std::vector<double> activityCount;
    std::vector<double> speakerMass;
    std::vector<double> coverage;
};

// The grid frame count for windows ending at `recordingEnd`; nullopt when it is not finite or too
// large to allocate.
std::optional<int64_t> gridFrameCount(double recordingEnd, double frameDuration) {
    // Rounding up keeps a partly covered last frame: 10.02 s of 0.04 s frames is 250.5, so 251.
    // The range test comes before the cast because converting a double that does not fit int64_t
    // is undefined, and its negated form also refuses NaN.
    const double gridFrames = std::ceil(recordingEnd / frameDuration);
    if (!(gridFrames <= kMaximumGridFrames) || !std::isfinite(recordingEnd)) return std::nullopt;
    return std::max<int64_t>(1, static_cast<int64_t>(gridFrames));
}

// Lays every window frame on the grid frame nearest its time; each cluster takes the largest
// activity of the slots assigned to it.
ActivityGrid accumulateActivity(const SegmentationOutput& segmentation,
                                const std::vector<std::vector<int64_t>>& chunkAssignments,
                                const std::function<double(int64_t)>& offset, int64_t frames,
                                int64_t columns) {
    const double d = segmentation.frameDuration;
    const int64_t t = frames;
    ActivityGrid grid{.frames = t,
                      .columns = columns,
                      .activitySum = std::vector<double>(static_cast<std::size_t>(t * columns), 0.0),
                      .activityCount = std::vector<double>(static_cast<std::size_t>(t * columns), 0.0),
                      .speakerMass = std::vector<double>(static_cast<std::size_t>(t), 0.0),
                      .coverage = std::vector<double>(static_cast<std::size_t>(t), 0.0)};
    std::vector<double> peak(static_cast<std::size_t>(columns));
    const std::vector<int64_t> unassigned(
        static_cast<std::size_t>(std::max<int64_t>(segmentation.numSpeakers, 0)), -2);
    for (int64_t j = 0; j < segmentation.numChunks && j < std::ssize(segmentation.speakerWeights); ++j) {
        const auto& windowFrames = segmentation.speakerWeights[static_cast<std::size_t>(j)];
        if (windowFrames.empty()) continue;
        const auto& labels =
            j < std::ssize(chunkAssignments) ? chunkAssignments[static_cast<std::size_t>(j)] : unassigned;
        const double start = offset(j);
        for (int64_t frame = 0; frame < std::ssize(windowFrames); ++frame) {
            // With 0.04 s frames, frame 3 of a window starting at 1.0 s lies at 1.12 s, which is
            // grid frame 28. Overlapping windows meet on the same grid frames this way.
            const double position = std::round((start + d * static_cast<double>(frame)) / d);
            // NaN positions fall to frame 0 like very negative ones.
            const int64_t g = position >= static_cast<double>(t - 1) ? t - 1
                              : position > 0                         ? static_cast<int64_t>(position)
                                                                     : 0;
            const auto& w = windowFrames[static_cast<std::size_t>(frame)];
            std::fill(peak.begin(), peak.end(), 0.0);
            // Rows of labels and weights may differ in length; only slots present in both can
            // reach a cluster.
            const auto limit = std::min(std::ssize(labels), std::ssize(w));
            for (int64_t l = 0; l < limit; ++l) {
                const int64_t cluster = labels[static_cast<std::size_t>(l)];
                if (cluster < 0 || cluster >= columns) continue;
                const double value = w[static_cast<std::size_t>(l)];
                // Two slots of one window may share a cluster. Taking the maximum counts them as
                // one voice: labels {0, 0, 1} with weights {0.4, 0.9, 0.3} give peaks 0.9 and 0.3.
                if (value > peak[static_cast<std::size_t>(cluster)])
                    peak[static_cast<std::size_t>(cluster)] = value;
            }
            // Mass sums every slot, assigned or not, so the speaker count does not depend on the
            // clustering.
            double mass = 0.0;
            for (const float value : w) mass += value;
            grid.speakerMass[static_cast<std::size_t>(g)] += mass;
            grid.coverage[static_cast<std::size_t>(g)] += 1.0;
            for (int64_t cluster = 0; cluster < columns; ++cluster) {
                const double value = peak[static_cast<std::size_t>(cluster)];
                // Silent windows are left out of the count, so the later mean covers only windows
                // that heard the cluster: activities 0.8 and 0 average to 0.8, not 0.4.
                if (!(value > 0)) continue;
                grid.activitySum[static_cast<std::size_t>(g * columns + cluster)] += value;
                grid.activityCount[static_cast<std::size_t>(g * columns + cluster)] += 1.0;
            }
        }
    }
    return grid;
}

// How many speakers talk in each grid frame: the mean slot activity of the window frames on it,
// rounded, and at most the slots and the clusters there are. The counts' histogram goes to the
// debug log.
std::vector<int64_t> speakerCounts(const ActivityGrid& grid, int64_t slots) {
    const int64_t cap = std::min(slots, grid.columns);
    std::vector<int64_t> speakers(static_cast<std::size_t>(grid.frames), 0);
    std::map<int64_t, int64_t> histogram;
    for (int64_t g = 0; g < grid.frames; ++g) {
        const auto i = static_cast<std::size_t>(g);
        // Frames that no window reached keep a count of 0 and stay out of the histogram.
        if (!(grid.coverage[i] > 0)) continue;
        // Two window frames with a total mass of 3 give 1.5, rounded to 2. In the default rounding
        // mode ties go to the even number, so 2.5 also gives 2.
        const double estimate = std::nearbyint(grid.speakerMass[i] / grid.coverage[i]);
        // The limit is applied while the value is still a double, so the cast cannot overflow; a
        // NaN estimate fails the test and gives 0.
        int64_t n =
            estimate > 0 ? static_cast<int64_t>(std::min(estimate, static_cast<double>(grid.columns))) : 0;
        n = std::min(n, cap);
        speakers[i] = n;
        ++histogram[n];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frames] : histogram) {
            if (!text.empty()) text += ", ";
            text += std::to_string(count) + ":" + std::to_string(frames);
        }
        AppLogger("OfflineReconstruction").debug("Speaker-count histogram " + text);
    }
    return speakers;
}

// In each grid frame the `speakers[g]` clusters of most activity speak; each run of frames in
// which a cluster speaks becomes one segment "S<cluster + 1>" with the cluster's centroid and the
// mean activity of the run as its quality.
std::vector<TimedSpeakerSegment> speakerRuns(const ActivityGrid& grid, const std::vector<int64_t>& speakers,
                                             const std::vector<std::vector<double>>& centroids,
                                             double frameDuration) {
    const int64_t columns = grid.columns;
    const int64_t k = std::ssize(centroids);
    std::vector<TimedSpeakerSegment> segments;
    // Runs still in progress, at most one per cluster. Being ordered, the map emits runs that
    // close on the same frame by ascending cluster.
    std::map<int64_t, Accumulator> open;
    const std::size_t embeddingLength = centroids.empty() ? 0 : centroids.front().size();
    const auto emit = [&](int64_t cluster, const Accumulator& accumulator, double end) {
        std::vector<float> embedding(embeddingLength, 0.0f);
        // Without centroids the grid still has one column, so cluster 0 can appear with no
        // centroid; its segment then carries an empty embedding.
        if (cluster >= 0 && cluster < k) {
            const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
            embedding.assign(centroid.begin(), centroid.end());
        }
        const double mean = accumulator.frameCount >= 1
                                ? accumulator.scoreSum / static_cast<double>(accumulator.frameCount)
                                : accumulator.scoreSum;
        segments.emplace_back("S" + std::to_string(cluster + 1), std::move(embedding),
                              static_cast<float>(accumulator.start), static_cast<float>(end),
                              clampUnit(mean));
    };
    std::vector<int64_t> order(static_cast<std::size_t>(columns));
    std::vector<char> isActive(static_cast<std::size_t>(columns));
    for (int64_t g = 0; g < grid.frames; ++g) {
        const double s = frameDuration * static_cast<double>(g);
        const double e = s + frameDuration;
        const int64_t n = speakers[static_cast<std::size_t>(g)];
        std::fill(isActive.begin(), isActive.end(), 0);
        if (n >= 1) {
            const double* sums = grid.activitySum.data() + g * columns;
            std::iota(order.begin(), order.end(), 0);
            // Ranks by summed, not mean, activity, so a cluster heard by more windows is favoured.
            // The sort is stable, so on equal sums the lower cluster index wins. Speaker counts
            // never exceed the number of columns, which keeps the loop below inside `order`.
            std::stable_sort(order.begin(), order.end(),
                             [&](int64_t a, int64_t b) { return sums[a] > sums[b]; });
            for (int64_t i = 0; i < n; ++i)
                isActive[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = 1;
        }
        // Ended runs are closed before this frame's clusters are added. The end is the start of
        // the current frame: with 0.04 s frames, a run over frames 2 to 4 closes at frame 5 and
        // spans 0.08 to 0.20 s.
        for (auto it = open.begin(); it != open.end();) {
            if (isActive[static_cast<std::size_t>(it->first)]) {
                ++it;
                continue;
            }
            if (it->second.start < s) emit(it->first, it->second, s);
            it = open.erase(it);
        }
        for (int64_t cluster = 0; cluster < columns; ++cluster) {
            if (!isActive[static_cast<std::size_t>(cluster)]) continue;
            const auto index = static_cast<std::size_t>(g * columns + cluster);
            const double count = grid.activityCount[index];
            const double value = count > 0 ? grid.activitySum[index] / count : 0.0;
            // try_emplace leaves an existing run alone, so a new run starts with this frame
            // already counted and a running one is extended below.
            auto [entry, inserted] = open.try_emplace(cluster, Accumulator{s, e, value, 1});
            if (!inserted) {
                entry->second.end = e;
                entry->second.scoreSum += value;
                ++entry->second.frameCount;
            }
        }
    }
    // Runs that last until the final grid frame never meet an inactive frame and are closed here.
    for (const auto& [cluster, accumulator] : open) {
        if (accumulator.start < accumulator.end) emit(cluster, accumulator, accumulator.end);
    }
    return segments;
}

} // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

std::vector<TimedSpeakerSegment>
OfflineReconstruction::reconstruct(const SegmentationOutput& segmentation,
                                   const std::vector<std::vector<int64_t>>& chunkAssignments,
                                   const std::vector<std::vector<double>>& centroids) const {
    const int64_t f = segmentation.numFrames;
    const double d = segmentation.frameDuration;
    // The negated comparison also refuses a NaN frame duration; the duration is a divisor from
    // here on.
    if (segmentation.numChunks <= 0 || f <= 0 || !(d > 0)) return {};
    const double window = config_.segmentation.windowDurationSeconds;
    // Windows without a recorded offset are taken to follow each other without overlap: with 10 s
    // windows, window 2 starts at 20 s.
    const std::function<double(int64_t)> offset = [&](int64_t j) {
        return j < std::ssize(segmentation.chunkOffsets)
                   ? segmentation.chunkOffsets[static_cast<std::size_t>(j)]
                   : window * static_cast<double>(j);
    };
    // Takes the maximum over all windows, so the offsets need not be ascending.
    double recordingEnd = 0.0;
    for (int64_t j = 0; j < segmentation.numChunks; ++j)
        recordingEnd = std::max(recordingEnd, offset(j) + static_cast<double>(f) * d);
    const auto frames = gridFrameCount(recordingEnd, d);
    if (!frames) return {};
    // At least one column, so that the grid and the ranking still work when there are no
    // centroids.
    const int64_t columns = std::max<int64_t>(std::ssize(centroids), 1);

    const ActivityGrid grid = accumulateActivity(segmentation, chunkAssignments, offset, *frames, columns);
    const std::vector<int64_t> speakers = speakerCounts(grid, segmentation.numSpeakers);
    std::vector<TimedSpeakerSegment> segments = speakerRuns(grid, speakers, centroids, d);

    // The larger of the two gap settings applies. Merging comes before the length filter, so short
    // pieces of one speaker can join into a segment long enough to be kept.
    const double maxGap =
        std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return applyPostProcessing(mergeSameSpeakerGaps(std::move(segments), maxGap));
}

// Joins neighbours in start order that have the same label and a gap of at most `maxGap`;
// overlapping ones have a negative gap and join as well. Only direct neighbours are compared: S1
// at 0-1 s, S2 at 1-1.2 s and S1 at 1.2-2 s stay three segments whatever the limit.
std::vector<TimedSpeakerSegment>
OfflineReconstruction::mergeSameSpeakerGaps(std::vector<TimedSpeakerSegment> segments, double maxGap) {
    if (segments.empty()) return {};
    // Runs arrive in the order they closed, not the order they started, so they have to be sorted
    // first.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        const double gap =
            static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId == current.speakerId && gap <= maxGap) {
            const double dc = current.endTimeSeconds - current.startTimeSeconds;
            const double dn = next.endTimeSeconds - next.startTimeSeconds;
            // Quality is weighted by duration: 3 s at 0.8 and 1 s at 0.4 give (2.4 + 0.4) / 4 =
            // 0.7. Two segments of no length would divide by zero and use the plain mean.
            const double quality = dc + dn > 0
                                       ? (dc * current.qualityScore + dn * next.qualityScore) / (dc + dn)
                                       : (current.qualityScore + next.qualityScore) * 0.5;
            // The first segment's embedding is kept. The end is the later of the two because
            // `next` may lie wholly inside `current`.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds),
                                          clampUnit(quality));
        } else {
            merged.push_back(std::move(current));
            current = next;
        }
    }
    // The loop stores a segment only when the next one does not join it, so the last is still
    // pending here.
    merged.push_back(std::move(current));
    return merged;
}

// Drops segments shorter than the stricter of the two minimum durations; one of exactly the
// minimum length stays. The start order set here is what makeExclusive builds on.
std::vector<TimedSpeakerSegment>
OfflineReconstruction::applyPostProcessing(std::vector<TimedSpeakerSegment> segments) const {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    }
    if (config_.postProcessing.exclusiveSegments) return makeExclusive(kept);
    return kept;
}

// Removes overlap in favour of the segment that starts first: a later one loses the part already
// taken, and is dropped if nothing or less than the minimum remains. Expects segments in start
// order. Each kept segment ends after the one before it, so the last end is the latest and
// comparing with it is enough.
std::vector<TimedSpeakerSegment>
OfflineReconstruction::makeExclusive(const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> output;
    for (const auto& segment : segments) {
        const float start = output.empty() ? segment.startTimeSeconds
                                           : std::max(segment.startTimeSeconds, output.back().endTimeSeconds);
        if (!(segment.endTimeSeconds > start) || segment.endTimeSeconds - start < minimum) continue;
        const float own = segment.endTimeSeconds - segment.startTimeSeconds;
        // Quality shrinks with the share that is left: after a segment at 0-5 s, one at 4-8 s with
        // quality 0.8 becomes 5-8 s, factor 0.75, quality 0.6.
        const float factor = own > 0 ? (segment.endTimeSeconds - start) / own : 1.0f;
        output.emplace_back(segment.speakerId, segment.embedding, start, segment.endTimeSeconds,
                            clampUnit(segment.qualityScore * factor));
    }
    return output;
}

// Averages the embeddings of each label with equal weight per segment, whatever its duration.
// Embeddings {1, 0} and {0, 1} give {0.5, 0.5}; the result is not scaled back to unit length.
std::map<std::string, std::vector<float>>
OfflineReconstruction::buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<float>, int64_t>> sums;
    for (const auto& segment : segments) {
        // A new label starts with its first embedding as the sum and a count of 0; the increment
        // below runs for new and known labels alike, so the count is at least 1 when it becomes a
        // divisor.
        auto [entry, inserted] = sums.try_emplace(segment.speakerId, segment.embedding, 0);
        if (!inserted) {
            auto& sum = entry->second.first;
            // Unequal lengths under one label never come from reconstruction; add what overlaps.
            for (std::size_t i = 0; i < std::min(sum.size(), segment.embedding.size()); ++i)
                sum[i] += segment.embedding[i];
        }
        ++entry->second.second;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [label, entry] : sums) {
        const float factor = 1.0f / static_cast<float>(entry.second);
        for (float& v : entry.first) v *= factor;
        database.emplace(label, std::move(entry.first));
    }
    return database;
}

} // namespace corvandeli
