#pragma once

// A word bigram model read from an ARPA back-off file (only the unigram and bigram sections),
// with every base-10 logarithm turned into a natural one. An n-gram's words may be written
// separated by spaces inside one tab-separated field (the standard layout) or each in a field of
// its own. Scoring: the bigram's log-probability when it exists, else the previous word's
// back-off plus the word's unigram log-probability (-23.026 for an unknown word).
// Immutable after loading; share it freely.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvandeli {

class ARPAError : public std::runtime_error {
public:
    enum class Kind { cannotOpen, invalidUtf8 };
    [[nodiscard]] static ARPAError cannotOpen(const std::string& path);
    // `line` counts from 1.
    [[nodiscard]] static ARPAError invalidUtf8(const std::string& path, int64_t line);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    ARPAError(Kind kind, std::string description);
    Kind kind_;
};

class ARPALanguageModel {
public:
    struct Entry {
        float logProb = 0.0F; // natural logarithm
        float backoff = 0.0F; // natural logarithm; 0 when the line has none
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851F;
    static constexpr float unkLogProb = -23.026F;

    // Reads the file in 64 KiB chunks. Throws ARPAError: cannotOpen, or invalidUtf8 naming the
    // line. Malformed data lines are skipped with a warning.
    [[nodiscard]] static ARPALanguageModel load(const std::filesystem::path& file);

    [[nodiscard]] float score(std::string_view word, const std::string* prev = nullptr) const;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;
};

} // namespace corvandeli
