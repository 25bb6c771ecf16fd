#pragma once

// The first stage of a Kokoro or StyleTTS2 synthesis request: SSML markup resolved, numbers,
// money, times, units and abbreviations written out, and pronunciation overrides collected, both
// SSML "phoneme" elements and the inline form "[word](/phonemes/)".
//
//   preprocess("Say [hello](/həˈloʊ/) now")  // text "Say hello now", one override at word 1
//
// Pure; never fails; safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/tts/g2p/TtsPhoneticOverride.hpp"

namespace corvandeli {

struct TtsPreprocessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides; // ascending word index
    bool operator==(const TtsPreprocessingResult&) const = default;
};

struct OverrideTokens {
    std::vector<std::string> tokens;
    std::vector<std::string> scalarTokens;
};

class TtsTextPreprocessor {
public:
    TtsTextPreprocessor() = delete;

    [[nodiscard]] static TtsPreprocessingResult preprocess(std::string_view text);

    // The passes of `preprocess` that callers and tests reach on their own.
    [[nodiscard]] static std::string removeDigitGroupCommas(std::string_view text);
    [[nodiscard]] static std::string expandNumericRanges(std::string_view text);
    [[nodiscard]] static std::string stripBracketAnnotations(std::string_view text);
    [[nodiscard]] static std::pair<std::string, std::vector<TtsPhoneticOverride>>
    extractPhoneticOverrides(std::string_view text);
    [[nodiscard]] static OverrideTokens makeOverrideTokens(std::string_view phonemes);
    // SSML overrides are first moved to the index their word has in `finalText` (they were
    // numbered on the text the SSML processor returned, which later passes may have changed),
    // then both lists are merged by index, SSML first on equal indices.
    [[nodiscard]] static std::vector<TtsPhoneticOverride>
    mergePhoneticOverrides(std::vector<TtsPhoneticOverride> ssml, std::string_view ssmlText,
                           std::vector<TtsPhoneticOverride> inlineOverrides, std::string_view finalText);
};

} // namespace corvandeli
