#pragma once

// The values that cross the Magpie engine's boundary: languages, speakers, synthesis options,
// phoneme-token input, results, stream chunks and timings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tts/magpie/MagpieConstants.hpp"

namespace corvandeli {

enum class MagpieLanguage : uint8_t {
    english,
    spanish,
    german,
    french,
    italian,
    vietnamese,
    mandarin,
    hindi
};

inline constexpr std::array<MagpieLanguage, 8> kAllMagpieLanguages = {
    MagpieLanguage::english, MagpieLanguage::spanish,    MagpieLanguage::german,   MagpieLanguage::french,
    MagpieLanguage::italian, MagpieLanguage::vietnamese, MagpieLanguage::mandarin, MagpieLanguage::hindi};

// "en", "es", "de", "fr", "it", "vi", "zh", "hi"; empty for a value outside the eight languages
// (the enumeration's storage can hold one).
[[nodiscard]] std::string_view toRaw(MagpieLanguage language) noexcept;
// Whether `language` is one of the eight.
[[nodiscard]] bool isKnownLanguage(MagpieLanguage language) noexcept;
// Exact, case-sensitive; nothing for any other text.
[[nodiscard]] std::optional<MagpieLanguage> magpieLanguageFromRaw(std::string_view raw) noexcept;

// The raw value is the speaker's row in the speaker embedding table.
enum class MagpieSpeaker : uint8_t { john = 0, sofia = 1, aria = 2, jason = 3, leo = 4 };

inline constexpr std::array<MagpieSpeaker, 5> kAllMagpieSpeakers = {
    MagpieSpeaker::john, MagpieSpeaker::sofia, MagpieSpeaker::aria, MagpieSpeaker::jason, MagpieSpeaker::leo};

[[nodiscard]] constexpr int64_t toRaw(MagpieSpeaker speaker) noexcept {
    return static_cast<int64_t>(speaker);
}
// Nothing outside 0...4.
[[nodiscard]] std::optional<MagpieSpeaker> magpieSpeakerFromRaw(int64_t raw) noexcept;
// "John", "Sofia", "Aria", "Jason", "Leo"; empty for a value outside the five.
[[nodiscard]] std::string_view displayName(MagpieSpeaker speaker) noexcept;

struct MagpieSynthesisOptions {
    float temperature = MagpieConstants::defaultTemperature;
    int64_t topK = MagpieConstants::defaultTopK;
    int64_t maxSteps = MagpieConstants::defaultMaxSteps;
    int64_t minFrames = MagpieConstants::defaultMinFrames;
    // 1.0 switches the unconditional pass off.
    float cfgScale = MagpieConstants::defaultCfgScale;
    // Absent: the sampler draws a fresh seed.
    std::optional<uint64_t> seed;
    bool peakNormalize = true;
    bool allowIpaOverride = true;

    [[nodiscard]] static MagpieSynthesisOptions defaultOptions() noexcept { return {}; }
    bool operator==(const MagpieSynthesisOptions&) const = default;
};

struct MagpiePhonemeTokens {
    std::vector<int32_t> tokenIds;
    MagpieLanguage language = MagpieLanguage::english;
    bool operator==(const MagpiePhonemeTokens&) const = default;
};

struct MagpieSynthesisTimings {
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
    double nanocodecSeconds = 0;
    bool operator==(const MagpieSynthesisTimings&) const = default;
};

struct MagpieSynthesisResult {
    std::vector<float> samples;
    int64_t sampleRate = MagpieConstants::sampleRate;
    // Code frames generated, summed over chunks.
    int64_t codeCount = 0;
    // The last chunk ended on the end code rather than on maxSteps.
    bool finishedOnEos = false;
    MagpieSynthesisTimings timings;
};

struct MagpieAudioChunk {
    std::vector<float> samples;
    int64_t sampleRate = MagpieConstants::sampleRate;
    int64_t sequenceIndex = 0;
    bool isFinal = false;
    // The text chunk these samples speak.
    std::string text;
    int64_t codeCount = 0;
    bool finishedOnEos = false;

    // Samples over sampleRate; 0 when sampleRate is not positive.
    [[nodiscard]] double durationSeconds() const noexcept;
};

} // namespace corvandeli
