#pragma once

// The pure steps around clustering: which embeddings may be clustered, one centroid per final
// speaker, every embedding's nearest centroid, and the per-window, per-slot assignment table
// that reconstruction reads. None of them throws or logs, and none reads outside an array even
// when its inputs are inconsistent.

#include "audio/diarization/common/OfflineDiarizerRecords.hpp"

#include <cstdint>
#include <vector>

namespace corvandeli {

// Indices of the embeddings without NaN or infinity; all indices when none qualifies.
[[nodiscard]] std::vector<int64_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings);

// The re-clustered centroids of an adjusted VBx output, else one responsibility-weighted mean per
// cluster whose weight exceeds 1e-7, else the label means; possibly empty.
[[nodiscard]] std::vector<std::vector<double>>
selectCentroids(const std::vector<std::vector<double>>& embeddings, const VBxOutput& vbxOutput,
                const std::vector<int64_t>& labels);
// One mean per distinct label, in ascending label order; nothing when the counts differ.
[[nodiscard]] std::vector<std::vector<double>>
labelMeanCentroids(const std::vector<std::vector<double>>& embeddings, const std::vector<int64_t>& labels);
// The mean of all embeddings as the only centroid; nothing for no embeddings.
[[nodiscard]] std::vector<std::vector<double>>
globalMeanCentroid(const std::vector<std::vector<double>>& embeddings);

// The index of the most cosine-similar centroid per embedding (first wins ties, NaN never wins).
[[nodiscard]] std::vector<int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                     const std::vector<std::vector<double>>& centroids);

// numChunks rows of numSpeakers entries: the centroid index of the embedding taken from that
// window slot, or -2 where none was.
[[nodiscard]] std::vector<std::vector<int64_t>>
buildChunkAssignments(const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings,
                      const std::vector<int64_t>& assignments, int64_t centroidCount);

} // namespace corvandeli
