#pragma once

// A voice: the prompt recording's transcript, speech-token ids, mel spectrogram and speaker
// embedding, read from "<voice>.safetensors" and its sidecar "<voice>.json" ("prompt_text").

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvandeli {

class SafetensorsFile;

struct CosyVoice3PromptAssets {
    std::string promptText;
    std::vector<int32_t> promptSpeechIds;
    std::vector<float> promptMel; // frame-major, promptMelFrames x 80
    int64_t promptMelFrames = 0;
    std::vector<float> spkEmbedding; // 192 values

    // Throws CosyVoice3Error (invalidFixture for content, invalidSafetensors from the reader) and
    // platform::system::FileError.
    [[nodiscard]] static CosyVoice3PromptAssets load(const std::filesystem::path& url);
};

namespace detail {
// The checked prompt tensors shared by voices and front-end fixtures.
struct PromptTensors {
    std::vector<int32_t> speechIds;
    std::vector<float> mel;
    int64_t melFrames = 0;
    std::vector<float> spkEmbedding;
};
[[nodiscard]] PromptTensors readPromptTensors(const SafetensorsFile& file);
} // namespace detail

} // namespace corvandeli
