/*
 * Turns the vocabulary file on disk into a checked phoneme-to-id map that the whole process
 * shares. The public load and get calls take the mutex and go through loadLocked, which fetches
 * the file if it is missing, reads it, refuses deep nesting, parses it and converts each id. The
 * result is built in a local map and moved into the member last, so an exception on the way leaves
 * the earlier state untouched. The lock is held throughout, so other callers wait for a running
 * download.
 */
#include "audio/tts/kokoro/KokoroVocabulary.hpp"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace {

namespace fs = std::filesystem;

// The id a vocabulary value names: a whole number (a float is truncated, as the format allows),
// nothing for a value that is no number. Ids outside the models' embedding are refused whole
// rather than skipped or wrapped: the model would read past its table, or speak other phonemes.
std::optional<int64_t> phonemeId(const std::string& phoneme, const nlohmann::json& value) {
    double id = 0;
    // Has to be tested first: is_number_integer is also true for unsigned values, and one above
    // the signed 64-bit maximum would then be read as a negative number.
    if (value.is_number_unsigned())
        id = static_cast<double>(value.get<uint64_t>());
    else if (value.is_number_integer())
        id = static_cast<double>(value.get<int64_t>());
    else if (value.is_number_float())
        id = std::trunc(value.get<double>());
    else
        return std::nullopt;
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // too. With 178 phonemes, 177.9 was cut to 177 and passes, while 178 and -1 throw.
    if (!(id >= 0 && id < static_cast<double>(TtsConstants::phonemeEmbeddingCount))) {
        throw TTSError::processingFailed("Kokoro vocabulary id " + value.dump() + " of '" + phoneme +
                                         "' lies outside the model's " +
                                         std::to_string(TtsConstants::phonemeEmbeddingCount) + " phonemes");
    }
    return static_cast<int64_t>(id);
}

} // namespace

KokoroVocabulary& KokoroVocabulary::shared() {
    static KokoroVocabulary instance;
    return instance;
}

KokoroVocabulary::Vocabulary KokoroVocabulary::getVocabulary() {
    const std::lock_guard lock(mutex_);
    if (!isLoaded_) loadLocked();
    // Returns a copy made under the lock, so a later reload cannot change the map a caller is
    // holding.
    return vocabulary_;
}

// Reads the file again even when a vocabulary is already loaded, unlike getVocabulary.
void KokoroVocabulary::loadVocabulary() {
    const std::lock_guard lock(mutex_);
    loadLocked();
}

bool KokoroVocabulary::isLoaded() const {
    const std::lock_guard lock(mutex_);
    return isLoaded_;
}

PhonemeSet KokoroVocabulary::tokens(const Vocabulary& vocabulary) {
    PhonemeSet set;
    for (const auto& [phoneme, id] : vocabulary) set.insert(phoneme);
    return set;
}

// The caller must hold mutex_. It is not recursive, so calling getVocabulary, loadVocabulary or
// isLoaded from here would deadlock; downloadVocabulary takes no lock and may be called.
void KokoroVocabulary::loadLocked() {
    const fs::path root = TtsConstants::cacheDirectory();
    const fs::path file =
        root / TtsConstants::modelsDirectoryName / TtsConstants::kokoroDirectoryName / "vocab_index.json";
    std::error_code error;
    // With an error code passed, exists returns false instead of throwing, so a path that cannot
    // be examined counts as missing and leads to a download.
    if (!fs::exists(file, error)) {
        logger_.info("Vocabulary file not found in cache, downloading...");
        downloadVocabulary(root);
    }
    std::string content;
    try {
        content = platform::system::readFile(file);
    } catch (const std::exception& failure) {
        logger_.error("Failed to read vocabulary at " + file.string() + ": " + failure.what());
        throw TTSError::processingFailed(std::string("Failed to read Kokoro vocabulary: ") + failure.what());
    }
    if (jsonNestsTooDeep(content)) {
        logger_.error("Vocabulary JSON nests too deep");
        throw TTSError::processingFailed("Kokoro vocabulary: " + jsonNestingReason());
    }
    // The last argument turns exceptions off: bad syntax, or an empty file, yields a discarded
    // value that the next test catches.
    const auto json = nlohmann::json::parse(content, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        logger_.error("Unexpected vocabulary JSON structure");
        throw TTSError::processingFailed("Unexpected Kokoro vocabulary format");
    }
    const auto vocab = json.find("vocab");
    if (vocab == json.end() || !vocab->is_object()) {
        logger_.error("Missing 'vocab' key in vocabulary JSON");
        throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary");
    }
    // Affects only the wording of the log line below. One fractional or non-numeric entry makes it
    // false.
    bool allIntegers = true;
    for (const auto& [phoneme, id] : vocab->items()) allIntegers = allIntegers && id.is_number_integer();
    Vocabulary loaded;
    // For {"h": 1, "a": 2.9, "b": "x"} this stores h as 1 and a as 2 and skips b. An id out of
    // range throws out of the loop and drops the whole local map.
    for (const auto& [phoneme, id] : vocab->items())
        if (const auto value = phonemeId(phoneme, id)) loaded.emplace(phoneme, static_cast<int32_t>(*value));
    vocabulary_ = std::move(loaded);
    isLoaded_ = true;
    logger_.info("Loaded " + std::to_string(vocabulary_.size()) + " vocabulary entries from " +
                 (allIntegers ? "integer map" : "generic map"));
}

// Rebuilds the folder path that loadLocked reads from, so the two expressions have to stay the
// same; otherwise the file would be fetched to one place and looked for in another.
void KokoroVocabulary::downloadVocabulary(const fs::path& cacheRoot) {
    const fs::path folder = cacheRoot / TtsConstants::modelsDirectoryName / TtsConstants::kokoroDirectoryName;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw platform::system::FileError("create folder", folder, error);
    const std::string remote =
        ModelRegistry::resolveModel(TtsConstants::kokoroRepository, "vocab_index.json");
    try {
        (void)AssetDownloader::ensure({.description = "vocab_index.json",
                                       .remoteURL = remote,
                                       .destinationURL = folder / "vocab_index.json"},
                                      logger_);
    } catch (const std::exception& failure) {
        logger_.error(std::string("Failed to download vocabulary: ") + failure.what());
        throw TTSError::downloadFailed(std::string("Failed to obtain Kokoro vocabulary: ") + failure.what());
    }
}

} // namespace corvandeli
