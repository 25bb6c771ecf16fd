#pragma once

// The StyleTTS2 symbol table, "constants/text_cleaner_vocab.json" of the bundle: one character to
// the id the text-predictor model takes. Phoneme text is encoded one Unicode scalar at a time;
// scalars without an id are dropped, and no pad, start or end id is added.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvandeli {

struct StyleTTS2Vocab {
    // Keyed by the character's UTF-8 text (exactly one user-perceived character).
    std::unordered_map<std::string, int32_t> map;
    int32_t padTokenId = 0;

    // Missing file: StyleTTS2Error modelNotFound with the file name. A root that is no object, a
    // "token_to_id" that is missing or no object, JSON nested deeper than 64 levels, or an id
    // outside the model's 0 ..< 178 symbols: invalidConfiguration. Text that is no JSON:
    // invalidConfiguration with the file name and the parser's reason. Members whose key is not one
    // character or whose value is no integer are skipped. A read failure throws FileError.
    [[nodiscard]] static StyleTTS2Vocab load(const std::filesystem::path& path);

    [[nodiscard]] std::vector<int32_t> encode(std::string_view phonemes) const;
    // The same ids, and every scalar that had none with the number of times it occurred.
    [[nodiscard]] std::pair<std::vector<int32_t>, std::map<char32_t, int64_t>>
    encodeReportingUnknown(std::string_view phonemes) const;

    bool operator==(const StyleTTS2Vocab&) const = default;
};

} // namespace corvandeli
