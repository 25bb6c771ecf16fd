#pragma once

// The reading source of the Mandarin front end: phrases to their tone-marked pinyin syllables,
// and single characters (by code point) to their candidate readings, the first being the
// default. Read from two binary files without header, little-endian, texts UTF-8:
//   "pinyin_single.bin":  u32 code point, u8 N, N × (u8 length, bytes)
//   "pinyin_phrases.bin": u16 key length, key bytes, u8 N, N × (u8 length, bytes)
// Immutable; share it freely.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text/Normalization.hpp"

namespace corvandeli {

class MandarinPinyinDict {
public:
    using PhraseMap = std::unordered_map<std::string, std::vector<std::string>, platform::text::CanonicalHash,
                                         platform::text::CanonicalEqual>;
    using SingleMap = std::unordered_map<uint32_t, std::vector<std::string>>;

    class LoadError : public std::runtime_error {
    public:
        enum class Kind { truncated };
        [[nodiscard]] static LoadError truncated(std::string name);
        [[nodiscard]] Kind kind() const noexcept { return Kind::truncated; }
        [[nodiscard]] const std::string& name() const noexcept { return name_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        LoadError(std::string name, const std::string& text);
        std::string name_;
    };

    MandarinPinyinDict(PhraseMap phrases, SingleMap singles);

    [[nodiscard]] const PhraseMap& phrases() const noexcept { return phrases_; }
    [[nodiscard]] const SingleMap& singles() const noexcept { return singles_; }
    // The most characters of any phrase key, at least 1.
    [[nodiscard]] int64_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

    // Throw LoadError (truncated, naming the part of the record that failed). A key given twice
    // keeps its last record.
    [[nodiscard]] static SingleMap decodeSingles(std::span<const std::byte> bytes);
    [[nodiscard]] static PhraseMap decodePhrases(std::span<const std::byte> bytes);
    // Reads and decodes the singles file, then the phrases file; the first failure ends it.
    [[nodiscard]] static MandarinPinyinDict load(const std::filesystem::path& singles,
                                                 const std::filesystem::path& phrases);

private:
    PhraseMap phrases_;
    SingleMap singles_;
    int64_t maxPhraseCharCount_ = 1;
};

} // namespace corvandeli
