#pragma once

// Fixture CTC model sets that run through the interpreter with known answers: each of the four
// tones of the transducer fixtures (500, 1000, 2000 and 3500 Hz) stands for one token.
//
// Front end (both sets): 160-sample Hann-windowed frames, the power at the four tone frequencies,
// natural log with a floor of 1e-6: [1, 4, 1500] and a length of audio_length / 160 + 1. The encoder
// averages eight frames into one 80-ms frame (188 frames); each token's logit is three
// times its tone's log power and the blank's is 0, so a tone frame is its token and silence is blank.
//
// English set (MelSpectrogram "audio", "audio_length" -> "melspectrogram_features", "mel_length";
// AudioEncoder -> "ctc_head_output" [1, 188, 6]): tokens 1 "▁zor", 2 "vak", 3 "▁kel", 4 "▁on"
// for tones 0 to 3, 0 "<unk>" never likely, blank 5; "tokenizer.json" encodes "zorvak" as [1, 2].
// Mandarin set (Preprocessor, Encoder-v2-int8 and Encoder-v1-fp32, Decoder -> "ctc_logits"
// [1, 188, 7001]): tones 0 to 3 are ids 100 "你", 200 "好", 300 "世", 400 "界", blank 7000.

#include <array>
#include <cstdint>
#include <filesystem>

namespace corvandeli::testing {

inline constexpr std::array<int64_t, 4> kCtcFixtureToneTokens = {1, 2, 3, 4};
inline constexpr int64_t kCtcFixtureBlankId = 5;
inline constexpr std::array<int64_t, 4> kCtcZhCnFixtureToneTokens = {100, 200, 300, 400};
inline constexpr std::array<const char*, 4> kCtcZhCnFixtureCharacters = {"你", "好", "世", "界"};

// "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json" and "tokenizer.json" in
// `repositoryFolder` (created when missing). `rank4Output` writes the CTC head as [1, 6, 1, 188].
void writeCtcFixtureModels(const std::filesystem::path& repositoryFolder, bool rank4Output = false);
// The Mandarin set in `repositoryFolder`.
void writeCtcZhCnFixtureModels(const std::filesystem::path& repositoryFolder);

} // namespace corvandeli::testing
