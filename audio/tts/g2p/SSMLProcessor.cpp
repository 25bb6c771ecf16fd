#include "audio/tts/g2p/SSMLProcessor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "audio/tts/g2p/SayAsInterpreter.hpp"
#include "audio/tts/g2p/TtsWordRule.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> overrideTokens(std::string_view phonemes) {
    const auto trimmed = trimSpacesAndTabs(phonemes);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        const auto end = std::min(trimmed.find(' ', start), trimmed.size());
        if (end > start) tokens.emplace_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

std::vector<std::string> scalarTokens(std::string_view phonemes) {
    std::vector<std::string> tokens;
    for (const char32_t scalar : platform::text::unicodeScalars(phonemes)) {
        std::string token;
        platform::text::appendUtf8(token, scalar);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

struct Replacement {
    int64_t offset = 0;    // in the input
    int64_t oldLength = 0; // of the element
    std::string spoken;
    std::optional<TtsPhoneticOverride> override; // word index filled in at the end
};

} // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view input) {
    if (input.find('<') == std::string_view::npos) return {std::string(input), {}};
    std::string text = platform::text::repairingUtf8(input);

    // Last element first, so the positions of those still to come stay valid. An element that
    // overlaps one already replaced cannot come from the grammar; it is left as it stands.
    std::vector<Replacement> replacements;
    int64_t limit = static_cast<int64_t>(text.size());
    for (const auto& tag : SSMLTagParser::parse(text)) {
        if (tag.range.end() > limit) continue;
        Replacement replacement{tag.range.offset, tag.range.length, {}, std::nullopt};
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            replacement.spoken = phoneme->content;
            replacement.override =
                TtsPhoneticOverride{0, overrideTokens(phoneme->phonemes), scalarTokens(phoneme->phonemes),
                                    phoneme->phonemes, std::string(trimSpacesAndTabs(phoneme->content))};
        } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacement.spoken = sub->alias;
        } else {
            const auto& sayAs = std::get<SSMLParsedTag::SayAs>(tag.type);
            replacement.spoken =
                SayAsInterpreter::interpret(sayAs.content, sayAs.interpretation, sayAs.format);
        }
        text.replace(static_cast<std::size_t>(tag.range.offset), static_cast<std::size_t>(tag.range.length),
                     replacement.spoken);
        limit = tag.range.offset;
        replacements.push_back(std::move(replacement));
    }

    // Where each element's content ends up: its own start moved by the length changes of the
    // elements before it.
    std::vector<TtsPhoneticOverride> overrides;
    for (const auto& replacement : replacements) {
        if (!replacement.override) continue;
        int64_t shift = 0;
        for (const auto& other : replacements) {
            if (other.offset < replacement.offset) {
                shift += static_cast<int64_t>(other.spoken.size()) - other.oldLength;
            }
        }
        auto override = *replacement.override;
        override.wordIndex = ttsWordIndex(text, replacement.offset + shift);
        overrides.push_back(std::move(override));
    }
    std::stable_sort(
        overrides.begin(), overrides.end(),
        [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return {std::move(text), std::move(overrides)};
}

} // namespace corvandeli
