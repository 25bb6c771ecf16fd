#pragma once

// Test support: a CosyVoice3 repository folder whose four models run on our interpreter with
// answers known in advance, and the embedding tables, tokenizer files and a voice they go with.
//
// Speech-table row t (t < 896) is the unit vector of dimension t, so the prefill and decode
// models, one linear layer each, see which token came last: their logits put 100 on token t + 1,
// or on the end-of-speech token when t is `chainStop`. A prompt whose last speech token is L
// therefore generates L + 1, L + 2, ... chainStop and then stops. The caches start at zero and
// every decode step adds 1 to the keys and 2 to the values. The Flow model gives each token two
// mel frames of 0.001 x its id in every band (the prompt's frames first, so "num_prompt_mel" is
// twice the prompt's token count); HiFT turns frame f into 480 samples of
// mel(channel 0, f) x sin(2 pi x 4 x i / 480).
//
// The text table has the real vocabulary's 151,647 rows and is written as a sparse file. The
// tokenizer has one token per byte (ids 0...255) and no merges.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvandeli::testing {

struct CosyVoice3FixtureOptions {
    int32_t chainStop = 400;
    // The decode model's logits come out as [1, 6761], which a [1, 1, 6761] output backing does
    // not fit: the runtime refuses the backings.
    bool decodeRefusesBackings = false;
    bool flowMelFloat16 = false;
    // HiFT divides its levels by zero: every sample infinite or NaN, sample 0 NaN.
    bool hiftNotFinite = false;
};

inline constexpr int64_t kFixtureTextVocab = 151'647;
inline constexpr int32_t kEndOfPromptId = 151'646;

// The four compiled models at the top of `repository`.
void writeCosyVoice3Models(const std::filesystem::path& repository,
                           const CosyVoice3FixtureOptions& options = {});
// embeddings/speech_embedding-fp16.safetensors and embeddings/embeddings-runtime-fp32.safetensors.
void writeCosyVoice3Embeddings(const std::filesystem::path& repository);
// tokenizer/vocab.json, merges.txt and special_tokens.json.
void writeCosyVoice3Tokenizer(const std::filesystem::path& repository);
// voices/<id>.safetensors (the ids, `melFrames` frames of mel, a speaker embedding) and <id>.json.
void writeCosyVoice3Voice(const std::filesystem::path& repository, const std::string& id,
                          const std::string& promptText, const std::vector<int32_t>& promptSpeechIds,
                          int64_t melFrames);
// All of the above, with the voice "cosyvoice3-default-zh" (prompt tokens 300...319).
void writeCosyVoice3Repository(const std::filesystem::path& repository,
                               const CosyVoice3FixtureOptions& options = {});

// The samples HiFT makes of the generated tokens, as the fixture computes them.
[[nodiscard]] std::vector<float> expectedFixtureSamples(const std::vector<int32_t>& tokens);

} // namespace corvandeli::testing
