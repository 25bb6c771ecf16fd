#pragma once

// The fixed dimensions and file names of the CosyVoice3 engine: a language-model prefill of at
// most 256 positions, a single-step decode against a 768-position key/value cache, a Flow model
// of at most 250 speech tokens and a HiFT vocoder of at most 500 mel frames.

#include <cstdint>
#include <string_view>

namespace corvandeli::CosyVoice3Constants {

inline constexpr int64_t prefillLength = 256;
inline constexpr int64_t kvCacheLength = 768;
inline constexpr int64_t embedDim = 896;
inline constexpr int64_t numLayers = 24;
inline constexpr int64_t numKVHeads = 2;
inline constexpr int64_t headDim = 64;
inline constexpr int64_t flowTokenCap = 250;
inline constexpr int64_t melFramesPerToken = 2;
inline constexpr int64_t hiftMaxFrames = 500;
inline constexpr int64_t samplesPerMelFrame = 480;
inline constexpr int64_t sampleRate = 24'000;
inline constexpr int64_t melBins = 80;
inline constexpr int64_t speakerEmbeddingDim = 192;
inline constexpr int64_t speechVocabSize = 6761;
inline constexpr int64_t speechTokenSize = 6561;
inline constexpr int32_t sosTokenId = 6561;
inline constexpr int32_t eosTokenId = 6562;
inline constexpr int32_t taskTokenId = 6563;

// Any sampled id of this closed range ends generation.
struct StopTokenRange {
    int32_t lowerBound = 6561;
    int32_t upperBound = 6760;
    [[nodiscard]] constexpr bool contains(int64_t id) const noexcept {
        return id >= lowerBound && id <= upperBound;
    }
};
inline constexpr StopTokenRange stopTokenRange{};

inline constexpr float samplerTopP = 0.8f;
inline constexpr int64_t samplerTopK = 25;
inline constexpr int64_t samplerWinSize = 10;
inline constexpr float samplerTauR = 0.1f;

// Names inside the CosyVoice3 repository folder.
namespace Files {
inline constexpr std::string_view prefillSubdirectory = "llm-fp16";
inline constexpr std::string_view decodeSubdirectory = "llm-fp16-decode";
inline constexpr std::string_view flowSubdirectory = "flow-fp16-n250";
inline constexpr std::string_view hiftSubdirectory = "hift-fp16-t500";
inline constexpr std::string_view embeddingsSubdirectory = "embeddings";
inline constexpr std::string_view speechEmbeddingFile = "speech_embedding-fp16.safetensors";
inline constexpr std::string_view prefillPackage = "LLM-Prefill-T256-M768-fp16.mlpackage";
inline constexpr std::string_view decodePackage = "LLM-Decode-M768-fp16.mlpackage";
inline constexpr std::string_view flowPackage = "Flow-N250-fp16.mlpackage";
inline constexpr std::string_view hiftPackage = "HiFT-T500-fp16.mlpackage";
inline constexpr std::string_view modelsDirectory = "Models";
} // namespace Files

} // namespace corvandeli::CosyVoice3Constants
