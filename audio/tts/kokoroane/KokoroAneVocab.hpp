#pragma once

// The neural-engine Kokoro phoneme vocabulary ("vocab.json": an object whose one-character
// members map to integer ids; other members are ignored) and the encoding of a phoneme string
// into model ids: 0, the id of every known character, 0.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvandeli {

struct KokoroAneVocab {
    std::unordered_map<std::string, int32_t> map; // one grapheme cluster to its id

    // Throws KokoroAneError vocabMissing, vocabParseFailed ("expected top-level JSON object", "JSON
    // nested deeper than 64 levels"), the read error or the JSON parse error. Ids outside 32 bits
    // are skipped.
    [[nodiscard]] static KokoroAneVocab load(const std::filesystem::path& file);
    // Throws KokoroAneError phonemeSequenceTooLong above 510 characters.
    [[nodiscard]] std::vector<int32_t> encode(std::string_view phonemes) const;
};

} // namespace corvandeli
