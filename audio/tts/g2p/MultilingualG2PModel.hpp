#pragma once

// Byte-level grapheme-to-phoneme network for nine languages. The encoder reads the UTF-8 bytes
// of "<lang>: " + word (each byte + 3); the decoder writes the bytes of the phoneme text the
// same way (0 pad, 1 end, 2 no byte). Files "MultilingualG2PEncoder.mlmodelc" and
// "MultilingualG2PDecoder.mlmodelc" in "Models/kokoro" under the synthesis cache root; CPU only.
//
//   MultilingualG2PModel::shared().phonemize("hola", MultilingualG2PLanguage::spanish)
//
// One instance per process (`shared()`); its operations run one at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/ml/MLModel.hpp"

namespace corvandeli {

enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

// Every language, in declaration order.
inline constexpr MultilingualG2PLanguage kAllMultilingualG2PLanguages[] = {
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};

// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
[[nodiscard]] std::string_view toRaw(MultilingualG2PLanguage language) noexcept;
// Exactly those nine texts, case-sensitive.
[[nodiscard]] std::optional<MultilingualG2PLanguage>
multilingualG2PLanguageFromRaw(std::string_view raw) noexcept;
// A Kokoro voice id's language from its first two characters ("af_heart": American English);
// nothing for a shorter id or an unknown prefix.
[[nodiscard]] std::optional<MultilingualG2PLanguage>
multilingualG2PLanguageFromVoiceId(std::string_view voiceId);
// "<" + raw value + ">: ".
[[nodiscard]] std::string promptPrefix(MultilingualG2PLanguage language);

class MultilingualG2PError : public std::runtime_error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed, wordTooLong };
    [[nodiscard]] static MultilingualG2PError modelLoadFailed(const std::string& message);
    [[nodiscard]] static MultilingualG2PError encoderPredictionFailed();
    [[nodiscard]] static MultilingualG2PError decoderPredictionFailed();
    // "Multilingual G2P cannot phonemize a word of <n> bytes: the encoder takes at most <m>" (the
    // language prompt's bytes not counted).
    [[nodiscard]] static MultilingualG2PError wordTooLong(int64_t bytes, int64_t most);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    MultilingualG2PError(Kind kind, const std::string& text);
    Kind kind_;
};

class MultilingualG2PModel {
public:
    static constexpr int32_t kPadTokenId = 0;
    static constexpr int32_t kEosTokenId = 1;
    static constexpr int32_t kByteOffset = 3;
    static constexpr int64_t kMaxDecodeSteps = 128;

    MultilingualG2PModel() = default;
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    [[nodiscard]] static MultilingualG2PModel& shared();

    // Loads the two models when either is missing. Throws MultilingualG2PError (modelLoadFailed
    // for a missing folder), file-system and model-loading errors unchanged.
    void ensureLoaded();

    // One word to its phoneme characters (white-space characters dropped). Nothing when loading
    // fails while the environment holds "CI", or the decoded bytes are empty or not UTF-8; an
    // empty list when they were only spaces. Throws wordTooLong for a word longer than the encoder
    // takes (before it runs), encoderPredictionFailed or decoderPredictionFailed.
    [[nodiscard]] std::optional<std::vector<std::string>> phonemize(std::string_view word,
                                                                    MultilingualG2PLanguage language);

private:
    void loadIfNeeded();

    AppLogger logger_{"com.corvandeli.tts", "MultilingualG2PModel"};
    std::mutex mutex_;
    std::shared_ptr<platform::ml::MLModel> encoder_;
    std::shared_ptr<platform::ml::MLModel> decoder_;
};

} // namespace corvandeli
