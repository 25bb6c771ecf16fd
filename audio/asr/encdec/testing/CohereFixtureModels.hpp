#pragma once

// A small Cohere model folder that our interpreter runs, with the inputs, outputs and shapes the
// pipeline expects (encoder [1, 128, 3500] -> [1, 438, 16]; a cache-external decoder with the 8
// key and 8 value caches [1, 8, 108, 128] in half precision and both attention masks) and weights
// that make the answer known: each of eight tones stands for one word, and audio made of
// half-second tones becomes those words in order.
//
// - The encoder averages each encoder position's 8 mel frames and, per tone, the bands the tone
//   lights up.
// - The decoder marks, at the fed position, whether the fed token was a word (layer i's caches get
//   i + 1 there), and counts the marks of every cache, unmasked positions only: the count is the
//   number of words fed so far, j, and the next word is the tone at the middle of half-second
//   segment j (encoder position 6.25 j + 3). Where that position is past the encoder length (the
//   cross-attention mask) or past the audio, or no tone stands out, it predicts the end of
//   sequence. So caches handed back wrongly, a wrong mask or wrong positions give wrong words.

#include "audio/asr/encdec/CoherePipeline.hpp"
#include "audio/foundation/hub/ModelNames.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvandeli::testing {

inline constexpr std::array<double, 8> kCohereFixtureTonesHz{400,   600,   900,   1'300,
                                                             1'900, 2'700, 3'800, 5'200};
inline constexpr int32_t kCohereFixtureFirstWordId = 200;
inline constexpr int64_t kCohereFixtureVocabularySize = 256;
inline constexpr double kCohereFixtureSegmentSeconds = 0.5;
// The text of tone i's word (with the word-boundary mark in the vocabulary).
[[nodiscard]] std::string cohereFixtureWord(int64_t tone);

struct CohereFixtureOptions {
    CoherePipeline::DecoderVariant variant = CoherePipeline::DecoderVariant::v2;
    // Caches and masks in single precision instead of half.
    bool float32Caches = false;
};

// Writes "cohere_encoder.mlmodelc", the variant's decoder and "vocab.json" into `directory`.
void writeCohereFixtureModels(const std::filesystem::path& directory,
                              const CohereFixtureOptions& options = {});

// Half-second tones of the given indices, one after the other, at 16 kHz.
[[nodiscard]] std::vector<float> cohereFixtureAudio(const std::vector<int64_t>& tones);
// The words of those tones joined by spaces: the text the pipeline should give.
[[nodiscard]] std::string cohereFixtureText(const std::vector<int64_t>& tones);

} // namespace corvandeli::testing
