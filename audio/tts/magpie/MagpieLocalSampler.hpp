#pragma once

// Draws the codes of one audio frame, codebook after codebook: the local transformer's logits,
// optional classifier-free guidance, the special codes masked, top-k and temperature, then one
// draw from the generator. The codes drawn so far feed the next codebook's sequence.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/tts/magpie/MagpieLocalTransformer.hpp"
#include "audio/tts/magpie/MagpieSamplerRng.hpp"
#include "audio/tts/magpie/MagpieTypes.hpp"

namespace corvandeli {

class MagpieLocalSampler {
public:
    // audioEmbeddings[c] is codebook c's table, [numCodesPerCodebook, dModel] row-major.
    MagpieLocalSampler(MagpieLocalTransformer lt, std::vector<std::vector<float>> audioEmbeddings);

    // numCodebooks codes, codebook 0 first. Guidance runs when `unconditional` is given and
    // cfgScale is not exactly 1. `forbidEnd` masks the end code as well.
    [[nodiscard]] std::vector<int32_t> sampleCodes(std::span<const float> conditional,
                                                   std::optional<std::span<const float>> unconditional,
                                                   bool forbidEnd, const MagpieSynthesisOptions& options,
                                                   MagpieSamplerRng& rng) const;

    // An index of `logits`: top-k (0 < k < count; ties at the threshold kept in index order), the
    // logits over max(temperature, 1e-8), softmax, one draw. When the softmax has no positive finite
    // sum, the first largest of the logits as passed in, without drawing.
    [[nodiscard]] static int64_t sampleTopK(std::vector<float> logits, int64_t k, MagpieSamplerRng& rng,
                                            float temperature);
    // The k-th largest value (0 < k <= count).
    [[nodiscard]] static float topKThreshold(std::span<const float> logits, int64_t k);

    [[nodiscard]] const MagpieLocalTransformer& lt() const noexcept { return lt_; }

private:
    MagpieLocalTransformer lt_;
    std::vector<std::vector<float>> audioEmbeddings_;
};

} // namespace corvandeli
