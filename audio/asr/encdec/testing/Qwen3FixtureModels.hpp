#pragma once

// A small Qwen3 model folder that our interpreter runs, with the inputs, outputs and shapes the
// manager expects (encoder "mel_input" [1, 128, 100] -> "audio_features" [1, 13, 1024]; a
// stateful decoder with flexible sequence lengths up to the 512-position cache, prefill and
// single-token steps, logits over the whole 151,936-id vocabulary), the embedding table at its
// full size as a sparse file, and weights that make the answer known: each of eight tones stands
// for one word, and audio made of one-second tones becomes those words in order.
//
// - The encoder gives each audio vector a flag (value 0 = 1) and, per tone, how far the tone's
//   bands stand above the mean of all bands (values 1 to 8).
// - The decoder keeps in its state, per position (taken from the rotary sine rows it is fed), the
//   first 16 values of every row it was fed. Word embeddings carry a flag of their own (value 9).
//   Its next word is the tone of the middle audio vector of second j, where j is the number of
//   words fed so far; where no audio vector lies there or no tone stands out, it predicts the end
//   of the turn. So a wrong prompt layout, a lost state, a wrong position or embedding row gives
//   wrong words.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvandeli::testing {

inline constexpr std::array<double, 8> kQwen3FixtureTonesHz{400, 600, 900, 1'300, 1'900, 2'700, 3'800, 5'200};
inline constexpr int32_t kQwen3FixtureFirstWordId = 1'000;

// Writes the two model folders, "qwen3_asr_embeddings.bin" and "vocab.json" into `directory`.
// `packages` writes the models as ".mlpackage" instead of compiled folders.
void writeQwen3FixtureModels(const std::filesystem::path& directory, bool packages = false);
// Only the embedding table: the full-size header and rows, sparse where they are zero.
void writeQwen3FixtureEmbeddings(const std::filesystem::path& file);

// One-second tones of the given indices at 16 kHz.
[[nodiscard]] std::vector<float> qwen3FixtureAudio(const std::vector<int64_t>& tones);
// The words of those tones joined by spaces.
[[nodiscard]] std::string qwen3FixtureText(const std::vector<int64_t>& tones);
[[nodiscard]] std::string qwen3FixtureWord(int64_t tone);

} // namespace corvandeli::testing
