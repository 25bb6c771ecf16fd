#pragma once

// Projects 256-value speaker embeddings into the 128-dimensional PLDA space ("rho") through the
// PldaRho model, in batches of at most 32, and carries the PLDA variances `psi` that VBx reads.

#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/ml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace corvandeli {

class PLDATransform {
public:
    // `pldaRhoModel` may be null for a transform that only carries psi (no prediction then).
    PLDATransform(std::shared_ptr<const platform::ml::MLModel> pldaRhoModel, std::vector<double> psi);

    [[nodiscard]] const std::vector<double>& psi() const noexcept { return psi_; }
    static constexpr int64_t embeddingDimension = 256;
    static constexpr int64_t rhoDimension = 128;
    static constexpr int64_t maxBatchSize = 32;

    // One rho vector per embedding, in order; nothing for no embeddings (no model call). Throws
    // OfflineDiarizationError (invalidConfiguration for an embedding of another length,
    // processingFailed without a "rho" output), the model's and allocation errors, and
    // CancellationError before each batch once `stop` is requested. A model answering fewer
    // rows than asked gives fewer vectors (never values read past its output).
    [[nodiscard]] std::vector<std::vector<double>>
    transform(const std::vector<std::vector<float>>& embeddings, std::stop_token stop = {}) const;
    [[nodiscard]] std::vector<double> transform(const std::vector<float>& embedding,
                                                std::stop_token stop = {}) const;
    // One prediction on a zero embedding.
    void warmup() const;
    // Cosine similarity of two rho vectors; 0 for other lengths or a zero vector.
    [[nodiscard]] double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) const;

private:
    [[nodiscard]] std::vector<std::vector<double>>
    predictRho(const std::vector<std::vector<float>>& embeddings, int64_t begin, int64_t end) const;

    std::shared_ptr<const platform::ml::MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

} // namespace corvandeli
