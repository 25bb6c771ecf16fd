#pragma once

// The input, options and result of a CosyVoice3 synthesis. No defaults beyond zero: callers give
// every field.

#include <cstdint>
#include <optional>
#include <vector>

namespace corvandeli {

// What one synthesizer run speaks: the language model's input embeddings (the prompt text and the
// text to speak, as the text front end assembles them) and the voice prompt.
struct CosyVoice3SynthesisInput {
    std::vector<float> lmInputEmbeds; // tPre x 896, row-major
    int64_t tPre = 0;                 // 1...256
    std::vector<int32_t> promptSpeechIds;
    std::vector<float> promptMel; // promptMelFrames x 80
    int64_t promptMelFrames = 0;
    std::vector<float> spkEmbedding; // 192 values
    // The tokens the sampler gives first, in order, when the run's options ask to replay them (the
    // tokens a reference run decoded); empty for text.
    std::vector<int32_t> replayTokens;
};

struct CosyVoice3SynthesisResult {
    std::vector<float> samples; // the new speech only, 24 kHz mono
    int64_t sampleRate = 24'000;
    int64_t generatedTokenCount = 0;    // the count of decodedTokens
    std::vector<int32_t> decodedTokens; // stop token excluded
    bool finishedOnEos = false;         // false when the token budget ended generation
};

// The manager's text synthesis options.
struct CosyVoice3SynthesisOptions {
    std::optional<int64_t> maxNewTokens{}; // per chunk; absent or below 1: only the Flow cap
    std::uint64_t seed = 0;                // 0 selects the fixed seed 0xdeadbeef
    bool disableAutoChunking = false;
};

// The options of one synthesizer run.
struct CosyVoice3ParityOptions {
    std::optional<int64_t> maxNewTokens{};
    std::uint64_t seed = 0;
    bool replayDecodedTokens = false; // the input's replayTokens come first
};

} // namespace corvandeli
