#pragma once

// Small Mandarin front-end fixtures: the bytes of the two pinyin dictionary files, and a
// polyphone model folder whose choice is known.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvandeli::testing {

using ReadingList = std::vector<std::string>;

// "pinyin_single.bin": (code point, readings) records in the given order.
[[nodiscard]] std::vector<std::byte>
pinyinSinglesBytes(const std::vector<std::pair<uint32_t, ReadingList>>& records);
// "pinyin_phrases.bin": (phrase, syllables) records in the given order.
[[nodiscard]] std::vector<std::byte>
pinyinPhrasesBytes(const std::vector<std::pair<std::string, ReadingList>>& records);

// A g2pW model folder ("g2pw.mlmodelc") over a vocabulary of `vocabularySize` ids and
// `labelCount` labels. Its logits are the row of `scores` (vocabularySize × labelCount, row-major)
// for the token that follows the target position: the character after the polyphone decides.
void writeG2pwFixtureModel(const std::filesystem::path& folder, int64_t vocabularySize, int64_t labelCount,
                           const std::vector<double>& scores, const std::string& outputName = "logits");

} // namespace corvandeli::testing
