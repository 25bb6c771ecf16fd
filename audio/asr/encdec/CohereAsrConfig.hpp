#pragma once

// Fixed values of the Cohere encoder-decoder recognizer: audio and window sizes, the decoder's
// cache dimensions, the mel front end's parameters, the special token ids, the languages it can
// be told to transcribe, the decoder prompt, and the recognizer's error.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/ASRConstants.hpp"

namespace corvandeli {

namespace CohereAsrConfig {

inline constexpr int64_t sampleRate = ASRConstants::sampleRate;
inline constexpr float maxAudioSeconds = 35.0f;
inline constexpr int64_t maxAudioSamples = 560'000;
inline constexpr float overlapSeconds = 5.0f;
inline constexpr float strideSeconds = maxAudioSeconds - overlapSeconds;
// Dimensions of the model, declared with it; nothing reads them.
inline constexpr int64_t vocabularySize = 16'384;
inline constexpr int64_t encoderHiddenSize = 1'280;
inline constexpr int64_t decoderHiddenSize = 1'024;
inline constexpr int64_t encoderLayers = 48;
inline constexpr int64_t numDecoderLayers = 8;
inline constexpr int64_t numHeads = 8;
inline constexpr int64_t headDim = 128;
inline constexpr int64_t maxSequenceLength = 108;
inline constexpr int64_t numMelBins = 128;

// Mel frames of one 35-second window, and the encoder positions they become.
inline constexpr int64_t windowFrames = 3'500;
inline constexpr int64_t encoderPositionsPerWindow = 438;

namespace MelSpec {
inline constexpr int64_t nFFT = 512;
inline constexpr int64_t hopLength = 160;
inline constexpr int64_t nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8'000.0f;
inline constexpr float preemph = 0.97f;
} // namespace MelSpec

namespace SpecialTokens {
inline constexpr int32_t unknown = 0;
inline constexpr int32_t noSpeech = 1;
inline constexpr int32_t padding = 2;
inline constexpr int32_t endOfSequence = 3;
inline constexpr int32_t startOfTranscript = 4;
inline constexpr int32_t emotionUndefined = 7;
inline constexpr int32_t punctuation = 16;
inline constexpr int32_t noInverseNormalisation = 5;
inline constexpr int32_t noTimestamp = 9;
inline constexpr int32_t noDiarize = 11;
inline constexpr int32_t noWordTimestamps = 13;
inline constexpr int32_t startOfContext = 13'764;
// Every id up to this one is left out of text.
inline constexpr int32_t lastSkippedId = 4;
} // namespace SpecialTokens

enum class Language {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean,
};

// Every language, in declaration order.
[[nodiscard]] std::span<const Language> allLanguages() noexcept;
// The two-letter code.
[[nodiscard]] std::string_view toRaw(Language language) noexcept;
// Exact, case-sensitive match of a code; nothing otherwise.
[[nodiscard]] std::optional<Language> languageFromRaw(std::string_view raw) noexcept;
[[nodiscard]] std::string_view displayName(Language language) noexcept;
// The vocabulary id of the language's token.
[[nodiscard]] int32_t tokenId(Language language) noexcept;

// The decoder prompt: 10 ids.
inline constexpr int64_t promptLength = 10;
[[nodiscard]] std::vector<int32_t> promptTokens(Language language);

} // namespace CohereAsrConfig

class CohereAsrError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };
    CohereAsrError(Kind kind, std::string detail);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string detail_;
};

} // namespace corvandeli
