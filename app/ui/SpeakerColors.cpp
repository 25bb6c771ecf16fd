#include "app/ui/SpeakerColors.hpp"

#include "app/core/Theme.hpp"
#include "app/transcripts/TextSupport.hpp"

#include <cstdint>
#include <random>

namespace sorabeni {

namespace {

uint64_t processSeed() {
    static const uint64_t seed = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    return seed;
}

// FNV-1a over the bytes from the seed, then a 64-bit finaliser so that every bit mixes.
int64_t seededHash(std::string_view label) {
    uint64_t hash = 0xcbf29ce484222325ULL ^ processSeed();
    for (const char c : label) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return static_cast<int64_t>(hash);
}

bool isOwnVoice(std::string_view label) {
    return ownVoiceLabels().contains(std::string(label));
}

} // namespace

const std::array<QColor, 8>& speakerPalette() {
    static const std::array<QColor, 8> palette = {theme::orange(), theme::teal(),  theme::purple(),
                                                  theme::pink(),   theme::blue(),  theme::green(),
                                                  theme::brown(),  theme::indigo()};
    return palette;
}

QColor speakerPaletteColor(std::string_view label) {
    if (label.empty()) return speakerPalette()[0];
    const int64_t hash = seededHash(label);
    // The most negative value has no positive counterpart; it maps to entry 0.
    const uint64_t magnitude = hash == INT64_MIN ? 0 : static_cast<uint64_t>(hash < 0 ? -hash : hash);
    return speakerPalette()[magnitude % speakerPalette().size()];
}

QColor speakerColorForLiveLine(const std::optional<std::string>& label, AudioSource source) {
    if (label) {
        // Unicode spaces (the ideographic one too) and tabs; a line break is not blank.
        const std::string name = trimSpacesAndTabs(*label);
        if (!name.empty()) return isOwnVoice(name) ? theme::blue() : speakerPaletteColor(name);
    }
    return source == AudioSource::system ? speakerPalette()[0] : theme::blue();
}

QColor speakerColorForDisplayLine(const TranscriptDisplayLine& line) {
    if (!line.speakerLabel) return theme::gray();
    const std::string name = trimSpacesAndTabs(*line.speakerLabel);
    if (name.empty()) return theme::gray();
    if (isOwnVoice(name)) return theme::blue();
    return speakerPaletteColor(*line.speakerLabel);
}

} // namespace sorabeni
