#pragma once

// Replaces the SSML elements "phoneme", "sub" and "say-as" of a synthesis text by their spoken
// form and turns every "phoneme" element into a phonetic override for the word it stands on.
// All other markup, the "speak" root and unknown tags included, stays in the text.
//
//   process("Say <phoneme ph=\"tə\">x</phoneme> and <phoneme ph='j'>y</phoneme>")
//       .text == "Say x and y", overrides at word indices 1 and 3
//
// Pure and safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "audio/tts/g2p/SSMLTagParser.hpp"
#include "audio/tts/g2p/TtsPhoneticOverride.hpp"

namespace corvandeli {

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides; // ascending word index
    bool operator==(const SSMLProcessingResult&) const = default;
};

class SSMLProcessor {
public:
    SSMLProcessor() = delete;

    // Never fails; malformed markup is left as written.
    [[nodiscard]] static SSMLProcessingResult process(std::string_view text);
    [[nodiscard]] static std::vector<SSMLParsedTag> parseTags(std::string_view text) {
        return SSMLTagParser::parse(text);
    }
};

} // namespace corvandeli
