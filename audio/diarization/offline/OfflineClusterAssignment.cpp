/*
 * Filters embeddings, derives centroids, finds the nearest centroid per embedding and writes the
 * result into a table by window and slot. The functions share no state and are linked by position:
 * gamma rows, labels and assignments belong to the embedding at the same index, and an assignment
 * is an index into the centroid list. Lengths that disagree are cut to the common part, skipped or
 * answered with an empty result.
 */
#include "audio/diarization/offline/OfflineClusterAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace corvandeli {

namespace {

// Only the common length is added, so missing values count as zero and surplus ones are ignored.
void addInto(std::vector<double>& sum, const std::vector<double>& values, double weight) {
    const std::size_t count = std::min(sum.size(), values.size());
    for (std::size_t i = 0; i < count; ++i) sum[i] += weight * values[i];
}

std::vector<double> unitLength(const std::vector<double>& values) {
    double sumOfSquares = 0.0;
    for (const double v : values) sumOfSquares += v * v;
    // Written as a negation so that NaN, like a zero vector, is returned unscaled.
    if (!(sumOfSquares > 0)) return values;
    const double factor = 1.0 / std::sqrt(sumOfSquares);
    std::vector<double> scaled(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) scaled[i] = values[i] * factor;
    return scaled;
}

} // namespace

std::vector<int64_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings) {
    std::vector<int64_t> kept;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& values = embeddings[i].embedding256;
        // An embedding without values passes this test and is kept.
        if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
            kept.push_back(static_cast<int64_t>(i));
    }
    if (kept.empty()) {
        for (std::size_t i = 0; i < embeddings.size(); ++i) kept.push_back(static_cast<int64_t>(i));
    }
    return kept;
}

std::vector<std::vector<double>> selectCentroids(const std::vector<std::vector<double>>& embeddings,
                                                 const VBxOutput& vbxOutput,
                                                 const std::vector<int64_t>& labels) {
    if (embeddings.empty()) return {};
    // An adjusted output without centroids falls through to the weighted means.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        std::vector<std::vector<double>> centroids;
        const std::size_t d = embeddings.front().size();
        const std::size_t rows = std::min(embeddings.size(), vbxOutput.gamma.size());
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            // The negated test also drops a NaN weight. Dropped clusters leave no gap: with
            // weights 0.6, 1e-9 and 0.4, the third cluster becomes centroid 1.
            if (!(vbxOutput.pi[k] > kKeptClusterWeight)) continue;
            std::vector<double> sum(d, 0.0);
            double total = 0.0;
            for (std::size_t i = 0; i < rows; ++i) {
                const auto& row = vbxOutput.gamma[i];
                const double w = k < row.size() ? row[k] : 0.0; // a short row counts as no weight
                if (!(w > 0)) continue;
                addInto(sum, embeddings[i], w);
                total += w;
            }
            // Embeddings {1, 0} and {3, 0} with weight 1 each sum to {4, 0} and give {2, 0}. A
            // cluster without any responsibility yields a zero vector, which keeps later centroid
            // indices in place and has similarity 0 to everything.
            if (total > 0) {
                for (double& v : sum) v /= total;
            } else {
                std::fill(sum.begin(), sum.end(), 0.0);
            }
            centroids.push_back(std::move(sum));
        }
        if (!centroids.empty()) return centroids;
    }
    return labelMeanCentroids(embeddings, labels);
}

std::vector<std::vector<double>> labelMeanCentroids(const std::vector<std::vector<double>>& embeddings,
                                                    const std::vector<int64_t>& labels) {
    if (embeddings.empty() || embeddings.size() != labels.size()) return {};
    // The ordered map sets the order of the centroids, and the label values are lost: labels 2, 0,
    // 2 give centroid 0 for label 0 and centroid 1 for label 2.
    std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto [entry, inserted] = sums.try_emplace(labels[i]);
        // The first embedding of a label fixes its centroid's length.
        if (inserted) entry->second.first.assign(embeddings[i].size(), 0.0);
        addInto(entry->second.first, embeddings[i], 1.0);
        ++entry->second.second;
    }
    std::vector<std::vector<double>> centroids;
    for (auto& [label, entry] : sums) {
        for (double& v : entry.first) v /= static_cast<double>(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

std::vector<std::vector<double>> globalMeanCentroid(const std::vector<std::vector<double>>& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> sum(embeddings.front().size(), 0.0);
    for (const auto& embedding : embeddings) addInto(sum, embedding, 1.0);
    // Divides by the count of all embeddings, including those shorter than the first.
    const double factor = 1.0 / static_cast<double>(embeddings.size());
    for (double& v : sum) v *= factor;
    return {std::move(sum)};
}

std::vector<int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                       const std::vector<std::vector<double>>& centroids) {
    if (embeddings.empty()) return {};
    // Every embedding still gets an entry; buildChunkAssignments drops these zeros when its
    // centroid count is 0.
    if (centroids.empty()) return std::vector<int64_t>(embeddings.size(), 0);
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    // Scaled once up front, so the dot product below is the cosine.
    for (const auto& centroid : centroids) units.push_back(unitLength(centroid));
    std::vector<int64_t> assignments;
    assignments.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        const auto unit = unitLength(embedding);
        int64_t best = 0;
        double bestSimilarity = 0.0;
        bool found = false;
        for (std::size_t c = 0; c < units.size(); ++c) {
            double similarity = 0.0;
            // A size mismatch leaves the similarity at 0, which still competes and beats a
            // centroid pointing the opposite way.
            if (!unit.empty() && unit.size() == units[c].size()) {
                for (std::size_t i = 0; i < unit.size(); ++i) similarity += unit[i] * units[c][i];
            }
            if (std::isnan(similarity)) continue;
            // The flag lets the first usable centroid win even with a negative similarity: for
            // -0.9 and -0.2 the result is 1, whereas a plain comparison with the initial 0 would
            // accept neither.
            if (!found || similarity > bestSimilarity) {
                best = static_cast<int64_t>(c);
                bestSimilarity = similarity;
                found = true;
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                        const std::vector<TimedEmbedding>& embeddings,
                                                        const std::vector<int64_t>& assignments,
                                                        int64_t centroidCount) {
    // Negative counts become 0, as the casts below would turn them into huge sizes.
    const int64_t rows = std::max<int64_t>(0, segmentation.numChunks);
    const int64_t columns = std::max<int64_t>(0, segmentation.numSpeakers);
    std::vector<std::vector<int64_t>> table(static_cast<std::size_t>(rows),
                                            std::vector<int64_t>(static_cast<std::size_t>(columns), -2));
    for (std::size_t i = 0; i < embeddings.size() && i < assignments.size(); ++i) {
        const auto& embedding = embeddings[i];
        const int64_t assignment = assignments[i];
        // Entries outside the table or the centroid range are skipped, leaving their slot at -2.
        // If two embeddings name the same slot, the later one overwrites the earlier.
        if (embedding.chunkIndex < 0 || embedding.chunkIndex >= rows) continue;
        if (embedding.speakerIndex < 0 || embedding.speakerIndex >= columns) continue;
        if (assignment < 0 || assignment >= centroidCount) continue;
        table[static_cast<std::size_t>(embedding.chunkIndex)]
             [static_cast<std::size_t>(embedding.speakerIndex)] = assignment;
    }
    return table;
}

} // namespace corvandeli
