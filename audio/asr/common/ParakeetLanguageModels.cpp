/*
 * Checks for, downloads and loads the model sets of the Parakeet language families. A family
 * description supplies the file names, repository, blank id and logger category, so one code path
 * serves them all. Loading picks an encoder, fetches the models through the loader that purges a
 * damaged cache once, and then reads the vocabulary from the folder. Downloading takes the same
 * loader path but drops the models and returns the folder.
 */
#include "audio/asr/common/ParakeetLanguageModels.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "audio/asr/common/ModelLoadRecovery.hpp"
#include "audio/asr/common/ModelSetFolder.hpp"
#include "audio/asr/common/VocabularyJson.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

fs::path parakeetLanguageModelsDirectory(Repo repo) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo);
}

// The int8 flag matters only for a family that offers a choice. Without the flag such a family
// gets its alternate encoder, or the standard one if it names no alternate.
std::string ParakeetLanguageModelSet::chosenEncoder(const ParakeetFamily& family, bool int8Encoder) {
    if (!family.offersEncoderChoice || int8Encoder) return family.encoderFileName;
    return family.alternateEncoderFileName.value_or(family.encoderFileName);
}

// For a family with two encoders either file is enough. The preprocessor, decoder and vocabulary
// are always needed, the joint model only where the family names one.
bool ParakeetLanguageModelSet::modelsExist(const ParakeetFamily& family, const fs::path& folder) {
    if (family.offersEncoderChoice && family.alternateEncoderFileName) {
        if (!modelItemExists(folder / family.encoderFileName) &&
            !modelItemExists(folder / *family.alternateEncoderFileName))
            return false;
    } else if (!modelItemExists(folder / family.encoderFileName)) {
        return false;
    }
    if (!modelItemExists(folder / family.preprocessorFileName) ||
        !modelItemExists(folder / family.decoderFileName))
        return false;
    if (family.jointFileName && !modelItemExists(folder / *family.jointFileName)) return false;
    return modelItemExists(folder / family.vocabularyFileName);
}

std::map<int64_t, std::string> ParakeetLanguageModelSet::loadVocabulary(const ParakeetFamily& family,
                                                                        const fs::path& folder) {
    const fs::path path = folder / family.vocabularyFileName;
    if (!modelItemExists(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    const std::string text = platform::system::readFile(path);
    const auto failed = [] {
        return AsrModelsError::loadingFailed(
            "Failed to parse vocab.json - expected array or dictionary format");
    };
    // Checked on the raw text before parsing, so a file nested too deeply is reported with that
    // reason rather than the general format message.
    if (jsonNestsTooDeep(text))
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - " + jsonNestingReason());
    // With exceptions turned off, malformed text yields a discarded value, which ends in the same
    // error as valid JSON of the wrong shape.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    auto vocabulary = json.is_discarded() ? std::nullopt : vocabularyFromJson(json);
    if (!vocabulary) throw failed();
    AppLogger(family.loggerCategory)
        .info("Loaded " + family.displayName + " vocabulary with " + std::to_string(vocabulary->size()) +
              " tokens from " + path.string());
    // The map is moved out of the optional; returning the dereferenced value without the move
    // would copy the whole vocabulary.
    return std::move(*vocabulary);
}

ParakeetLanguageModelSet
ParakeetLanguageModelSet::load(const ParakeetFamily& family, const fs::path& folder,
                               const std::optional<platform::ml::MLModelConfiguration>& configuration,
                               bool int8Encoder, const DownloadUtils::ProgressHandler& progress,
                               std::stop_token stop) {
    const AppLogger logger(family.loggerCategory);
    logger.info("Loading " + family.displayName + " models from: " + folder.string());
    platform::ml::MLModelConfiguration config;
    // A caller's configuration replaces the defaults entirely; the two are not merged.
    if (configuration) {
        config = *configuration;
    } else {
        config.allowLowPrecisionAccumulationOnGPU = true;
        config.computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    }
    const std::string encoder = chosenEncoder(family, int8Encoder);
    std::vector<std::string> files{family.preprocessorFileName, encoder, family.decoderFileName};
    if (family.jointFileName) files.push_back(*family.jointFileName);
    // The loader expects the parent folder and adds the repository's name itself, so /m/set is
    // passed as /m.
    const auto models = loadModelsWithOnePurge(logger, family.repo, files, modelsRoot(folder),
                                               config.computeUnits, progress, std::move(stop));
    ParakeetLanguageModelSet set;
    set.preprocessor = loadedModel(models, family.preprocessorFileName);
    set.encoder = loadedModel(models, encoder);
    set.decoder = loadedModel(models, family.decoderFileName);
    // A name absent from the result comes back as null. Throwing here means a returned set has
    // these three models.
    if (!set.preprocessor || !set.encoder || !set.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + family.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    // The joint model stays null for a family without one, so users of the set must test it; where
    // the family names one, its absence is an error.
    if (family.jointFileName) {
        set.joint = loadedModel(models, *family.jointFileName);
        if (!set.joint)
            throw AsrModelsError::loadingFailed("Failed to load " + family.displayName + " joint model");
    }
    const std::string word = family.offersEncoderChoice ? (int8Encoder ? "int8" : "fp32") : "default";
    logger.info("Loaded preprocessor, encoder (" + word + "), decoder" + (set.joint ? ", and joint" : ""));
    // Read after the models, because on a first run the load may be what puts the files in place.
    set.vocabulary = loadVocabulary(family, folder);
    set.configuration = config;
    set.blankId = family.blankId;
    logger.info("Successfully loaded " + family.displayName + " models with " +
                std::to_string(set.vocabulary.size()) + " tokens");
    return set;
}

// There is no separate download step: the models are loaded once and the result is discarded,
// leaving the files on disk. An unsupported or damaged model can therefore make a download fail.
fs::path ParakeetLanguageModelSet::download(const ParakeetFamily& family,
                                            const std::optional<fs::path>& folder, bool force,
                                            bool int8Encoder, bool bothEncoders,
                                            const DownloadUtils::ProgressHandler& progress,
                                            std::stop_token stop) {
    const AppLogger logger(family.loggerCategory);
    const fs::path target = folder ? *folder : parakeetLanguageModelsDirectory(family.repo);
    logger.info("Preparing " + family.displayName + " models at: " + target.string());
    const fs::path root = modelsRoot(target);
    // Forcing skips the presence check and clears the old copy first. For a target /m/mine and a
    // repository folder named r, /m/r is what gets removed.
    if (force) {
        // Only the folder the models live in; a caller's folder of another name stays.
        const fs::path used = root / folderName(family.repo);
        if (modelItemExists(used)) (void)platform::system::removeItem(used);
    } else if (modelsExist(family, target)) {
        logger.info(family.displayName + " models already present at: " + target.string());
        return target;
    }
    const std::string encoder = chosenEncoder(family, int8Encoder);
    std::vector<std::string> files{family.preprocessorFileName, family.decoderFileName, encoder};
    // Adds whichever encoder was not chosen, so the list holds both without naming one twice:
    // after the standard encoder comes the alternate, and the other way round.
    if (family.offersEncoderChoice && bothEncoders && family.alternateEncoderFileName)
        files.push_back(encoder == family.encoderFileName ? *family.alternateEncoderFileName
                                                          : family.encoderFileName);
    if (family.jointFileName) files.push_back(*family.jointFileName);
    (void)loadModelsWithOnePurge(logger, family.repo, files, root,
                                 platform::ml::MLComputeUnits::cpuAndNeuralEngine, progress, std::move(stop));
    logger.info("Successfully downloaded " + family.displayName + " models");
    return target;
}

} // namespace corvandeli
