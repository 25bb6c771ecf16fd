#pragma once

// Test support: a complete StyleTTS2 bundle folder whose twelve models run on our interpreter with
// answers known in advance, so that speech comes out as one tone per id for its predicted length.
//
// - Text predictor (each bucket): for id v at position t, "t_en"[c, t] = v for every channel,
//   "d"[t, c] = v, "bert_dur"[t, k] = v / 1024, and the 50 duration logits 20·(2 + v mod 3 − k − ½),
//   whose sigmoids sum to a duration of 2 + v mod 3 frames. The "style" input is not read.
// - Diffusion step: "denoised" = 0.5·x_noisy + (features + Σ embedding / 1024); σ is not read.
// - F0 and energy: "F0"[2f] = "F0"[2f + 1] = "en"[channel 0, f]; "N" = s[0] everywhere.
// - Decoder (each bucket): frame f holds 600 samples of
//   N[2f]·s[0]·sin((F0_curve[2f] + 5)·2π·j/600), j = 0…599: an id v sounds at 40·(v + 5) Hz, a
//   whole number of cycles per frame, with the prosodic and acoustic styles' first values as gain.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "audio/tts/styletts2/StyleTTS2Synthesizer.hpp"

namespace corvandeli::testing {

// The fixture symbol table: "$" (pad) 0, space 16, "," 3, "." 4, "!" 5, "?" 6, "a"…"z" 43…68,
// "æ" 72, "ɛ" 86, "ɒ" 90, "ɪ" 102, "ʌ" 138.
[[nodiscard]] const std::map<std::string, int32_t>& fixtureSymbolTable();

// "config.json" as the engine expects it.
[[nodiscard]] std::string fixtureBundleConfigText();

// The twelve models under "compiled/", "constants/text_cleaner_vocab.json" and "config.json".
void writeStyleTTS2Bundle(const std::filesystem::path& bundle);
// Only the model of one relative path ("compiled/styletts2_decoder_256.mlmodelc").
void writeStyleTTS2Model(const std::filesystem::path& bundle, const std::string& relativePath);

// The duration in frames the fixture predicts for id `v`.
[[nodiscard]] int64_t fixtureDuration(int32_t id);

// The samples `synthesize` must return for `tokens` (without the leading 0) and `voice`, computed
// from the fixture's formulas; the sampled style from StyleTTS2Sampler with the fixture denoiser.
[[nodiscard]] std::vector<float> expectedFixtureSamples(std::span<const int32_t> tokens,
                                                        std::span<const float> voice,
                                                        const StyleTTS2Synthesizer::Options& options);

// The test process's home folder, made on first use and kept until the process ends: HOME points
// to it, CI is unset, and "<home>/.cache/corvandeli/Models/kokoro" holds the English and the
// British English grapheme-to-phoneme fixtures; the English one's letters x, j, z and v speak
// "A", "ʧ", "ᵊ" and "ɹ", symbols the phonemizer rewrites, and q nothing. The process-wide grapheme-to-phoneme
// models load from there once, so every test of a process uses the same home.
const std::filesystem::path& fixtureHome();

// A voice of 256 values: value i is 0.01·(i mod 7) − 0.03, except value 0 (acoustic gain) 0.8
// and value 128 (prosodic gain) 0.5.
[[nodiscard]] std::vector<float> fixtureVoice();
// The 1,024 bytes of a voice file.
void writeVoiceFile(const std::filesystem::path& path, std::span<const float> values);

} // namespace corvandeli::testing
