/*
 * Settles where a CTC model set lives on disk, fetches what is not there and turns it into a
 * `CtcModels` value. A download picks a target folder, has the shared loader fill it and returns
 * that folder, which a load then takes to get the two networks and read the vocabulary. Loading
 * directly skips the loader and so neither fetches nor deletes. The variant picks the repository
 * and the log texts, and nothing compares it with the files found. Apart from the logger and the
 * variant list, no state outlives a call.
 */
#include "audio/asr/ctc/CtcModels.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "audio/asr/common/AsrModelsError.hpp"
#include "audio/asr/common/ModelLoadRecovery.hpp"
#include "audio/asr/common/ModelSetFolder.hpp"
#include "audio/asr/common/VocabularyJson.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/common/SystemInfo.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

namespace {

// Each name is both a folder name on disk and the key under which the loader's result is looked up
// in `load`.
constexpr const char* kMel = "MelSpectrogram.mlmodelc";
constexpr const char* kEncoder = "AudioEncoder.mlmodelc";
constexpr const char* kVocabulary = "vocab.json";

// Built on first use, so it does not depend on the initialization order of other files' statics.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// Fixes the logger and the repository for this model set. Each call has its own allowance of one
// purge, so calling it per model or for both at once makes a difference.
DownloadUtils::LoadedModels loadWithOnePurge(CtcModelVariant variant, const std::vector<std::string>& names,
                                             const fs::path& root, platform::ml::MLComputeUnits units) {
    return loadModelsWithOnePurge(logger(), repo(variant), names, root, units);
}

// The existence test comes first so that a missing folder is reported as `modelNotFound` under the
// short name, while a folder that exists but can't be loaded keeps the runtime's own error.
CtcModels::Model loadOneDirect(const fs::path& folder, const char* file, const char* shortName,
                               const platform::ml::MLModelConfiguration& configuration) {
    const fs::path path = folder / file;
    if (!modelItemExists(path)) throw AsrModelsError::modelNotFound(shortName, path);
    try {
        auto model = platform::ml::MLModel::load(path, configuration);
        logger().info(std::string("Loaded ") + shortName + " directly from: " + path.string());
        return model;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
        logger().info(std::string(file) + " is already compiled for this runtime; nothing to compile");
        // A bare rethrow keeps the exception's concrete type, so callers can still catch an
        // `MLModelError` and ask for its kind.
        throw;
    }
}

} // namespace

// Two-way choice: a third enumerator would get the `ctc06b` answer here, in `displayName` and in
// `repo` without a compile error, so all three change together.
std::string_view rawValue(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

// The inverse of `rawValue`; both functions must spell the names alike. The comparison is
// case-sensitive, so "CTC110M" gives no variant.
std::optional<CtcModelVariant> ctcModelVariant(std::string_view raw) noexcept {
    if (raw == "ctc110m") return CtcModelVariant::ctc110m;
    if (raw == "ctc06b") return CtcModelVariant::ctc06b;
    return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

const std::vector<CtcModelVariant>& allCtcModelVariants() {
    static const std::vector<CtcModelVariant> all{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
    return all;
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

platform::ml::MLModelConfiguration CtcModels::defaultConfiguration() {
    platform::ml::MLModelConfiguration configuration;
    configuration.computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// The tokenizer description is not part of this test, which `download` uses to decide whether it
// can return early.
bool CtcModels::modelsExist(const fs::path& folder) {
    return modelItemExists(folder / kMel) && modelItemExists(folder / kEncoder) &&
           modelItemExists(folder / kVocabulary);
}

fs::path CtcModels::download(const std::optional<fs::path>& folder, CtcModelVariant variant, bool force) {
    const fs::path target = folder ? *folder : defaultCacheDirectory(variant);
    const std::string name(displayName(variant));
    logger().info("Preparing CTC models (" + name + ") at: " + target.string());
    // The loader fills a sub-folder of this root named after the repository, so `target` has to
    // carry that name for the returned folder to be the one filled.
    const fs::path root = modelsRoot(target);
    if (force) {
        // Removed before the loader runs, because models already in place would satisfy it and
        // nothing new would be fetched. A folder that isn't there is skipped, which makes a forced
        // call an ordinary download.
        if (modelItemExists(target)) (void)platform::system::removeItem(target);
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    SystemInfo::logOnce(logger());
    // The loaded models are dropped: the calls are made to bring the files in and to prove that
    // each model loads. One model per call gives each its own retry.
    for (const char* file : {kMel, kEncoder})
        (void)loadWithOnePurge(variant, {file}, root, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
    // The loader fetches whole repositories but checks only model folders: fetch once more when
    // the vocabulary or the tokenizer description did not arrive.
    const fs::path repositoryFolder = root / folderName(repo(variant));
    // For example, with both model folders cached and vocab.json deleted, `modelsExist` is false,
    // the loop above finds its models without fetching, and this test triggers the fetch.
    if (!modelItemExists(repositoryFolder / kVocabulary) ||
        !modelItemExists(repositoryFolder / "tokenizer.json")) {
        logger().warning("vocab.json or tokenizer.json missing after download; fetching " +
                         folderName(repo(variant)) + " again");
        DownloadUtils::downloadRepo(repo(variant), root);
    }
    logger().info("Successfully downloaded CTC models (" + name + ")");
    return target;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
    const std::string name(displayName(variant));
    logger().info("Loading CTC models (" + name + ") from: " + folder.string());
    const fs::path root = modelsRoot(folder);
    const auto configuration = defaultConfiguration();
    SystemInfo::logOnce(logger());
    // Only the compute units reach the loader; the full configuration is kept in the result.
    const auto models = loadWithOnePurge(variant, {kMel, kEncoder}, root, configuration.computeUnits);
    const auto mel = models.find(kMel);
    const auto encoder = models.find(kEncoder);
    // A name absent from the map and a null model are both treated as a failed load, so a returned
    // set holds two usable pointers.
    if (mel == models.end() || encoder == models.end() || !mel->second || !encoder->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    // The vocabulary is read after the loader has finished, since a purge may have deleted and
    // refetched the folder in between.
    CtcModels result{mel->second, encoder->second, configuration, loadVocabulary(folder), variant};
    logger().info("Successfully loaded CTC models (" + name + ") and vocabulary");
    return result;
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    const auto configuration = defaultConfiguration();
    // The mel model goes first, so a folder lacking both models is reported as lacking this one.
    auto mel = loadOneDirect(folder, kMel, "MelSpectrogram", configuration);
    auto encoder = loadOneDirect(folder, kEncoder, "AudioEncoder", configuration);
    logger().info("CTC models loaded with computeUnits: " + computeUnitsName(configuration.computeUnits));
    auto vocabulary = loadVocabulary(folder);
    // The size is logged before the map is moved into the result.
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                  " vocab tokens)");
    return {std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant) {
    // Without force, a complete folder is reused as it stands and only the load does any work.
    return load(download(folder, variant, false), variant);
}

std::map<int64_t, std::string> CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path path = folder / kVocabulary;
    if (!modelItemExists(path)) throw AsrModelsError::modelNotFound(kVocabulary, path);
    const std::string text = platform::system::readFile(path);
    // Checked on the raw text before parsing, so that extreme nesting ends as a `loadingFailed`
    // error and never reaches the parser.
    if (jsonNestsTooDeep(text))
        throw AsrModelsError::loadingFailed(std::string(kVocabulary) + ": " + jsonNestingReason());
    // Malformed text throws the JSON library's `parse_error` unchanged. Well-formed text of the
    // wrong shape does not throw: `["a", "b"]` and `{"1": 2}` both end as an empty map.
    const auto json = nlohmann::json::parse(text);
    // Only an object of texts is a vocabulary here; anything else reads as an empty one.
    auto vocabulary = json.is_object() ? vocabularyFromJson(json).value_or(std::map<int64_t, std::string>{})
                                       : std::map<int64_t, std::string>{};
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                  path.string());
    return vocabulary;
}

} // namespace corvandeli
