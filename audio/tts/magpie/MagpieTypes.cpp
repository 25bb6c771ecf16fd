/*
 * Converts languages and speakers to and from raw values by position, and works out chunk
 * durations. An enumerator's number is its index into these tables, so tables and enumerations
 * must keep the same order.
 */
#include "audio/tts/magpie/MagpieTypes.hpp"

namespace corvandeli {

namespace {
constexpr std::array<std::string_view, 8> kLanguageCodes = {"en", "es", "de", "fr", "it", "vi", "zh", "hi"};
constexpr std::array<std::string_view, 5> kSpeakerNames = {"John", "Sofia", "Aria", "Jason", "Leo"};
} // namespace

std::string_view toRaw(MagpieLanguage language) noexcept {
    const auto index = static_cast<std::size_t>(language);
    return index < kLanguageCodes.size() ? kLanguageCodes[index] : std::string_view();
}

bool isKnownLanguage(MagpieLanguage language) noexcept {
    return static_cast<std::size_t>(language) < kLanguageCodes.size();
}

std::optional<MagpieLanguage> magpieLanguageFromRaw(std::string_view raw) noexcept {
    for (const auto language : kAllMagpieLanguages) {
        // Reuses the forward table, so the two directions cannot disagree. Empty text matches
        // nothing, as the listed languages have non-empty codes.
        if (toRaw(language) == raw) return language;
    }
    return std::nullopt;
}

std::optional<MagpieSpeaker> magpieSpeakerFromRaw(int64_t raw) noexcept {
    // Checked before narrowing to uint8_t, where 256 would wrap to 0 and pass for john.
    if (raw < 0 || raw >= std::ssize(kAllMagpieSpeakers)) return std::nullopt;
    return static_cast<MagpieSpeaker>(raw);
}

std::string_view displayName(MagpieSpeaker speaker) noexcept {
    const auto index = static_cast<std::size_t>(speaker);
    return index < kSpeakerNames.size() ? kSpeakerNames[index] : std::string_view();
}

double MagpieAudioChunk::durationSeconds() const noexcept {
    if (sampleRate <= 0) return 0;
    return static_cast<double>(std::ssize(samples)) / static_cast<double>(sampleRate);
}

} // namespace corvandeli
