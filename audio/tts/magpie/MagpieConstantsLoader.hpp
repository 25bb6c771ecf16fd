#pragma once

// Reads the "constants" folder of the Magpie model: the model configuration ("constants.json",
// built-in defaults when absent), the five speaker embeddings, one code embedding table per
// codebook, and the text model's end-of-text id ("tokenizer_metadata.json").

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/tts/magpie/MagpieModelConfig.hpp"

namespace corvandeli {

struct MagpieConstantsBundle {
    MagpieModelConfig config;
    // 5 tables of speakerContextLength x dModel values, row-major.
    std::vector<std::vector<float>> speakerEmbeddings;
    // numCodebooks tables of numCodesPerCodebook x dModel values; row c is code c's embedding.
    std::vector<std::vector<float>> audioEmbeddings;
    // 0 when no metadata file gives one.
    int32_t textEosId = 0;
};

namespace MagpieConstantsLoader {

// Throws MagpieError (invalidConstants, modelFileNotFound with the file name, invalidNpyFile) or
// the file read's own error. The configuration must describe a model the engine can run
// (MagpieModelConfig::validate).
[[nodiscard]] MagpieConstantsBundle load(const std::filesystem::path& folder);
// Each key of "constants.json" takes its default when missing or not an integer; a file that
// cannot be read or is not a JSON object throws invalidConstants "constants.json: <reason>".
[[nodiscard]] MagpieModelConfig loadConfig(const std::filesystem::path& folder);
// "eos_token_id", else "text_eos_id", when an integer of 32 bits; otherwise 0. Never throws.
[[nodiscard]] int32_t loadTextEosId(const std::filesystem::path& folder) noexcept;

} // namespace MagpieConstantsLoader
} // namespace corvandeli
