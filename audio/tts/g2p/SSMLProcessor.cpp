/*
 * Rewrites a marked-up text into the text to be spoken, together with pronunciation overrides tied
 * to word numbers. The parser delivers elements from last to first; those that overlap a kept
 * neighbour are dropped, and the rest are walked in text order while the result grows. Phoneme
 * elements record their byte position in that result, and the positions become word numbers once
 * the text is complete. Nothing is kept between calls.
 */
#include "audio/tts/g2p/SSMLProcessor.hpp"

#include <algorithm>
#include <cstdint>

#include "audio/tts/g2p/SayAsInterpreter.hpp"
#include "audio/tts/g2p/TtsWordRule.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

// The result is a view into the argument, which must outlive it. Line breaks are not trimmed.
std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> overrideTokens(std::string_view phonemes) {
    const auto trimmed = trimSpacesAndTabs(phonemes);
    // An empty value also leaves here, as a list with one empty token rather than an empty list.
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // For "w aɪ" (5 bytes) the first space is at 1, giving "w"; the next search finds none and is
    // clamped to 5, giving "aɪ", and start becomes 6, which ends the loop. Runs of spaces add no
    // empty tokens.
    while (start <= trimmed.size()) {
        const auto end = std::min(trimmed.find(' ', start), trimmed.size());
        if (end > start) tokens.emplace_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// Works on the untrimmed value, so a space becomes a token of its own, and so does a combining
// mark.
std::vector<std::string> scalarTokens(std::string_view phonemes) {
    std::vector<std::string> tokens;
    for (const char32_t scalar : platform::text::unicodeScalars(phonemes)) {
        std::string token;
        platform::text::appendUtf8(token, scalar);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

} // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view input) {
    // This returns before the repair below, so a text without "<" comes back byte for byte.
    if (input.find('<') == std::string_view::npos) return {std::string(input), {}};
    // The parser's ranges count bytes of repaired text, so the pieces must be cut from this copy
    // and not from the input.
    const std::string source = platform::text::repairingUtf8(input);

    // An element that overlaps one after it cannot come from the grammar; it is left as it stands.
    const auto tags = SSMLTagParser::parse(source); // the last first
    std::vector<const SSMLParsedTag*> kept;
    // The start of the nearest kept element to the right; one that ends exactly there only touches
    // it and is kept.
    int64_t limit = static_cast<int64_t>(source.size());
    for (const auto& tag : tags) {
        if (tag.range.end() > limit) continue;
        kept.push_back(&tag);
        limit = tag.range.offset;
    }

    // The text is built from the left, each element's spoken form in its place, so every
    // override knows where its word starts in the result.
    std::string text;
    text.reserve(source.size());
    std::vector<int64_t> positions;
    std::vector<TtsPhoneticOverride> overrides;
    int64_t copied = 0;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const auto& tag = **it;
        text.append(source, static_cast<std::size_t>(copied),
                    static_cast<std::size_t>(tag.range.offset - copied));
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            // Taken before the content is added. Later elements append behind it, so the position
            // stays valid, and positions and overrides grow in step.
            positions.push_back(static_cast<int64_t>(text.size()));
            // The word index 0 is a placeholder until the text is complete.
            overrides.push_back({0, overrideTokens(phoneme->phonemes), scalarTokens(phoneme->phonemes),
                                 phoneme->phonemes, std::string(trimSpacesAndTabs(phoneme->content))});
            text += phoneme->content;
        } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            text += sub->alias;
        } else {
            // The last of the three alternatives; a fourth added to the variant would make this
            // std::get throw.
            const auto& sayAs = std::get<SSMLParsedTag::SayAs>(tag.type);
            text += SayAsInterpreter::interpret(sayAs.content, sayAs.interpretation, sayAs.format);
        }
        copied = tag.range.end();
    }
    text.append(source, static_cast<std::size_t>(copied));

    const auto indices = ttsWordIndices(text, positions);
    // Pairs by position in the two lists, so it has to come before the reversal.
    for (std::size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = indices[i];
    // Overrides on one word keep the order in which the elements were replaced: the later first.
    std::reverse(overrides.begin(), overrides.end());
    // The sort must be stable to keep that order: two adjacent elements with contents "x" and "y"
    // form the one word "xy", and the override of "y" comes first.
    std::stable_sort(
        overrides.begin(), overrides.end(),
        [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return {std::move(text), std::move(overrides)};
}

} // namespace corvandeli
