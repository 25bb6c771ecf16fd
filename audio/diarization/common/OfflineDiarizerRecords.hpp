#pragma once

// The records that pass between the offline diarizer's stages, and two vector routines used
// across the audio package. Times are seconds from the start of the recording; indices count
// from 0.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvandeli {

// Whole-recording segmentation result.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;       // [chunk][frame][class]
    std::vector<std::vector<std::vector<float>>> speakerWeights; // [chunk][frame][local speaker]
    int64_t numChunks = 0;
    int64_t numFrames = 0;   // frames per window
    int64_t numSpeakers = 0; // local speaker slots per window
    std::vector<double> chunkOffsets;
    double frameDuration = 0.0; // seconds per frame
};

// One window as it streams out of segmentation.
struct SegmentationChunk {
    int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;
    double frameDuration = 0.0;
    std::vector<std::vector<float>> logProbs;       // [frame][class]
    std::vector<std::vector<float>> speakerWeights; // [frame][local speaker]
};

// One speaker embedding of one local speaker in one window.
struct TimedEmbedding {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    int64_t startFrame = 0; // within the window
    int64_t endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128; // the embedding in PLDA space
};

// Clusters whose weight in VBxOutput::pi is above this are kept: they make the centroids and
// count as speakers.
inline constexpr double kKeptClusterWeight = 1e-7;

struct VBxOutput {
    std::vector<std::vector<double>> gamma; // responsibilities per embedding
    std::vector<double> pi;                 // cluster weights
    std::vector<std::vector<int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    int64_t numClusters = 0;
    std::vector<double> elbos; // the bound after each iteration
    bool wasAdjusted = false;  // re-clustered to meet the speaker-count bounds
    std::optional<int64_t> originalClusterCount{};
};

// L2 normalisation with the norm floored at 1e-12, so a zero vector stays zero.
[[nodiscard]] std::vector<float> normalizeEmbedding(std::span<const float> values);

// ln(sum(exp(x))) computed around the maximum (no overflow); negative infinity when empty.
[[nodiscard]] float logSumExp(std::span<const float> values);

} // namespace corvandeli
