#pragma once

// Tone changes of spoken Mandarin over a run of syllables, in place:
//   不 (bu 4) before a fourth tone becomes second tone;
//   一 (yi 1) becomes fourth tone before tones 1–3 and second tone before tone 4;
//   in a run of third tones all but the last become second tones.
// `MandarinToneSandhiPOS` is the form for callers that know word boundaries and a tag per word:
// the third-tone rule runs inside words and then at word junctions; A 不 A keeps 不 at tone 4
// and a one-syllable 一 tagged "m" (a numeral) keeps tone 1.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/tts/mandarin/MandarinPinyinNormalizer.hpp"

namespace corvandeli {

class MandarinToneSandhi {
public:
    MandarinToneSandhi() = delete;
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

// A half-open range of syllable indices.
struct SyllableRange {
    int64_t start = 0;
    int64_t end = 0;
};

class MandarinToneSandhiPOS {
public:
    MandarinToneSandhiPOS() = delete;
    // `tags` holds one tag per range; ranges lie within the list (the caller's guarantee).
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                      const std::vector<SyllableRange>& words, const std::vector<std::string>& tags);
};

} // namespace corvandeli
