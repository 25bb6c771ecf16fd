#pragma once

// Bounds on the number of speakers, and the K-means fallback that re-clusters embeddings into a
// fixed count when VBx ends outside those bounds.

#include <cstdint>
#include <optional>
#include <vector>

namespace corvandeli {

struct SpeakerCountConstraints {
    std::optional<int64_t> numSpeakers{}; // set only when both bounds coincide
    int64_t minSpeakers = 1;
    int64_t maxSpeakers = 1;

    // Bounds for `embeddingCount` embeddings from the optional settings: an exact count wins
    // over the bounds, everything is capped at the embedding count and raised to 1, and a
    // minimum above the maximum is lowered to it (logged). Never fails.
    [[nodiscard]] static SpeakerCountConstraints resolve(int64_t embeddingCount,
                                                         std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers);
    bool operator==(const SpeakerCountConstraints&) const = default;
};

struct KMeansResult {
    std::vector<int64_t> labels;                // one per embedding, 0 ... k - 1
    std::vector<std::vector<double>> centroids; // in the unit-normalised space
};

class KMeansClustering {
public:
    // K-means on unit-normalised embeddings, seeded by a fixed 64-bit generator: `seed`, or 8
    // bytes of the system's random source when absent. Empty clusters are re-seeded with a
    // random embedding, so k centroids come back. Never throws.
    [[nodiscard]] static KMeansResult cluster(const std::vector<std::vector<double>>& embeddings, int64_t k,
                                              int64_t maxIterations, std::optional<std::uint64_t> seed);
};

} // namespace corvandeli
