#pragma once

// Phonemes from outside the Kokoro lexicon (overrides, the multilingual G2P model) may be written
// in IPA spellings the model's vocabulary lacks: tie-bar affricates, "ɹ", two-letter diphthongs.
// mapTokensToVocabulary rewrites them into vocabulary tokens and drops what it cannot place.
//
//   mapTokensToVocabulary({"t", "ʃ"}, {"ʧ"}) == {"ʧ"}

#include <string>
#include <unordered_set>
#include <vector>

namespace corvandeli {

using PhonemeSet = std::unordered_set<std::string>;

// Per position, first rule wins: the token itself; the token joined with the next; the joined
// pair's IPA target; the token's IPA target; otherwise the token is dropped.
[[nodiscard]] std::vector<std::string> mapTokensToVocabulary(const std::vector<std::string>& tokens,
                                                             const PhonemeSet& vocabulary);

} // namespace corvandeli
