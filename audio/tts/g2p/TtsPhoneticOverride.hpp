#pragma once

// The pronunciation given for one word of a synthesis text. Made by the SSML processor and the
// text preprocessor, applied by the chunker, which matches it to a word by `wordIndex` alone.

#include <cstdint>
#include <string>
#include <vector>

namespace corvandeli {

struct TtsPhoneticOverride {
    int64_t wordIndex = 0;                 // zero-based word number in the text (TtsWordRule)
    std::vector<std::string> tokens;       // the phonemes split at white space, or the whole text
    std::vector<std::string> scalarTokens; // one text per Unicode scalar of the phoneme text
    std::string raw;                       // the phoneme text as written
    std::string word;                      // the word as it stands in the text
    bool operator==(const TtsPhoneticOverride&) const = default;
};

} // namespace corvandeli
