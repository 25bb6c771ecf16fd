#pragma once

// The CTC model's tokenizer, found as "tokenizer.json" in a CTC model folder (by default the
// 110M model's folder in the model cache). Immutable; share it freely.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/asr/ctc/BpeTokenizer.hpp"

namespace corvandeli {

class CtcTokenizerError : public std::runtime_error {
public:
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
    [[nodiscard]] static CtcTokenizerError tokenizerNotFound(const std::filesystem::path& folder);
    [[nodiscard]] static CtcTokenizerError missingFile(const std::string& name,
                                                       const std::filesystem::path& folder);
    [[nodiscard]] static CtcTokenizerError initializationFailed(const std::string& underlyingDescription);
    [[nodiscard]] static CtcTokenizerError applicationSupportNotFound();
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    CtcTokenizerError(Kind kind, std::string description);
    Kind kind_;
};

class CtcTokenizer {
public:
    // Throws CtcTokenizerError: tokenizerNotFound (naming the folder) or initializationFailed.
    [[nodiscard]] static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
    [[nodiscard]] static std::shared_ptr<const CtcTokenizer> load();
    // <application support>/Corvandeli/Models/parakeet-ctc-110m-coreml. Throws
    // CtcTokenizerError (applicationSupportNotFound).
    [[nodiscard]] static std::filesystem::path defaultModelDirectory();

    [[nodiscard]] std::vector<int64_t> encode(std::string_view text) const { return bpe_->encode(text); }
    [[nodiscard]] const BpeTokenizer& bpeTokenizer() const noexcept { return *bpe_; }

private:
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpe) : bpe_(std::move(bpe)) {}
    std::shared_ptr<const BpeTokenizer> bpe_;
};

} // namespace corvandeli
