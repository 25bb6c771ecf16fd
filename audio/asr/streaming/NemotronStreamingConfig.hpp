#pragma once

// The geometry a Nemotron streaming model set was exported for: the chunk sizes with their
// model repositories, and the record read from a model folder's "metadata.json" (defaults: the
// 1120 ms model).

#include "audio/foundation/common/ASRConstants.hpp"
#include "audio/foundation/hub/Repo.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvandeli {

enum class NemotronChunkSize : int64_t { ms1120 = 1120, ms560 = 560, ms160 = 160, ms80 = 80 };

inline constexpr std::array<NemotronChunkSize, 4> allNemotronChunkSizes{
    NemotronChunkSize::ms1120, NemotronChunkSize::ms560, NemotronChunkSize::ms160, NemotronChunkSize::ms80};

[[nodiscard]] constexpr int64_t rawValue(NemotronChunkSize size) noexcept {
    return static_cast<int64_t>(size);
}
// Exactly 1120, 560, 160 or 80.
[[nodiscard]] std::optional<NemotronChunkSize> nemotronChunkSize(int64_t milliseconds) noexcept;
[[nodiscard]] Repo repo(NemotronChunkSize size) noexcept;
// The hub repository's sub-folder of the size: "nemotron_coreml_1120ms".
[[nodiscard]] std::string subdirectory(NemotronChunkSize size);

struct NemotronStreamingConfig {
    int64_t sampleRate = ASRConstants::sampleRate; // informational: audio is always converted to 16 kHz
    int64_t melFeatures = 128;
    int64_t chunkMelFrames = 112; // new mel frames per chunk, 160 samples each
    int64_t chunkMs = 1120;
    int64_t preEncodeCache = 9; // mel frames carried in front of the new ones
    int64_t totalMelFrames = 121;
    int64_t vocabSize = 1024; // informational
    int64_t blankIdx = 1024;
    int64_t encoderDim = 1024; // informational: the pipeline reads the encoder's output width
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};
    bool operator==(const NemotronStreamingConfig&) const = default;

    // Reads "metadata.json": each key that is present with an exact integer (or an array of
    // them, for the shapes) replaces its default; others leave it. Rethrows the file and JSON
    // errors; a document that is not an object throws ASRError processingFailed "Invalid
    // metadata.json format". Values the chunk pipeline cannot run with (non-positive sizes, a
    // carried part outside the encoder input, a chunk whose samples overflow) throw ASRError
    // processingFailed "Invalid metadata.json value: " and the key.
    [[nodiscard]] static NemotronStreamingConfig read(const std::filesystem::path& metadataFile);

    [[nodiscard]] int64_t chunkSamples() const noexcept { return chunkMelFrames * 160; }
};

} // namespace corvandeli
