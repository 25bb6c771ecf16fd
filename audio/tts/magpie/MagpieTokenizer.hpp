#pragma once

// Turns one chunk of text into the text encoder's window of 256 ids: the language's tokenizer
// (loaded from the tokenizer folder on first use and kept), the IPA override markup when allowed,
// the end-of-text id, padding and mask. Calls run one at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/magpie/MagpieLanguageTokenizer.hpp"
#include "audio/tts/magpie/MagpieTypes.hpp"

namespace corvandeli {

struct MagpieTokenizedText {
    std::vector<int32_t> paddedIds; // 256: the real ids, then 0
    std::vector<float> mask;        // 256: 1 for each real id, then 0
    int64_t realLength = 0;         // 1...256, the end-of-text id included
};

class MagpieTokenizer {
public:
    static constexpr int64_t windowLength = 256;

    MagpieTokenizer(std::filesystem::path tokenizerDirectory, int32_t eosId);

    // The language's tokenizer, loaded on the first call; a failed load is tried again next time.
    [[nodiscard]] std::shared_ptr<const MagpieLanguageTokenizer> tokenizer(MagpieLanguage language);
    // Throws the loaders' errors, MagpieError invalidConstants for an unknown IPA token and
    // textTooLong (count, 256).
    [[nodiscard]] MagpieTokenizedText tokenize(std::string_view text, MagpieLanguage language,
                                               const MagpieSynthesisOptions& options);
    // The caller's ids with the end-of-text id appended unless already last. Throws textTooLong.
    [[nodiscard]] MagpieTokenizedText padTokenIds(std::vector<int32_t> ids) const;

    [[nodiscard]] int32_t eosId() const noexcept { return eosId_; }
    [[nodiscard]] const std::filesystem::path& tokenizerDirectory() const noexcept {
        return tokenizerDirectory_;
    }

private:
    [[nodiscard]] std::shared_ptr<const MagpieLanguageTokenizer> loadTokenizer(MagpieLanguage language) const;

    AppLogger logger_;
    std::filesystem::path tokenizerDirectory_;
    int32_t eosId_;
    std::mutex mutex_; // one call at a time; guards cache_
    std::map<MagpieLanguage, std::shared_ptr<const MagpieLanguageTokenizer>> cache_;
};

} // namespace corvandeli
