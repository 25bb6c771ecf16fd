/*
 * Finds, downloads, checks and loads the model files of one speech model version. The version
 * decides nearly everything: which repository folder is used, which file names apply, whether a
 * separate encoder exists and which constants the decoder needs. Loading resolves a folder,
 * fetches the front end, then the decoder and joint models, and reads the vocabulary from disk
 * last; a failure in any of these throws, so a caller gets a complete set or none. The CTC head is
 * the exception, as it may be absent. CTC-only versions are refused for download and loading,
 * though their files can still be checked for presence and validity.
 */
#include "audio/asr/tdt/AsrModels.hpp"

#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/asr/common/ModelSetFolder.hpp"
#include "audio/asr/common/VocabularyJson.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;

namespace {

// Built on first use, which keeps it clear of static initialisation order between source files.
const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// The single place that maps a caller's directory to the folder holding a set. Downloading,
// checking and vocabulary reading all go through it, so they agree on where the files are.
fs::path repositoryFolder(const fs::path& directory, AsrModelVersion version) {
    return modelsRoot(directory) / folderName(repo(version));
}

// Only v3 comes with a choice of encoder precision; for the other versions the int4 flag is
// ignored and no variant is named.
std::optional<std::string> variant(AsrModelVersion version, bool useInt4Encoder) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(useInt4Encoder ? "int4" : "int8");
}

// One model file through the foundation's loader (which purges a damaged cache once).
DownloadUtils::LoadedModels fetch(Repo repository, const std::string& file, const fs::path& root,
                                  MLComputeUnits units, const std::optional<std::string>& variantText,
                                  const AsrModels::ProgressHandler& progress, const std::stop_token& stop) {
    return DownloadUtils::loadModels(repository, {file}, root, units, variantText, progress, stop);
}

// The model files that must be on disk for a version to count as present. The vocabulary is not
// among them; modelsExist() checks it separately.
std::vector<std::string> requiredFiles(AsrModelVersion version, bool useInt4Encoder) {
    // ctcZhCn has no file names of its own here, so it borrows those of v2. Only the names are
    // borrowed: the folder still comes from the real version.
    const AsrModelVersion names = version == AsrModelVersion::ctcZhCn ? AsrModelVersion::v2 : version;
    std::vector<std::string> files{std::string(ModelNames::ASR::preprocessorFile)};
    // A fused set yields no encoder name, so its list has three entries instead of four.
    if (const auto encoder = AsrModels::encoderFile(names, useInt4Encoder)) files.push_back(*encoder);
    files.push_back(AsrModels::decoderFile(names));
    files.push_back(AsrModels::jointFile(names));
    return files;
}

// What load() uses when given no configuration (unlike defaultConfiguration(), whatever "CI" says).
MLModelConfiguration loadingConfiguration() {
    MLModelConfiguration c;
    c.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    c.allowLowPrecisionAccumulationOnGPU = true;
    return c;
}

// Loads files of one model set from one models folder, with one progress handler and stop token.
struct SetLoader {
    AsrModelVersion version;
    fs::path root;
    std::optional<std::string> variantText;
    // This and the stop token are held by reference, so a loader must not outlive the arguments of
    // the load() call that made it.
    const AsrModels::ProgressHandler& progress;
    const std::stop_token& stop;

    // Yields a null model when the fetch brings back nothing under that name. Turning that into an
    // error is left to the callers, which know what the file was for.
    [[nodiscard]] AsrModels::Model load(const std::string& file, MLComputeUnits units) const {
        return loadedModel(fetch(repo(version), file, root, units, variantText, progress, stop), file);
    }
};

// The preprocessor, and the encoder of a split front end (its preprocessor then on the CPU);
// both are loaded before either is found missing.
void loadFrontEnd(AsrModels& models, const SetLoader& loader, const std::optional<std::string>& encoderName,
                  MLComputeUnits units) {
    std::vector<std::pair<std::string, MLComputeUnits>> frontEnd;
    // In a fused set the preprocessor also does the encoder's work and so gets the requested
    // compute units; in a split set those go to the encoder.
    if (hasFusedEncoder(loader.version)) {
        frontEnd.emplace_back(std::string(ModelNames::ASR::preprocessorFile), units);
    } else {
        frontEnd.emplace_back(std::string(ModelNames::ASR::preprocessorFile), MLComputeUnits::cpuOnly);
        // Dereferencing is valid because encoderFile() returns no name only for fused versions,
        // which took the other branch. A change to either rule has to keep the two in step.
        frontEnd.emplace_back(*encoderName, units);
    }
    std::map<std::string, AsrModels::Model, std::less<>> kept;
    for (const auto& [file, fileUnits] : frontEnd) {
        if (auto model = loader.load(file, fileUnits)) {
            kept[file] = std::move(model);
            logger().info("Loaded " + file + " with compute units: " + computeUnitsName(fileUnits));
        }
    }
    // Indexing the map inserts a null model for a file that did not load, so the checks below
    // catch a missing model without a separate lookup.
    models.preprocessor = kept[std::string(ModelNames::ASR::preprocessorFile)];
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    // An empty name means a fused set; models.encoder then stays null, which is how later code can
    // tell the two kinds apart.
    if (encoderName) {
        models.encoder = kept[*encoderName];
        if (!models.encoder)
            throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
}

// Both models are required. The decoder is checked before the joint model is fetched, so a missing
// decoder ends the load without another download.
void loadDecoderAndJoint(AsrModels& models, const SetLoader& loader, MLComputeUnits units) {
    models.decoder = loader.load(AsrModels::decoderFile(loader.version), units);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    const std::string joint = AsrModels::jointFile(loader.version);
    models.joint = loader.load(joint, units);
    if (!models.joint)
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + joint +
            (loader.version == AsrModelVersion::v3
                 ? " (required for v3; delete the models directory to force a fresh download)"
                 : ""));
    logger().info("Loaded " + joint);
}

// The optional CTC head of the 110m set: from the local CTC folder when it loads, else from the
// hub; none when neither gives one (cancellation still ends the load).
AsrModels::Model loadCtcHead(const SetLoader& loader, MLComputeUnits units) {
    AsrModels::Model head;
    // The local copy is looked for in the 110m set's own folder, whereas the hub fallback below
    // fetches from a different repository, Repo::parakeetCtc110m.
    const fs::path local = loader.root / folderName(Repo::parakeetTdtCtc110m) / ModelNames::ASR::ctcHeadFile;
    if (modelItemExists(local)) {
        try {
            MLModelConfiguration headConfiguration;
            headConfiguration.computeUnits = units;
            head = platform::ml::MLModel::load(local, headConfiguration);
        } catch (const std::exception&) {
            // A broken local copy is not fatal: the head is reset to null, a warning is logged and
            // the hub gets its turn.
            head = nullptr;
        }
        if (head)
            logger().info("[Beta] Loaded CTC head model from local directory");
        else
            logger().warning("CTC head model found but failed to load: " + local.string());
    }
    // A working local head returns here, so the hub is asked only when there is none.
    if (head) return head;
    try {
        head = loadedModel(fetch(Repo::parakeetCtc110m, std::string(ModelNames::ASR::ctcHeadFile),
                                 loader.root, units, std::nullopt, loader.progress, loader.stop),
                           std::string(ModelNames::ASR::ctcHeadFile));
        if (head) logger().info("[Beta] Loaded CTC head model from HF repo");
    } catch (const platform::system::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger().warning(std::string("CTC head model not available: ") + error.what());
    }
    // May be null, which callers must treat as a set without a CTC head.
    return head;
}

} // namespace

std::string_view caseName(AsrModelVersion version) noexcept {
    switch (version) {
    case AsrModelVersion::v2:
        return "v2";
    case AsrModelVersion::v3:
        return "v3";
    case AsrModelVersion::tdtCtc110m:
        return "tdtCtc110m";
    case AsrModelVersion::ctcZhCn:
        return "ctcZhCn";
    case AsrModelVersion::tdtJa:
        return "tdtJa";
    }
    // Reached only by a value outside the enumeration, since the switch covers every named case
    // and has no default.
    return "";
}

// Ties each version to its repository, and through folderName() to its folder on disk, so changing
// an entry also changes where existing downloads are looked for.
Repo repo(AsrModelVersion version) noexcept {
    switch (version) {
    case AsrModelVersion::v2:
        return Repo::parakeetV2;
    case AsrModelVersion::v3:
        return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m:
        return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::ctcZhCn:
        return Repo::parakeetCtcZhCn;
    case AsrModelVersion::tdtJa:
        return Repo::parakeetJa;
    }
    // The function is noexcept and must return something, so a value outside the enumeration falls
    // back to v3.
    return Repo::parakeetV3;
}

// The default covers v2 and tdtCtc110m. A version added to the enumeration silently gets 1024 here
// unless it is given its own case.
int64_t blankId(AsrModelVersion version) noexcept {
    switch (version) {
    case AsrModelVersion::v3:
        return 8192;
    case AsrModelVersion::ctcZhCn:
        return 7000;
    case AsrModelVersion::tdtJa:
        return 3072;
    default:
        return 1024;
    }
}

int64_t encoderHiddenSize(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

// A decoder state has to be built with this many layers: one for tdtCtc110m, two for the others.
int64_t decoderLayers(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

// The one switch between the two front-end layouts. It decides whether an encoder file is named,
// required and loaded, and which compute units the preprocessor gets, so the callers need no
// version test of their own for that.
bool hasFusedEncoder(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::tdtCtc110m;
}

// Such a version has no decoder and joint pair to run through this loader, so download() and
// load() test it first and refuse.
bool isCtcOnly(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::ctcZhCn;
}

// A fixed set of names that does not vary with the version, unlike requiredFiles(), which is what
// the presence check uses. The reference stays valid for the life of the program.
const ModelNames::NameSet& AsrModels::requiredModels() {
    static const ModelNames::NameSet names{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                           "JointDecision.mlmodelc"};
    return names;
}

// The result is empty exactly when the encoder is fused. The int4 flag matters for v3 alone;
// asking for int4 with v2 still names the ordinary encoder.
std::optional<std::string> AsrModels::encoderFile(AsrModelVersion version, bool useInt4Encoder) {
    if (hasFusedEncoder(version)) return std::nullopt;
    if (version == AsrModelVersion::v3 && useInt4Encoder)
        return std::string(ModelNames::ASR::encoderInt4File);
    return std::string(ModelNames::ASR::encoderFile);
}

std::string AsrModels::decoderFile(AsrModelVersion version) {
    return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile
                                                         : ModelNames::ASR::decoderFile);
}

// tdtJa and v3 each have their own joint file; the remaining versions share one name.
std::string AsrModels::jointFile(AsrModelVersion version) {
    if (version == AsrModelVersion::tdtJa) return std::string(ModelNames::TDTJa::jointFile);
    if (version == AsrModelVersion::v3) return std::string(ModelNames::ASR::jointV3File);
    return std::string(ModelNames::ASR::jointFile);
}

std::string AsrModels::vocabularyFile(AsrModelVersion version) {
    return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile
                                                         : ModelNames::ASR::vocabularyFile);
}

// Returns the directory as the caller gave it, or the default one, not the set's folder inside it.
// load() resolves that folder again from the same path.
fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             bool useInt4Encoder, const ProgressHandler& progress, std::stop_token stop) {
    if (isCtcOnly(version))
        throw AsrModelsError::downloadFailed(
            "CTC-only model " + std::string(caseName(version)) +
            " must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
    const fs::path target = directory ? *directory : defaultCacheDirectory(version);
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path root = modelsRoot(target);
    // Forcing removes the set's folder first and skips the presence check, so every file is
    // fetched anew. Without it, a set already complete on disk returns early and the hub is not
    // contacted.
    if (force) {
        // Only the folder the set is kept in: a caller's folder of another name is not ours to remove.
        const fs::path used = repositoryFolder(target, version);
        if (modelItemExists(used)) (void)platform::system::removeItem(used);
    } else if (modelsExist(target, version, useInt4Encoder)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }
    // The units match those load() uses by default, because fetching goes through the model loader
    // and so loads each file as well as storing it.
    std::vector<std::pair<std::string, MLComputeUnits>> list;
    const bool split = !hasFusedEncoder(version);
    list.emplace_back(std::string(ModelNames::ASR::preprocessorFile),
                      split ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine);
    if (const auto encoder = encoderFile(version, useInt4Encoder))
        list.emplace_back(*encoder, MLComputeUnits::cpuAndNeuralEngine);
    list.emplace_back(decoderFile(version), MLComputeUnits::cpuAndNeuralEngine);
    list.emplace_back(jointFile(version), MLComputeUnits::cpuAndNeuralEngine);
    // Files are fetched one after another and the loaded models dropped at once; the purpose is to
    // fill the folder. An exception ends the loop, leaving the files already stored in place.
    for (const auto& [file, units] : list)
        (void)fetch(repo(version), file, root, units, variant(version, useInt4Encoder), progress, stop);
    logger().info("Successfully downloaded ASR models");
    return target;
}

// Files missing on disk may be fetched from the hub here too, since each model goes through the
// same loader as in download().
AsrModels AsrModels::load(const fs::path& directory, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, bool useInt4Encoder, const ProgressHandler& progress,
                          std::stop_token stop) {
    if (isCtcOnly(version))
        throw AsrModelsError::loadingFailed(
            "CTC-only model " + std::string(caseName(version)) +
            " must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
    logger().info("Loading ASR models from: " + directory.string());
    // Only the compute units of this configuration steer the loads below; the whole of it is kept
    // in the result for later use.
    const MLModelConfiguration config = configuration ? *configuration : loadingConfiguration();
    // Copies the root and variant but refers to this call's progress and stop parameters, which
    // live until the function returns.
    const SetLoader loader{.version = version,
                           .root = modelsRoot(directory),
                           .variantText = variant(version, useInt4Encoder),
                           .progress = progress,
                           .stop = stop};
    // Filled step by step and returned only at the end, so an exception in any step discards the
    // partial set.
    AsrModels models;
    loadFrontEnd(models, loader, encoderFile(version, useInt4Encoder), config.computeUnits);
    loadDecoderAndJoint(models, loader, config.computeUnits);
    // Only the 110m set has this optional head. Its absence is no error, so ctcHead can be null in
    // a set that loaded successfully.
    if (version == AsrModelVersion::tdtCtc110m) models.ctcHead = loadCtcHead(loader, config.computeUnits);
    // Read from disk with no fetch of its own, so it comes after the model loads, and a missing
    // vocabulary fails the load even when all the models are fine.
    models.vocabulary = loadVocabulary(directory, version);
    models.configuration = config;
    models.version = version;
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version, bool useInt4Encoder,
                                     const ProgressHandler& progress, std::stop_token stop) {
    // Never forced, so a complete local set is used as it is. The stop token is copied here
    // because the load that follows needs it too.
    const fs::path folder = download(directory, false, version, useInt4Encoder, progress, stop);
    return load(folder, configuration, version, useInt4Encoder, progress, stop);
}

// Fixed to the int8 encoder, so for v3 an int4 set in the cache is not what this loads.
AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progress,
                                   std::stop_token stop) {
    return load(defaultCacheDirectory(version), configuration, version, false, progress, std::move(stop));
}

// Fixed to v3 with the int8 encoder, whatever the folder is called; other versions have to go
// through load().
AsrModels AsrModels::loadFromFolder(const std::optional<fs::path>& directory,
                                    const std::optional<MLModelConfiguration>& configuration,
                                    const ProgressHandler& progress, std::stop_token stop) {
    return load(directory ? *directory : defaultCacheDirectory(AsrModelVersion::v3), configuration,
                AsrModelVersion::v3, false, progress, std::move(stop));
}

// Tests presence only: a damaged file still counts as existing. isModelValid() goes further and
// loads each model.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version, bool useInt4Encoder) {
    const fs::path folder = repositoryFolder(directory, version);
    for (const auto& file : requiredFiles(version, useInt4Encoder))
        if (!modelItemExists(folder / file)) return false;
    return modelItemExists(folder / vocabularyFile(version));
}

// Guesses the version from the path, ignoring case, then checks for that version's default files.
// A path containing the v2 folder name in any letter case is checked as v2; one that matches
// nothing is checked as v3.
bool AsrModels::modelsExist(const fs::path& directory) {
    std::string path = directory.string();
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // plain char can hold for bytes outside ASCII.
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    AsrModelVersion picked = AsrModelVersion::v3;
    // The order matters, because the search is for a substring and the first hit wins; a path
    // naming two sets is taken for the one listed earlier. ctcZhCn is not in the list, so it has
    // to be checked with the overload that takes a version.
    for (const auto version :
         {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
        std::string name = folderName(repo(version));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (path.find(name) != std::string::npos) {
            picked = version;
            break;
        }
    }
    return modelsExist(directory, picked, false);
}

// Answers for the default cache directory only. A model that will not load gives false and a log
// entry, not an exception.
bool AsrModels::isModelValid(AsrModelVersion version, bool useInt4Encoder) {
    const fs::path directory = defaultCacheDirectory(version);
    // Checked first so that missing files are reported as such. This also covers the vocabulary,
    // whose presence is tested but whose contents are not read.
    if (!modelsExist(directory, version, useInt4Encoder)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path folder = repositoryFolder(directory, version);
    MLModelConfiguration configuration;
    // Loading on the CPU is enough to show that a file is readable, and it does not depend on a
    // neural engine being there.
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    const AsrModelVersion names = version == AsrModelVersion::ctcZhCn ? AsrModelVersion::v2 : version;
    std::vector<std::pair<std::string, std::string>> entries{
        {"Preprocessor", std::string(ModelNames::ASR::preprocessorFile)}};
    if (const auto encoder = encoderFile(names, useInt4Encoder)) entries.emplace_back("Encoder", *encoder);
    entries.emplace_back("Decoder", decoderFile(names));
    entries.emplace_back("Joint", jointFile(names));
    // Each model is loaded and released at once, and the first failure ends the check, so the log
    // names one bad model even if several are damaged.
    for (const auto& [entry, file] : entries) {
        try {
            (void)platform::ml::MLModel::load(folder / file, configuration);
        } catch (const std::exception& error) {
            logger().error("Model validation failed: " + entry + " - " + error.what());
            return false;
        }
    }
    return true;
}

// A missing file and an unusable one raise different errors: modelNotFound carries the file name
// and path, while the others are loadingFailed.
AsrModels::Vocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    const fs::path path = repositoryFolder(directory, version) / vocabularyFile(version);
    if (!modelItemExists(path)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(vocabularyFile(version), path);
    }
    nlohmann::json json;
    try {
        const std::string text = platform::system::readFile(path);
        // The depth is measured on the raw text, before parsing builds a tree from it, so an
        // excessively nested file is turned away early.
        if (jsonNestsTooDeep(text)) throw std::runtime_error(jsonNestingReason());
        json = nlohmann::json::parse(text);
        // A bare value such as 5 is valid JSON and would parse, but it cannot hold a vocabulary.
        if (!json.is_array() && !json.is_object())
            throw std::runtime_error("top-level value is not an array or object");
    } catch (const std::exception& error) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + error.what());
        // Reading, nesting, parsing and top-level failures all end in this one message; the
        // specific cause goes to the log line above.
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    auto vocabulary = vocabularyFromJson(json);
    // Well-formed JSON can still have contents that do not make a vocabulary, which is reported
    // separately from a parse failure.
    if (!vocabulary) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " +
                  path.string());
    // The explicit move is needed because the map sits inside an optional; returning *vocabulary
    // would copy every token string.
    return std::move(*vocabulary);
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(version));
}

// Differs from what load() uses without a configuration: there the environment is not consulted.
MLModelConfiguration AsrModels::defaultConfiguration(bool allowLowPrecisionAccumulationOnGPU) {
    MLModelConfiguration configuration;
    configuration.computeUnits =
        std::getenv("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecisionAccumulationOnGPU;
    return configuration;
}

} // namespace corvandeli
