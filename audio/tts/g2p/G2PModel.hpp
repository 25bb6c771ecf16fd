#pragma once

// English grapheme-to-phoneme network: a character encoder and a decoder run greedily, for
// words that no lexicon knows. Files in "Models/kokoro" under the synthesis cache root:
// "g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc" (not fetched here). Models run
// on the CPU only.
//
//   auto phonemes = G2PModel::shared().phonemize("kokoro");   // {"k", "ə", ...} or nothing
//
// One instance per process (`shared()`); its operations run one at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/text/Normalization.hpp"

namespace corvandeli {

class G2PModel {
public:
    class G2PModelError : public std::runtime_error {
    public:
        enum class Kind {
            vocabLoadFailed,
            modelLoadFailed,
            encoderPredictionFailed,
            decoderPredictionFailed,
            wordTooLong, // message: the word's length and the most the encoder takes
        };
        [[nodiscard]] static G2PModelError vocabLoadFailed(const std::string& message);
        [[nodiscard]] static G2PModelError modelLoadFailed(const std::string& message);
        [[nodiscard]] static G2PModelError encoderPredictionFailed();
        [[nodiscard]] static G2PModelError decoderPredictionFailed();
        // "G2P cannot phonemize a word of <n> characters: the encoder takes at most <m>".
        [[nodiscard]] static G2PModelError wordTooLong(int64_t characters, int64_t most);
        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] const std::string& message() const noexcept { return message_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        G2PModelError(Kind kind, std::string message, const std::string& text);
        Kind kind_;
        std::string message_;
    };

    using GraphemeMap = std::unordered_map<std::string, int64_t, platform::text::CanonicalHash,
                                           platform::text::CanonicalEqual>;

    // Most decoder steps per word.
    static constexpr int64_t kMaxDecodeSteps = 64;

    G2PModel();
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    [[nodiscard]] static G2PModel& shared();

    // Loads whatever is missing; a failed load is retried in full on the next call. Throws
    // G2PModelError (missing or malformed vocabulary, missing model folder), the file system's,
    // JSON and model-loading errors unchanged.
    void loadIfNeeded();

    // One word, without spaces or punctuation, to its phonemes in decoding order. Nothing when
    // loading fails while the environment holds "CI", or decoding yields no phoneme. Throws what
    // loading throws otherwise, wordTooLong for a word longer than the encoder takes (before it
    // runs), encoderPredictionFailed or decoderPredictionFailed.
    [[nodiscard]] std::optional<std::vector<std::string>> phonemize(std::string_view word);

    // The loaded state, for callers that inspect it.
    [[nodiscard]] std::optional<GraphemeMap> graphemeToId() const;
    [[nodiscard]] std::optional<std::unordered_map<int64_t, std::string>> idToPhoneme() const;
    [[nodiscard]] int64_t bosTokenId() const;
    [[nodiscard]] int64_t eosTokenId() const;
    [[nodiscard]] int64_t unkTokenId() const;

private:
    void loadLocked();
    std::vector<int64_t> decode(const platform::ml::MLMultiArray& encoderStates) const;

    AppLogger logger_{"com.corvandeli.tts", "G2PModel"};
    mutable std::mutex mutex_;
    std::optional<GraphemeMap> graphemeToId_;
    std::optional<std::unordered_map<int64_t, std::string>> idToPhoneme_;
    int64_t bosTokenId_ = 1;
    int64_t eosTokenId_ = 2;
    int64_t unkTokenId_ = 3;
    std::shared_ptr<platform::ml::MLModel> encoder_;
    std::shared_ptr<platform::ml::MLModel> decoder_;
};

} // namespace corvandeli
