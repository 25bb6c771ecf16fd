#pragma once

// The three SSML elements the synthesis front ends read: "phoneme", "sub" and "say-as", each
// with an opening and a closing tag and plain text between them (no nesting, no self-closing
// form). Tag and attribute names match in any case; attribute values may be quoted with ' or ".
// Elements without their required attribute ("ph", "alias", "interpret-as") are not reported.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/text/RegularExpression.hpp"

namespace corvandeli {

struct SSMLParsedTag {
    struct Phoneme {
        // "ipa" when absent. Kept for the interface; it has no effect: phoneme strings are taken as
        // written, whatever alphabet the tag names.
        std::string alphabet;
        std::string phonemes;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretation;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    // The whole element, "<" of the opening tag to ">" of the closing tag, in UTF-8 bytes.
    platform::text::TextRange range;
    bool operator==(const SSMLParsedTag&) const = default;
};

class SSMLTagParser {
public:
    SSMLTagParser() = delete;
    // The elements of `text`, sorted by the start of their range, the last first. Invalid UTF-8
    // is repaired first, so ranges refer to the repaired text.
    [[nodiscard]] static std::vector<SSMLParsedTag> parse(std::string_view text);
};

} // namespace corvandeli
