#pragma once

// User pronunciations for Mandarin words: a word to tokens, each a pinyin syllable with a tone
// digit ("zhang1") or, after "@", text in the model's own symbols ("@ㄓ中1"). The pipeline tries
// it before the dictionary at every position and takes the longest word that matches.
//
// File format, UTF-8, one entry per line: the word, white space, its tokens separated by white
// space. Blank lines and lines starting with "#" are skipped. Lines end at line feeds; a
// carriage return before one belongs to the line end (files written with CR LF read the same).
//
// Every error is MandarinG2PError::inputProcessingFailed with a message that names the word or
// the line. A lexicon is an immutable value.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "audio/tts/mandarin/MandarinPinyinNormalizer.hpp"

namespace corvandeli {

class MandarinCustomLexicon {
public:
    struct Bopomofo {
        std::string text;
        bool operator==(const Bopomofo&) const = default;
    };
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;
    using Entries = std::unordered_map<std::string, std::vector<Token>>;

    MandarinCustomLexicon() = default;
    // Ready tokens, taken as they are.
    explicit MandarinCustomLexicon(Entries entries);
    // Word → token texts, every token parsed and checked (entries in the map's order). Throws.
    [[nodiscard]] static MandarinCustomLexicon
    fromRawEntries(const std::vector<std::pair<std::string, std::vector<std::string>>>& rawEntries);

    [[nodiscard]] static MandarinCustomLexicon parse(std::string_view text);
    // Reads the file whole (the file system's error passes through) and parses it.
    [[nodiscard]] static MandarinCustomLexicon load(const std::filesystem::path& path);
    [[nodiscard]] static const MandarinCustomLexicon& empty();

    // One token of `word`'s entry. Throws.
    [[nodiscard]] static Token parseToken(std::string_view token, std::string_view word);
    // The characters a "@" token may hold: the symbols of the initials and finals, the tone
    // digits and the front end's punctuation.
    [[nodiscard]] static const std::unordered_set<std::string>& vocabCharacters();

    [[nodiscard]] MandarinCustomLexicon merging(const MandarinCustomLexicon& other) const;

    // The longest key starting at character `index`: (characters matched, tokens), or nothing.
    [[nodiscard]] std::optional<std::pair<int64_t, const std::vector<Token>*>>
    longestMatch(const std::vector<std::string>& characters, int64_t index) const;

    [[nodiscard]] const Entries& entries() const noexcept { return entries_; }
    [[nodiscard]] int64_t maxKeyCharCount() const noexcept { return maxKeyCharCount_; }
    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    Entries entries_;
    int64_t maxKeyCharCount_ = 0;
};

} // namespace corvandeli
