/*
 * Loads the models, constant tables and weights under one mutex and hands them out as shared
 * pointers. load() makes sure of the files, then loads the required models, the optional prefill,
 * the constants and finally the weights, which need the configuration found in the constants.
 * Accessors copy a pointer under the same mutex, so something already handed out remains usable
 * after unload() drops the store's own reference.
 */
#include "audio/tts/magpie/MagpieModelStore.hpp"
#include "audio/foundation/common/Elapsed.hpp"

#include <chrono>
#include <string>

#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/magpie/MagpieConstants.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpieLocalTransformerLoader.hpp"
#include "audio/tts/magpie/MagpieResourceDownloader.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace Files = MagpieConstants::Files;

using ResourceFolders::present;

namespace {

// Returns a copy, so the caller shares ownership once the lock is gone. The accessors call it with
// the mutex held, as it reads a guarded member.
template <typename T>
T require(const T& value) {
    if (!value) throw MagpieError::notInitialized();
    return value;
}

} // namespace

// Only records the settings; no file is touched until load().
MagpieModelStore::MagpieModelStore(std::optional<fs::path> directory, ml::MLComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages)
    : logger_("MagpieModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)) {}

// Takes no lock and reads none of the guarded members. load() calls it while holding the mutex,
// which is not recursive, so locking here would deadlock.
MagpieModelStore::Model MagpieModelStore::loadOptionalModel(const fs::path& folder, std::string_view name,
                                                            const ml::MLModelConfiguration& configuration,
                                                            bool required) const {
    const std::string entry(name);
    // Checked apart from loading so that an absent model and an unloadable one give different
    // errors, or different log lines when the model is optional.
    if (!present(folder / entry)) {
        if (required) throw MagpieError::modelFileNotFound(entry);
        logger_.notice("Optional model " + entry + " not present; skipping");
        return nullptr;
    }
    try {
        auto model = ml::MLModel::load(folder / entry, configuration);
        logger_.info("Loaded " + entry);
        return model;
    } catch (const std::exception& error) {
        // The runtime's exception is translated here, so callers see a MagpieError with the folder
        // name and the original description.
        if (required) throw MagpieError::corruptedModel(entry, error.what());
        logger_.warning("Failed to load optional " + entry + ": " + error.what());
        return nullptr;
    }
}

void MagpieModelStore::load(std::stop_token stop) {
    // Held through download and loading, so an accessor called meanwhile waits until load() ends
    // instead of seeing a half-filled store.
    std::scoped_lock lock(mutex_);
    if (textEncoderModel_) return;
    // The stop token is passed only to this step; the model loading after it does not look at it.
    const auto repo = MagpieResourceDownloader::ensureModels(preferredLanguages_, directory_, true, {}, stop);
    // Set before any model is loaded, so the folder is known even when a later step throws.
    repoDirectory_ = repo;
    logger_.info("Loading Magpie CoreML models from " + repo.string() + "\u2026");

    // Three settings are derived from the one requested. A request for all units gives the text
    // encoder and prefill all, the decoder step CPU and GPU, and the codec CPU only. A CPU-only
    // request stays CPU only for the decoder step too, so the GPU is never added against it.
    const ml::MLModelConfiguration a{.computeUnits = computeUnits_};
    const ml::MLModelConfiguration b{.computeUnits = computeUnits_ == ml::MLComputeUnits::cpuOnly
                                                         ? ml::MLComputeUnits::cpuOnly
                                                         : ml::MLComputeUnits::cpuAndGPU};
    const ml::MLModelConfiguration c{.computeUnits = ml::MLComputeUnits::cpuOnly};

    const auto start = std::chrono::steady_clock::now();
    textEncoderModel_ = loadOptionalModel(repo, Files::textEncoder, a, true);
    decoderStepModel_ = loadOptionalModel(repo, Files::decoderStep, b, true);
    nanocodecDecoderModel_ = loadOptionalModel(repo, Files::nanocodecDecoder, c, true);
    // Not required: when absent or unloadable the pointer stays null and loading goes on.
    decoderPrefillModel_ = loadOptionalModel(repo, Files::decoderPrefill, a, false);
    const double seconds = secondsSince(start);
    logger_.info("Magpie models loaded in " + platform::system::fixed(seconds, 2) + "s (prefill " +
                 (decoderPrefillModel_ ? "present" : "absent") + ")");

    const auto constants = repo / Files::constantsDirectory;
    // Kept in a local as well, because its configuration is needed below to read the weights from
    // the same folder.
    auto bundle = std::make_shared<const MagpieConstantsBundle>(MagpieConstantsLoader::load(constants));
    constantsBundle_ = bundle;
    localTransformerWeights_ = std::make_shared<const MagpieLocalTransformerWeights>(
        MagpieLocalTransformerLoader::load(constants, bundle->config));
}

// Clearing the text encoder is also what lets the next load() do its work again, since that
// pointer is its test for being loaded.
void MagpieModelStore::unload() {
    std::scoped_lock lock(mutex_);
    textEncoderModel_.reset();
    decoderPrefillModel_.reset();
    decoderStepModel_.reset();
    nanocodecDecoderModel_.reset();
    constantsBundle_.reset();
    localTransformerWeights_.reset();
}

MagpieModelStore::Model MagpieModelStore::requireTextEncoder() const {
    std::scoped_lock lock(mutex_);
    return require(textEncoderModel_);
}
MagpieModelStore::Model MagpieModelStore::requireDecoderStep() const {
    std::scoped_lock lock(mutex_);
    return require(decoderStepModel_);
}
MagpieModelStore::Model MagpieModelStore::requireNanocodecDecoder() const {
    std::scoped_lock lock(mutex_);
    return require(nanocodecDecoderModel_);
}
// Throws on a loaded store too when the model folder came without a prefill. Callers that can work
// without it use decoderPrefill() and test for null.
MagpieModelStore::Model MagpieModelStore::requireDecoderPrefill() const {
    std::scoped_lock lock(mutex_);
    return require(decoderPrefillModel_);
}
MagpieModelStore::Model MagpieModelStore::decoderPrefill() const {
    std::scoped_lock lock(mutex_);
    return decoderPrefillModel_;
}
bool MagpieModelStore::hasDecoderPrefill() const {
    std::scoped_lock lock(mutex_);
    return decoderPrefillModel_ != nullptr;
}
std::shared_ptr<const MagpieConstantsBundle> MagpieModelStore::requireConstants() const {
    std::scoped_lock lock(mutex_);
    return require(constantsBundle_);
}
std::shared_ptr<const MagpieLocalTransformerWeights>
MagpieModelStore::requireLocalTransformerWeights() const {
    std::scoped_lock lock(mutex_);
    return require(localTransformerWeights_);
}
// Tests the optional itself rather than using the helper, which would return the optional and not
// the path. It still answers after unload().
fs::path MagpieModelStore::requireRepoDirectory() const {
    std::scoped_lock lock(mutex_);
    if (!repoDirectory_) throw MagpieError::notInitialized();
    return *repoDirectory_;
}

} // namespace corvandeli
