#pragma once

// Fixed values of the Qwen3 recognizer's models, the languages it can be told to expect, and the
// language instruction that its prompt carries.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/ASRConstants.hpp"

namespace corvandeli {

namespace Qwen3AsrConfig {

inline constexpr int64_t sampleRate = ASRConstants::sampleRate;
inline constexpr int64_t numMelBins = 128;
inline constexpr int64_t melFramesPerChunk = 100;
inline constexpr int64_t encoderDownsampleFactor = 8;
inline constexpr int64_t tokensPerChunk = 13;
inline constexpr int64_t encoderOutputSize = 1'024;
inline constexpr int64_t hiddenSize = 1'024;
inline constexpr int64_t headDim = 128;
inline constexpr int64_t vocabSize = 151'936;
inline constexpr double ropeTheta = 1'000'000.0;
inline constexpr int32_t audioStartTokenId = 151'669;
inline constexpr int32_t audioEndTokenId = 151'670;
inline constexpr int32_t audioPadTokenId = 151'676;
inline constexpr int32_t transcriptMarkerTokenId = 151'704;
[[nodiscard]] const std::set<int32_t>& eosTokenIds();
inline constexpr int32_t turnStartTokenId = 151'644;
inline constexpr int32_t turnEndTokenId = 151'645;
inline constexpr int32_t systemTokenId = 8'948;
inline constexpr int32_t userTokenId = 872;
inline constexpr int32_t assistantTokenId = 77'091;
inline constexpr int32_t newlineTokenId = 198;
inline constexpr int64_t cacheCapacity = 512;
// Further dimensions of the models, declared with them; nothing reads them.
inline constexpr int64_t encoderHiddenSize = 896;
inline constexpr int64_t encoderLayers = 18;
inline constexpr int64_t encoderHeads = 14;
inline constexpr int64_t decoderIntermediateSize = 3'072;
inline constexpr int64_t decoderLayers = 28;
inline constexpr int64_t decoderHeads = 16;
inline constexpr int64_t decoderKeyValueHeads = 8;
[[nodiscard]] const std::vector<int64_t>& mropeSection();
inline constexpr int64_t maxSourcePositions = 4'096;
inline constexpr double maxAudioSeconds = 30.0;

enum class Language {
    chinese,
    english,
    cantonese,
    arabic,
    german,
    french,
    spanish,
    portuguese,
    indonesian,
    italian,
    korean,
    russian,
    thai,
    vietnamese,
    japanese,
    turkish,
    hindi,
    malay,
    dutch,
    swedish,
    danish,
    finnish,
    polish,
    czech,
    filipino,
    persian,
    greek,
    hungarian,
    macedonian,
    romanian,
};

[[nodiscard]] std::span<const Language> allLanguages() noexcept;
[[nodiscard]] std::string_view toRaw(Language language) noexcept;
// Exact match, letter case included.
[[nodiscard]] std::optional<Language> languageFromRaw(std::string_view raw) noexcept;
[[nodiscard]] std::string_view englishName(Language language) noexcept;
// A code or an English name in any letter case: the lower-cased text matched against the codes,
// then against the lower-cased English names in case order.
[[nodiscard]] std::optional<Language> languageFromString(std::string_view text);

// The language instruction of every language, built once.
[[nodiscard]] const std::map<Language, std::vector<int32_t>>& languagePromptTokens();

} // namespace Qwen3AsrConfig

} // namespace corvandeli
