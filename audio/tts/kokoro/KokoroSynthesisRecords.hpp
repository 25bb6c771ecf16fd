#pragma once

// The values a Kokoro synthesis fills and returns: each chunk's plan before the model runs, the
// token capacities of the two model variants, and the result with its per-chunk audio and
// diagnostics. Audio is mono 32-bit float at 24,000 samples per second.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/kokoro/KokoroChunker.hpp"

namespace corvandeli::KokoroSynthesizer {

using Variant = ModelNames::TTS::Variant;

struct TokenCapacities {
    int64_t shortCapacity = 0; // input ids the 5-second model takes
    int64_t longCapacity = 0;  // input ids the 15-second model takes
    bool operator==(const TokenCapacities&) const = default;
};

struct ChunkInfoTemplate {
    int64_t index = 0;
    std::string text;
    int64_t wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    int64_t pauseAfterMs = 0;
    int64_t tokenCount = 0; // boundary ids included; never above targetTokens
    Variant variant = Variant::fiveSecond;
    int64_t targetTokens = 0; // the chosen model's capacity; ids are padded to it
    bool operator==(const ChunkInfoTemplate&) const = default;
};

struct ChunkEntry {
    TextChunk chunk;
    std::vector<int32_t> inputIds; // 0, the known phonemes' ids, 0
    ChunkInfoTemplate templateInfo;
    bool operator==(const ChunkEntry&) const = default;
};

struct ChunkInfo {
    int64_t index = 0;
    std::string text;
    int64_t wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    int64_t pauseAfterMs = 0;
    int64_t tokenCount = 0;
    std::vector<float> samples; // after the speed change
    Variant variant = Variant::fiveSecond;
    bool operator==(const ChunkInfo&) const = default;
};

struct Diagnostics {
    std::map<Variant, int64_t> variantFootprints; // bytes of each used variant's model folder
    int64_t lexiconEntryCount = 0;
    int64_t lexiconEstimatedBytes = 0; // two per UTF-16 code unit of the lexicon
    int64_t audioSampleBytes = 0;      // four per output sample
    int64_t outputWavBytes = 0;

    [[nodiscard]] Diagnostics withAudioSizes(int64_t sampleBytes, int64_t wavBytes) const {
        Diagnostics copy = *this;
        copy.audioSampleBytes = sampleBytes;
        copy.outputWavBytes = wavBytes;
        return copy;
    }
    bool operator==(const Diagnostics&) const = default;
};

struct SynthesisResult {
    std::string audio; // a complete WAV file
    std::vector<ChunkInfo> chunks;
    Diagnostics diagnostics;
    // The voice that speaks the audio: the requested one, or "af_heart" when the requested voice's
    // file had no usable vector (logged as a warning too).
    std::string voice;
    bool operator==(const SynthesisResult&) const = default;
};

} // namespace corvandeli::KokoroSynthesizer
