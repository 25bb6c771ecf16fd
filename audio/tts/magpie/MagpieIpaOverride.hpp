#pragma once

// The override markup of synthesis text: phoneme tokens written in IPA between vertical bars,
// separated by white space, bypass the language's text rules ("Say |h ə l oʊ| twice").

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvandeli::MagpieIpaOverride {

struct TextSegment {
    std::string text;
    bool operator==(const TextSegment&) const = default;
};
struct IpaSegment {
    std::vector<std::string> tokens;
    bool operator==(const IpaSegment&) const = default;
};
using Segment = std::variant<TextSegment, IpaSegment>;

// Text between bars becomes an IPA segment (nothing when it holds only white space); an unclosed
// bar and what follows it are read as plain text.
[[nodiscard]] std::vector<Segment> parse(std::string_view text);

} // namespace corvandeli::MagpieIpaOverride
