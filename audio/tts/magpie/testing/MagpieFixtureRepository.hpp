#pragma once

// Test support: a Magpie model folder whose four models run on our interpreter with answers known
// in advance, with constants, local-transformer weights and tokenizer files to match.
//
// The model is small: width 64, 2 decoder layers of 1 head of width 4, 3 codebooks of 64 codes
// (start code 62, end code 63), a speaker context of 4 rows. The text encoder's output is its
// mask, repeated across the width. The decoder step adds 1 to every key, 2 to every value and 1
// to every position; its hidden state is the one-hot vector of code (t mod 60) at frame t (its
// position less the context), and of the end code once t reaches the number of real text ids.
// The local transformer passes its input through (zero norm gains) and every projection is the
// identity (100 on the one-hot): codebook 0 draws the hidden state's code, every further codebook
// the code drawn before it. So a text of n ids (end id included) gives n frames, frame t being
// code t mod 60 in every codebook, whatever the seed; frames before minFrames that reach the end
// hold the end code, since the sampler masks only the default model's end code (2017). The codec
// turns frame f into 1024 samples of
// 0.01 x (code + 1) x sin(2 pi x 4 x i / 1024).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvandeli::testing {

struct MagpieFixtureOptions {
    int64_t maxCacheLength = 128;
    bool withPrefill = true;
    // The hidden state comes out as [1, 64], which the [1, 1, 64] output backing does not fit: the
    // runtime refuses the backings.
    bool decoderRefusesBackings = false;
    // The codec's audio output is half precision.
    bool audioFloat16 = false;
    // The codec divides its levels by zero: every sample infinite, those at a zero of the sine NaN
    // (sample 0 first).
    bool audioNotFinite = false;
};

inline constexpr int64_t kFixtureDModel = 64;
inline constexpr int64_t kFixtureCodebooks = 3;
inline constexpr int64_t kFixtureCodes = 64;
inline constexpr int32_t kFixtureBos = 62;
inline constexpr int32_t kFixtureEos = 63;
inline constexpr int64_t kFixtureContext = 4;
inline constexpr int64_t kFixtureLayers = 2;
inline constexpr int64_t kFixtureHeadDim = 4;
inline constexpr int64_t kFixtureCodeCycle = 60;
inline constexpr int32_t kFixtureTextEosId = 99;

// A .npy file (version 1, little-endian float32) of the values.
void writeNpy(const std::filesystem::path& path, const std::vector<int64_t>& shape,
              const std::vector<float>& values);

void writeMagpieModels(const std::filesystem::path& modelFolder, const MagpieFixtureOptions& options = {});
// The codec alone: tokens [1, numCodebooks, maxFrames] to audio [1, maxFrames x samplesPerFrame].
void writeMagpieCodec(const std::filesystem::path& modelFolder, int64_t numCodebooks, int64_t maxFrames,
                      int64_t samplesPerFrame, bool audioFloat16 = false, bool audioNotFinite = false);
// constants/: constants.json, tokenizer_metadata.json, speakers, code tables, local_transformer/.
void writeMagpieConstants(const std::filesystem::path& modelFolder, const MagpieFixtureOptions& options = {});
// tokenizer/: English (phoneme), French (characters) and Mandarin files.
void writeMagpieTokenizerFiles(const std::filesystem::path& modelFolder);
// Everything above in modelFolder ("<base>/magpie-tts").
void writeMagpieRepository(const std::filesystem::path& modelFolder,
                           const MagpieFixtureOptions& options = {});

// The codec's samples of frames whose codes are `codes` (codebook 0).
[[nodiscard]] std::vector<float> expectedFixtureAudio(const std::vector<int32_t>& codes);
// The codes the fixture generates for a text of `realLength` ids with `minFrames`.
[[nodiscard]] std::vector<int32_t> expectedFixtureCodes(int64_t realLength, int64_t minFrames = 4);

} // namespace corvandeli::testing
