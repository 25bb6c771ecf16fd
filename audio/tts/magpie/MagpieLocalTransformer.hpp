#pragma once

// The local transformer that turns one decoder hidden vector into the logits of each codebook: one
// pre-norm layer with a single causal attention head of width 256 and a GELU feed-forward block,
// learned positions, and one output projection per codebook. Matrices are row-major [out, in].

#include <cstdint>
#include <span>
#include <vector>

namespace corvandeli {

struct MagpieLocalTransformerWeights {
    std::vector<float> inProjWeight;                // [localDim, dModel]
    std::vector<float> inProjBias;                  // [localDim]
    std::vector<float> posEmbedding;                // [maxPositions, localDim]
    std::vector<float> norm1Weight;                 // [localDim]
    std::vector<float> norm2Weight;                 // [localDim]
    std::vector<float> saQkvWeight;                 // [3 * localDim, localDim]: query, key, value rows
    std::vector<float> saOWeight;                   // [localDim, localDim]
    std::vector<float> ffnConv1Weight;              // [ffnDim, localDim]
    std::vector<float> ffnConv2Weight;              // [localDim, ffnDim]
    std::vector<std::vector<float>> outProjWeights; // per codebook [numCodesPerCodebook, localDim]
    std::vector<std::vector<float>> outProjBiases;  // per codebook [numCodesPerCodebook]
    int64_t localDim = 256;
    int64_t dModel = 768;
    int64_t ffnDim = 1024;
    int64_t maxPositions = 10;
    int64_t numCodebooks = 8;
    int64_t numCodesPerCodebook = 2024;
};

class MagpieLocalTransformer {
public:
    explicit MagpieLocalTransformer(MagpieLocalTransformerWeights weights) : weights_(std::move(weights)) {}

    [[nodiscard]] const MagpieLocalTransformerWeights& weights() const noexcept { return weights_; }

    // inProjWeight x + inProjBias: dModel values to localDim.
    [[nodiscard]] std::vector<float> projectInput(std::span<const float> x) const;
    // The layer over the first `rows` rows of x (rows x localDim, row-major), 1 <= rows <=
    // maxPositions. Throws MagpieError inferenceFailed for rows or x outside that.
    [[nodiscard]] std::vector<float> forward(std::span<const float> x, int64_t rows) const;
    // Row `position` of forward() over the rows given so far, one row at a time: appends the row's
    // key and value (localDim each) to `keys` and `values`, which hold those of the rows before it.
    // Causal attention makes the row depend on nothing after it, so a frame's codebooks reuse the
    // earlier rows' keys and values instead of running the whole sequence again.
    [[nodiscard]] std::vector<float> step(std::span<const float> row, int64_t position,
                                          std::vector<float>& keys, std::vector<float>& values) const;
    // outProjWeights[c] h + outProjBiases[c].
    [[nodiscard]] std::vector<float> codebookLogits(std::span<const float> h, int64_t codebook) const;

    // Per row of localDim values: (row - mean) / sqrt(variance + 1e-5) * gain; no bias.
    static void layerNorm(std::span<float> h, std::span<const float> gain, int64_t width);
    // The tanh approximation of GELU, in place.
    static void gelu(std::span<float> f);

private:
    MagpieLocalTransformerWeights weights_;
};

} // namespace corvandeli
