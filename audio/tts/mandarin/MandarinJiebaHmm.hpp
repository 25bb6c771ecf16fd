#pragma once

// Cuts runs of Chinese characters into words with a four-state hidden Markov model: every
// character is the beginning, middle or end of a word or a word of its own, found by Viterbi
// decoding over log-probability tables.
//
// Tables come from three little-endian files without header: "jieba_hmm_start.bin" (4 floats),
// "jieba_hmm_trans.bin" (16 floats, row-major [from][to]) and "jieba_hmm_emit.bin" (records of
// a 32-bit code point and 4 floats). Tables and segmenter are immutable; share them freely.
//
//   MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(folder));
//   hmm.segment("我们在学习") == {"我们", "在", "学习"}

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/Normalization.hpp"

namespace corvandeli {

enum class JiebaHmmState : int64_t { begin = 0, middle = 1, end = 2, single = 3 };

// Nothing outside 0 … 3.
[[nodiscard]] std::optional<JiebaHmmState> jiebaHmmStateFromRaw(int64_t raw) noexcept;

class MandarinJiebaHmmTables {
public:
    using Vector = std::array<double, 4>;
    using EmitMap = std::unordered_map<std::string, Vector, platform::text::CanonicalHash,
                                       platform::text::CanonicalEqual>;

    class LoadError : public std::runtime_error {
    public:
        enum class Kind { truncated, wrongSize };
        [[nodiscard]] static LoadError truncated(std::string name);
        [[nodiscard]] static LoadError wrongSize(std::string name, int64_t expected, int64_t actual);
        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] const std::string& name() const noexcept { return name_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        LoadError(Kind kind, std::string name, const std::string& text);
        Kind kind_;
        std::string name_;
    };

    // `start` must hold 4 entries and `trans` 4 rows of 4 (a precondition).
    MandarinJiebaHmmTables(std::vector<double> start, std::vector<std::vector<double>> trans, EmitMap emit);

    [[nodiscard]] const Vector& start() const noexcept { return start_; }
    [[nodiscard]] const std::array<Vector, 4>& trans() const noexcept { return trans_; }
    [[nodiscard]] const EmitMap& emit() const noexcept { return emit_; }

    // Throws LoadError: wrongSize for a start file other than 16 bytes or a transition file other
    // than 64; truncated for an emission file that is not whole records or holds a code point
    // that is no Unicode scalar. A code point given twice keeps its last record.
    [[nodiscard]] static MandarinJiebaHmmTables decode(std::span<const std::byte> start,
                                                       std::span<const std::byte> trans,
                                                       std::span<const std::byte> emit);
    // Reads the three files from `folder` in that order; a file that cannot be read throws the
    // file system's error before the next is read.
    [[nodiscard]] static MandarinJiebaHmmTables load(const std::filesystem::path& folder);

    struct Encoded {
        std::vector<std::byte> start;
        std::vector<std::byte> trans;
        std::vector<std::byte> emit; // ascending code points
    };
    [[nodiscard]] Encoded encode() const;

private:
    Vector start_{};
    std::array<Vector, 4> trans_{};
    EmitMap emit_;
};

class MandarinJiebaHmm {
public:
    // The log-probability of every state for a character the tables do not know.
    static constexpr double kMinLogProbability = -3.14e38;

    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    [[nodiscard]] const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }

    // The words of `text` in order; joined they give back `text` exactly.
    [[nodiscard]] std::vector<std::string> segment(std::string_view text) const;
    // The same over characters already split (grapheme clusters).
    [[nodiscard]] std::vector<std::string> segment(const std::vector<std::string>& characters) const;

private:
    MandarinJiebaHmmTables tables_;
};

} // namespace corvandeli
