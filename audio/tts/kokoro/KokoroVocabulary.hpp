#pragma once

// The Kokoro phoneme vocabulary (phoneme text to model token id) from "vocab_index.json" in the
// Kokoro folder ({"vocab": {phoneme: id}}), downloaded when missing and loaded once per
// process. Operations run one at a time.
//
//   const auto vocabulary = KokoroVocabulary::shared().getVocabulary();

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/kokoro/PhonemeTokenMapping.hpp"

namespace corvandeli {

class KokoroVocabulary {
public:
    using Vocabulary = std::unordered_map<std::string, int32_t>;

    [[nodiscard]] static KokoroVocabulary& shared();

    // The vocabulary, loaded first when it is not. Throws what loadVocabulary throws.
    [[nodiscard]] Vocabulary getVocabulary();
    // Reads the file (downloading it when absent) and replaces the vocabulary. Ids are integers,
    // or numbers with a fraction (cut toward zero); entries that are no number are skipped.
    // Throws TTSError processingFailed (unreadable, nested too deep, not a JSON object, no "vocab"
    // object, an id outside the models' 0 ..< 178 embedding) or downloadFailed; a failed load
    // keeps the previous vocabulary.
    void loadVocabulary();
    // Fetches "vocab_index.json" into cacheRoot / "Models/kokoro". Throws TTSError downloadFailed.
    void downloadVocabulary(const std::filesystem::path& cacheRoot);
    [[nodiscard]] bool isLoaded() const;

    // The set of the vocabulary's phoneme texts.
    [[nodiscard]] static PhonemeSet tokens(const Vocabulary& vocabulary);

private:
    void loadLocked();

    AppLogger logger_{"com.corvandeli.tts", "KokoroVocabulary"};
    mutable std::mutex mutex_;
    Vocabulary vocabulary_;
    bool isLoaded_ = false;
};

} // namespace corvandeli
