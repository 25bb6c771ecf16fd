#pragma once

// The classes of the polyphone model: every polyphonic character with its readings as bopomofo
// labels, read from "POLYPHONIC_CHARS.txt" (one "character<tab or space>label" pair per line,
// "#" comments). Labels sorted ascending are the model's output classes, in logits order.
// Characters and labels compare by canonical equivalence. Immutable; share it freely.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/Normalization.hpp"

namespace corvandeli {

class MandarinPolyphoneCatalog {
public:
    using CharMap = std::unordered_map<std::string, std::vector<int64_t>, platform::text::CanonicalHash,
                                       platform::text::CanonicalEqual>;
    using IndexMap = std::unordered_map<std::string, int64_t, platform::text::CanonicalHash,
                                        platform::text::CanonicalEqual>;

    class LoadError : public std::runtime_error {
    public:
        enum class Kind { malformed };
        [[nodiscard]] static LoadError malformed(const std::string& message);
        [[nodiscard]] Kind kind() const noexcept { return Kind::malformed; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        explicit LoadError(const std::string& text) : std::runtime_error(text) {}
    };

    MandarinPolyphoneCatalog() = default;

    // Throws LoadError.
    [[nodiscard]] static MandarinPolyphoneCatalog parse(std::string_view text);
    // Throws platform::system::FileError (also for a file that is not UTF-8), or LoadError.
    [[nodiscard]] static MandarinPolyphoneCatalog load(const std::filesystem::path& path);

    [[nodiscard]] const std::vector<std::string>& chars() const noexcept { return chars_; }
    [[nodiscard]] const std::vector<std::string>& labels() const noexcept { return labels_; }
    [[nodiscard]] const CharMap& candidatesByChar() const noexcept { return candidatesByChar_; }
    [[nodiscard]] const IndexMap& charIndex() const noexcept { return charIndex_; }

    [[nodiscard]] const std::vector<int64_t>* candidates(std::string_view character) const;
    [[nodiscard]] std::optional<std::string> label(int64_t index) const;
    [[nodiscard]] std::optional<std::string> outputLabel(int64_t index) const;

    // A trailing tone mark ˊ ˇ ˋ ˙ becomes the digit 2, 3, 4, 5; no mark appends "1".
    [[nodiscard]] static std::string outputForm(std::string_view label);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    CharMap candidatesByChar_;
    IndexMap charIndex_;
};

} // namespace corvandeli
