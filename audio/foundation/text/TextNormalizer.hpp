#pragma once

// Inverse text normalisation (spoken form to written form) through an optional native library
// whose C functions ("nemo_...") are looked up by name among the symbols already in the process;
// the library is never loaded by path. Without them, every operation returns its input. Nothing
// here throws or logs; every operation may run on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/foundation/common/ASRTypes.hpp"
#include "platform/system/SystemLog.hpp"

namespace corvandeli {

class TextNormalizer {
public:
    // A symbol of the running process by name, or null.
    using SymbolLookup = std::function<void*(const char* name)>;

    // The process-wide instance, bound on first use; never bound again.
    [[nodiscard]] static TextNormalizer& shared();
    // Binds through `lookup` (the process's own symbols by default).
    explicit TextNormalizer(const SymbolLookup& lookup = {});

    [[nodiscard]] bool isNativeAvailable() const noexcept { return isNativeAvailable_; }
    [[nodiscard]] std::string normalize(const std::string& text) const;
    [[nodiscard]] std::string normalizeSentence(const std::string& text) const;
    [[nodiscard]] std::string normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const;
    // A new result with the normalised text and no performance metrics when the text changes;
    // the result unchanged otherwise.
    [[nodiscard]] ASRResult normalize(const ASRResult& result) const;
    void addRule(const std::string& spoken, const std::string& written) const;
    [[nodiscard]] bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    [[nodiscard]] int64_t ruleCount() const;
    [[nodiscard]] std::optional<std::string> version() const;

private:
    using Normalize = char* (*)(const char*);
    using NormalizeMaxSpan = char* (*)(const char*, uint32_t);
    using FreeString = void (*)(char*);
    using Version = const char* (*)();
    using AddRule = void (*)(const char*, const char*);
    using RemoveRule = int32_t (*)(const char*);
    using ClearRules = void (*)();
    using RuleCount = uint32_t (*)();

    [[nodiscard]] std::string call(Normalize function, const std::string& text,
                                   const std::string& fallback) const;
    [[nodiscard]] std::string sentenceWith(const std::string& prepared) const;

    platform::system::SystemLog logger_;
    bool isNativeAvailable_ = false;
    Normalize nemoNormalize_ = nullptr;
    Normalize nemoNormalizeSentence_ = nullptr;
    NormalizeMaxSpan nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeString nemoFreeString_ = nullptr;
    AddRule nemoAddRule_ = nullptr;
    RemoveRule nemoRemoveRule_ = nullptr;
    ClearRules nemoClearRules_ = nullptr;
    RuleCount nemoRuleCount_ = nullptr;
    Version nemoVersion_ = nullptr;
};

} // namespace corvandeli
