#pragma once

// Merges a separate "er" syllable into the syllable before it (花 儿 → 花儿, one rhotacised
// syllable). Every "er" that follows a syllable other than "er" is absorbed, whatever its
// character: an "er" read for 二 or 耳 merges as well as one for 儿, and the absorbed tone is
// lost. Two "er" syllables in a row are never merged with each other.

#include <vector>

#include "audio/tts/mandarin/MandarinPinyinNormalizer.hpp"

namespace corvandeli {

class MandarinErhua {
public:
    MandarinErhua() = delete;
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

} // namespace corvandeli
