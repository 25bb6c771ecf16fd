#pragma once

// Variational Bayes refinement of the agglomerative partition in PLDA space: every rho vector is
// softly assigned to K clusters, and responsibilities, weights and the evidence lower bound are
// iterated until the bound settles. A cluster count outside the resolved speaker-count bounds is
// re-clustered with K-means.

#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "audio/diarization/offline/KMeansClustering.hpp"
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvandeli {

class VBxClustering {
public:
    // Reads Fa, Fb, the iteration limit and the tolerance from `config`; `psi` holds the PLDA
    // per-dimension variances (one per rho dimension; another length falls back to identity).
    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi);

    // `features` are T rho vectors of one length; `initialLabels` one label per feature, 0 ... K-1.
    // Never throws.
    [[nodiscard]] VBxOutput cluster(const std::vector<std::vector<double>>& features,
                                    const std::vector<int64_t>& initialLabels) const;
    // As above, then K-means on `embeddings` (the same frames' speaker embeddings) into the
    // nearest bound when the count of clusters kept (weight above 1e-7) falls outside
    // `constraints`.
    [[nodiscard]] VBxOutput cluster(const std::vector<std::vector<double>>& features,
                                    const std::vector<std::vector<double>>& embeddings,
                                    const std::vector<int64_t>& initialLabels,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;

    struct Iterations {
        std::vector<double> gamma; // T x K, row-major
        std::vector<double> pi;    // K
        std::vector<double> elbos;
    };
    // The iteration itself over row-major X (T x D) and the initial gamma (T x K). Throws ASRError
    // (processingFailed) when T, K or D does not fit a 32-bit size.
    [[nodiscard]] static Iterations runIterations(const std::vector<double>& x, int64_t t, int64_t d,
                                                  std::vector<double> phi, std::vector<double> gamma,
                                                  int64_t k, int64_t maxIterations, double tolerance,
                                                  double fa, double fb, double softening);

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
};

} // namespace corvandeli
