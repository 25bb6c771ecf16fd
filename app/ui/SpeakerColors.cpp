/*
 * Turns a speaker label into a colour in steps: the label is trimmed, the own voice and blank
 * labels are sorted out, and what remains is looked up in a SpeakerOrder, whose place picks a
 * palette entry. The order changes only through its update and clear, so a list's owner has to
 * update it before asking for colours. A label the order does not know yet is given the colour of
 * the next free place, without taking that place.
 */
#include "app/ui/SpeakerColors.hpp"

#include "app/core/Theme.hpp"
#include "app/transcripts/TextSupport.hpp"

#include <algorithm>

namespace sorabeni {

namespace {

// Palette entries in the order speakers take them: orange (0) and blue (4) last.
constexpr std::array<std::size_t, 8> kPlaceOrder = {1, 2, 3, 5, 6, 7, 0, 4};

// Expects a trimmed label and compares it exactly, case included.
bool isOwnVoice(std::string_view label) {
    return ownVoiceLabels().contains(std::string(label));
}

// With four known keys an unknown one counts as place 4, which is palette entry 6, brown.
QColor colorOfKey(const std::string& key, const SpeakerOrder& order) {
    return speakerPaletteColor(order.placeOf(key).value_or(order.size()));
}

} // namespace

const std::array<QColor, 8>& speakerPalette() {
    static const std::array<QColor, 8> palette = {theme::orange(), theme::teal(),  theme::purple(),
                                                  theme::pink(),   theme::blue(),  theme::green(),
                                                  theme::brown(),  theme::indigo()};
    return palette;
}

QColor speakerPaletteColor(std::size_t place) {
    // Place 6 gives entry 0, orange; place 8 wraps to 0 and gives entry 1, teal.
    return speakerPalette()[kPlaceOrder[place % kPlaceOrder.size()]];
}

std::optional<std::string> speakerOrderKey(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    // Unicode spaces (the ideographic one too) and tabs; a line break is not blank.
    std::string key = trimSpacesAndTabs(*label);
    if (key.empty() || isOwnVoice(key)) return std::nullopt;
    return key;
}

void SpeakerOrder::update(std::span<const std::optional<std::string>> before,
                          std::span<const std::optional<std::string>> after) {
    // Whether any line still has this key after the change; if so, its speaker was not renamed as
    // a whole.
    const auto carried = [&](const std::string& key) {
        return std::any_of(after.begin(), after.end(), [&](const auto& other) { return other == key; });
    };
    const std::size_t common = std::min(before.size(), after.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto& was = before[i];
        const auto& is = after[i];
        // Only a full rename to a new name passes. A new key that already has a place is another
        // known speaker, and an old key still carried elsewhere keeps its own place.
        if (!was || !is || *was == *is || placeOf(*is) || carried(*was)) continue;
        if (const auto place = placeOf(*was)) keys_[*place] = *is;
    }
    // Has to follow the renames, or a renamed speaker would be appended as a new one.
    for (const auto& key : after) {
        if (key && !placeOf(*key)) keys_.push_back(*key);
    }
}

std::optional<std::size_t> SpeakerOrder::placeOf(std::string_view key) const {
    const auto found = std::find(keys_.begin(), keys_.end(), key);
    if (found == keys_.end()) return std::nullopt;
    return static_cast<std::size_t>(found - keys_.begin());
}

QColor speakerColorForLiveLine(const std::optional<std::string>& label, AudioSource source,
                               const SpeakerOrder& order) {
    if (label) {
        const std::string name = trimSpacesAndTabs(*label);
        if (!name.empty()) return isOwnVoice(name) ? theme::blue() : colorOfKey(name, order);
    }
    return source == AudioSource::system ? speakerPalette()[0] : theme::blue();
}

QColor speakerColorForDisplayLine(const TranscriptDisplayLine& line, const SpeakerOrder& order) {
    const auto key = speakerOrderKey(line.speakerLabel);
    if (key) return colorOfKey(*key, order);
    // There is no key for a missing or blank label or for the own voice; this takes out the first
    // two, which leaves the own voice for blue.
    if (!line.speakerLabel || trimSpacesAndTabs(*line.speakerLabel).empty()) return theme::gray();
    return theme::blue();
}

} // namespace sorabeni
