#pragma once

// Agglomerative clustering of speaker embeddings: unit-normalised embeddings, a centroid-linkage
// dendrogram, cut at the Euclidean distance that matches a cosine-similarity threshold. Its
// labels seed VBx clustering.

#include <cstdint>
#include <vector>

namespace corvandeli {

// Centroid linkage over n observations of d doubles (row-major). Writes n - 1 rows of four
// doubles to `output`: the smaller and larger merged id, the Euclidean distance between the two
// centroids, and the new cluster's size; row s creates id n + s. Returns a status:
// 0 success (also n = 0 or 1, nothing written), 1 null pointer or d = 0, 2 n or d of 2^31 or
// more, 3 output capacity below 4 (n - 1), 4 memory exhausted, 5 a NaN distance or another
// standard-library failure, 255 anything else. Never throws.
[[nodiscard]] std::uint32_t computeCentroidLinkage(const double* observations, std::uint64_t n,
                                                   std::uint64_t d, double* output,
                                                   std::uint64_t outputCapacity) noexcept;

class AHCClustering {
public:
    AHCClustering();

    // One label per embedding (all of one length), numbered by first appearance. A NaN threshold
    // puts everything together; thresholds beyond [-1, 1] are clamped. Never throws: a linkage
    // failure is logged and gives every embedding its own cluster.
    [[nodiscard]] std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddings,
                                               double threshold) const;
};

} // namespace corvandeli
