/*
 * Rewrites syllable tones in place in two stages: first 不 and 一 by looking at the following
 * syllable, then runs of third tones. The plain form treats the whole list as one stretch. The
 * other form first maps each syllable to its word, so that tags can exempt a numeral 一, then
 * settles third tones inside each word and afterwards between neighbouring words. Both share the
 * helpers for 一 and for third-tone runs, and both leave lists of fewer than two syllables alone.
 */
#include "audio/tts/mandarin/MandarinToneSandhi.hpp"

#include <cassert>

namespace corvandeli {

namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

// 一 before a tone: 1, 2, 3 → 4; 4 → 2; anything else leaves it.
void applyYi(int64_t& tone, int64_t nextTone) {
    if (nextTone >= 1 && nextTone <= 3)
        tone = 4;
    else if (nextTone == 4)
        tone = 2;
}

// Every maximal run of two or more third tones within [start, end) keeps only its last at 3.
void resolveThirdTones(Syllables& syllables, std::size_t start, std::size_t end) {
    std::size_t i = start;
    while (i < end) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        // A run such as 3 3 3 becomes 2 2 3; a run of one has nothing before its last syllable and
        // stays as it is.
        std::size_t runEnd = i;
        while (runEnd < end && syllables[runEnd].tone == 3) ++runEnd;
        for (std::size_t k = i; k + 1 < runEnd; ++k) syllables[k].tone = 2;
        i = runEnd;
    }
}

} // namespace

void MandarinToneSandhi::apply(Syllables& syllables) {
    if (syllables.size() < 2) return;
    // Going left to right, each step changes only the earlier syllable of the pair, so the next
    // tone is still the original one: yi 1, bu 4, qu 4 gives 2 2 4. Going backwards, yi would meet
    // bu as 2 and become 4.
    for (std::size_t i = 1; i < syllables.size(); ++i) {
        auto& previous = syllables[i - 1];
        const auto nextTone = syllables[i].tone;
        if (previous.base == "bu" && previous.tone == 4 && nextTone == 4) {
            previous.tone = 2;
        } else if (previous.base == "yi" && previous.tone == 1) {
            applyYi(previous.tone, nextTone);
        }
    }
    // The pair rules write only 2 or 4, so they can't create or break up a run of third tones.
    resolveThirdTones(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(Syllables& syllables, const std::vector<SyllableRange>& words,
                                  const std::vector<std::string>& tags) {
    // Tags are looked up by word index below, so the two lists must run in parallel.
    assert(words.size() == tags.size());
    const auto n = static_cast<int64_t>(syllables.size());
    if (n < 2) return;

    // -1 marks a syllable that no word covers; such a 一 is not taken for a numeral and changes as
    // usual.
    std::vector<int64_t> wordOf(static_cast<std::size_t>(n), -1);
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (int64_t i = words[w].start; i < words[w].end; ++i) {
            if (i >= 0 && i < n) wordOf[static_cast<std::size_t>(i)] = static_cast<int64_t>(w);
        }
    }

    for (int64_t j = 0; j + 1 < n; ++j) {
        auto& current = syllables[static_cast<std::size_t>(j)];
        const auto& next = syllables[static_cast<std::size_t>(j + 1)];
        if (current.base == "bu" && current.tone == 4 && next.tone == 4) {
            // Only the base is compared, not the tone; the first syllable has no left neighbour
            // and so never matches.
            const bool sameOnBothSides =
                j > 0 && syllables[static_cast<std::size_t>(j - 1)].base == next.base;
            if (!sameOnBothSides) current.tone = 2;
        } else if (current.base == "yi" && current.tone == 1) {
            const auto word = wordOf[static_cast<std::size_t>(j)];
            const bool numeral =
                word >= 0 &&
                words[static_cast<std::size_t>(word)].end - words[static_cast<std::size_t>(word)].start ==
                    1 &&
                tags[static_cast<std::size_t>(word)] == "m";
            if (!numeral) applyYi(current.tone, next.tone);
        }
    }

    // Syllables outside all words keep their third tones, since runs are sought only inside
    // ranges.
    for (const auto& word : words) {
        const auto start = std::max<int64_t>(word.start, 0);
        const auto end = std::min<int64_t>(word.end, n);
        if (start < end)
            resolveThirdTones(syllables, static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    }
    // Runs after the word pass and compares neighbouring entries, so words must be listed in text
    // order. Words 3 3 and 3 3 are by now 2 3 and 2 3, and their junction stays; three
    // one-syllable words 3, 3, 3 become 2, 2, 3.
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const auto& first = words[w];
        const auto& second = words[w + 1];
        // An empty range has no first or last syllable to compare.
        if (first.end <= first.start || second.end <= second.start) continue;
        auto& last = syllables[static_cast<std::size_t>(first.end - 1)];
        if (last.tone == 3 && syllables[static_cast<std::size_t>(second.start)].tone == 3) last.tone = 2;
    }
}

} // namespace corvandeli
