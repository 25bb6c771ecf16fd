#pragma once

// Fixture model sets of the token-and-duration transducer recognizer, small enough to run through
// the interpreter quickly and built so that the answer is known: each of four tones is a word.
//
// - Preprocessor: "audio_signal" [1, 240000], "audio_length" [1] to a log-mel front end of its own
//   (10-ms frames of 160 samples, a Hann-windowed DFT of bins 0 ... 4000 Hz, 16 triangular mel
//   bands, natural log): "mel" [1, 16, 1500] and "mel_length" [1]. The fused version's
//   preprocessor goes on to the encoder's outputs itself.
// - Encoder: eight mel frames per 80-ms encoder frame, averaged, then projected so that hidden
//   value i is the log energy of the band of word i's tone: "encoder" and "encoder_length" [1].
//   Its weights are stored as fp16, as int8 with a scale, as int4 blocks, or palettised.
// - Decoder: a two-layer (one for the fused version) LSTM prediction network whose "decoder"
//   output carries about 0.76 in slot i after word i (0 after the blank), "h_out"/"c_out".
// - Joint: a word is emitted when its tone is present and it is not the last word (duration 4),
//   blank otherwise, with duration 2 in silence and 1 while the last word's tone goes on;
//   "token_id", "token_prob", "duration" of one element each, and for v3 "top_k_ids" and
//   "top_k_logits" of four candidates.
// So a tone played for 0.4 s after silence becomes its word once, at its first whole frame.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvandeli::testing {

enum class TdtFixtureVersion { v2, v3, tdtCtc110m, tdtJa };

inline constexpr std::array<double, 4> kTdtFixtureToneHz = {500.0, 1000.0, 2000.0, 3500.0};
inline constexpr std::array<int64_t, 4> kTdtFixtureWordIds = {100, 101, 102, 103};
inline constexpr std::array<const char*, 4> kTdtFixtureWords = {"alpha", "bravo", "charlie", "delta"};

[[nodiscard]] int64_t tdtFixtureBlankId(TdtFixtureVersion version) noexcept;
[[nodiscard]] int64_t tdtFixtureHiddenSize(TdtFixtureVersion version) noexcept;

// Writes the version's model folders and vocabulary into `repositoryFolder` (created when
// missing) under the names the recognizer's model sets use. v3 gets both encoders.
void writeTdtFixtureModels(const std::filesystem::path& repositoryFolder, TdtFixtureVersion version);
// A model folder "CtcHead.mlmodelc" ("encoder" [1, 512, 188] to "log_probs").
void writeTdtFixtureCtcHead(const std::filesystem::path& folder);

// `samples` of word `word`'s tone at 16 kHz, amplitude 0.5, starting at phase `phase`.
[[nodiscard]] std::vector<float> tdtFixtureTone(int64_t word, int64_t samples, double phase = 0.0);
// Audio at 16 kHz: for each word index, 0.4 s of silence then 0.4 s of its tone (amplitude 0.5),
// then 0.4 s of silence; each tone starts on a whole 80-ms frame. `startFrames` receives the
// frame at which each tone starts.
[[nodiscard]] std::vector<float> tdtFixtureToneAudio(const std::vector<int64_t>& wordIndices,
                                                     std::vector<int64_t>* startFrames = nullptr);

} // namespace corvandeli::testing
