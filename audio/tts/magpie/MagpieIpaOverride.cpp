/*
 * Splits synthesis text into plain and phoneme segments in one pass, flipping between outside and
 * inside at each bar.
 */
#include "audio/tts/magpie/MagpieIpaOverride.hpp"

#include "platform/text/CharacterProperties.hpp"
#include "platform/text/Characters.hpp"

namespace corvandeli::MagpieIpaOverride {

std::vector<Segment> parse(std::string_view text) {
    std::vector<Segment> segments;
    // Without a bar the text passes through whole; empty text gives no segment at all.
    if (text.find('|') == std::string_view::npos) {
        if (!text.empty()) segments.emplace_back(TextSegment{std::string(text)});
        return segments;
    }
    std::string buffer;
    bool inside = false;
    for (const auto& character : platform::text::characters(text)) {
        if (character != "|") {
            buffer += character;
            continue;
        }
        // A closing bar: the buffer is cut at white space, and runs of it yield no empty tokens.
        // "| h  ə |" gives "h" and "ə"; "||" gives nothing.
        if (inside) {
            std::vector<std::string> tokens;
            std::string token;
            for (const auto& c : platform::text::characters(buffer)) {
                if (platform::text::isWhiteSpaceCharacter(c)) {
                    if (!token.empty()) tokens.push_back(std::move(token));
                    token.clear();
                } else {
                    token += c;
                }
            }
            if (!token.empty()) tokens.push_back(std::move(token));
            if (!tokens.empty()) segments.emplace_back(IpaSegment{std::move(tokens)});
        } else if (!buffer.empty()) {
            segments.emplace_back(TextSegment{buffer});
        }
        buffer.clear();
        inside = !inside;
    }
    // The bar was dropped when it was met, so it is put back: "a |b" ends as the two text segments
    // "a " and "|b".
    if (inside)
        segments.emplace_back(TextSegment{"|" + buffer});
    else if (!buffer.empty())
        segments.emplace_back(TextSegment{buffer});
    return segments;
}

} // namespace corvandeli::MagpieIpaOverride
