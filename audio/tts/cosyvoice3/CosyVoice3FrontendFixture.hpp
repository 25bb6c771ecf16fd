#pragma once

// The complete input of one synthesis run: the language-model input embeddings, the prompt's
// speech tokens, mel and speaker embedding, and what a reference run decoded (tokens, seed,
// lengths) for comparison. Stored as one safetensors file, or built in memory by the manager.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace corvandeli {

struct CosyVoice3FrontendFixture {
    std::vector<float> lmInputEmbeds; // tPre x 896, row-major
    int64_t tPre = 0;                 // 1...256
    std::vector<int32_t> promptSpeechIds;
    std::vector<float> promptMel; // promptMelFrames x 80
    int64_t promptMelFrames = 0;
    std::vector<float> spkEmbedding; // 192 values
    std::vector<int32_t> decodedTokens;
    int32_t seed = 0;
    int64_t numPromptMel = 0;
    int64_t audioLengthSamples = 0;

    // Throws CosyVoice3Error (invalidFixture for content, prefillTooLong for t_pre outside
    // 1...256, invalidSafetensors from the reader) and platform::system::FileError.
    [[nodiscard]] static CosyVoice3FrontendFixture load(const std::filesystem::path& url);
};

} // namespace corvandeli
