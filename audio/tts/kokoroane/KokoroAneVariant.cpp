/*
 * Maps a Kokoro ANE variant to its raw name, repository and default voice, and a raw name back to
 * its variant.
 */
#include "audio/tts/kokoroane/KokoroAneVariant.hpp"

namespace corvandeli {

std::string_view toRaw(KokoroAneVariant variant) noexcept {
    // Anything but english takes the Mandarin branch here and in the functions below, so a third
    // enumerator would need its own case.
    return variant == KokoroAneVariant::english ? "english" : "mandarin";
}

std::optional<KokoroAneVariant> kokoroAneVariantFromRaw(std::string_view raw) noexcept {
    // Searching through toRaw keeps both directions in step.
    for (const auto v : allKokoroAneVariants)
        if (toRaw(v) == raw) return v;
    return std::nullopt;
}

Repo repo(KokoroAneVariant variant) noexcept {
    return variant == KokoroAneVariant::english ? Repo::kokoroAne : Repo::kokoroAneZh;
}

std::string_view defaultVoice(KokoroAneVariant variant) noexcept {
    return variant == KokoroAneVariant::english ? KokoroAneConstants::defaultEnglishVoice
                                                : KokoroAneConstants::defaultMandarinVoice;
}

} // namespace corvandeli
