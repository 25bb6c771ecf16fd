/*
 * Resolves the bundle folder once and opens what lies in it on demand. `load` must succeed first,
 * since every path is built from the folder it records. A model getter then locks, looks in its
 * cache, and on a miss goes through `loadModelLocked`, which checks the folder, opens the model
 * through the virtual `openModel` and logs the time. The mutex is not recursive, so code already
 * holding it uses the `...Locked` helpers and not the public methods.
 */
#include "audio/tts/styletts2/StyleTTS2ModelStore.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/SystemInfo.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "audio/tts/styletts2/StyleTTS2ResourceDownloader.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
namespace Names = ModelNames::StyleTTS2;
using platform::ml::MLComputeUnits;

namespace {

StyleTTS2Error repoNotLoaded() {
    return StyleTTS2Error::modelNotFound("StyleTTS2 repo not loaded");
}

// Relies on the buckets being in ascending order, since the first match wins. A count of 33 skips
// 32 and gives 64; 0 gives the first bucket. A count past the end, such as 513 for the text
// predictor, gives 512, so the result can be smaller than the count and the caller has to allow
// for that.
template <size_t N>
int64_t firstBucket(const std::array<int64_t, N>& buckets, int64_t count) noexcept {
    for (const int64_t bucket : buckets)
        if (bucket >= count) return bucket;
    return buckets.back();
}

// Exact membership, unlike `firstBucket`: 100 is no text predictor bucket, although a count of 100
// maps to 128.
template <size_t N>
bool isBucket(const std::array<int64_t, N>& buckets, int64_t size) noexcept {
    return std::find(buckets.begin(), buckets.end(), size) != buckets.end();
}

} // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory)
    : directory_(std::move(directory)) {}

fs::path StyleTTS2ModelStore::load(const DownloadUtils::ProgressHandler& progressHandler,
                                   std::stop_token stop) {
    std::optional<fs::path> directory;
    {
        const std::scoped_lock lock(mutex_);
        // A known folder is returned at once; the progress handler and the stop token are then
        // unused.
        if (repoRootDirectory_) return *repoRootDirectory_;
        directory = directory_;
    }
    // Not under the lock: a download takes long, and the models already known stay reachable.
    auto folder = StyleTTS2ResourceDownloader::ensureModels(directory, progressHandler, std::move(stop));
    // Reached only if `ensureModels` returned. When it throws, the folder stays unset and a later
    // `load` tries again.
    const std::scoped_lock lock(mutex_);
    repoRootDirectory_ = folder;
    return folder;
}

// The result is an element of the list, so `textPredictor` accepts it as a bucket.
int64_t StyleTTS2ModelStore::textPredictorBucket(int64_t count) noexcept {
    return firstBucket(StyleTTS2Constants::textPredictorBuckets, count);
}

int64_t StyleTTS2ModelStore::decoderBucket(int64_t count) noexcept {
    return firstBucket(StyleTTS2Constants::decoderBuckets, count);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::textPredictor(int64_t bucket) {
    const std::scoped_lock lock(mutex_);
    if (const auto it = textPredictorModels_.find(bucket); it != textPredictorModels_.end())
        return it->second;
    // Tested before the folder is needed, so an unlisted size is reported as such even if `load`
    // has not run. Sizes found in the cache passed this test when they were entered.
    if (!isBucket(StyleTTS2Constants::textPredictorBuckets, bucket))
        throw StyleTTS2Error::invalidConfiguration("Unsupported text_predictor bucket: " +
                                                   std::to_string(bucket));
    const std::string size = std::to_string(bucket);
    // Bucket 64 opens "compiled/styletts2_text_predictor_64.mlmodelc" and is logged as
    // "text_predictor_64".
    auto model = loadModelLocked("compiled/styletts2_text_predictor_" + size + ".mlmodelc",
                                 MLComputeUnits::cpuAndNeuralEngine, "text_predictor_" + size);
    // Entered only after a successful open: a failure leaves no entry, and the next request tries
    // again.
    textPredictorModels_.emplace(bucket, model);
    return model;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::diffusionStep() {
    const std::scoped_lock lock(mutex_);
    // A null pointer means not opened yet. If the load throws, the assignment does not happen and
    // the field stays null.
    if (!diffusionStepModel_)
        diffusionStepModel_ =
            loadModelLocked(Names::diffusionStep512File, MLComputeUnits::cpuAndGPU, "diffusion_step_512");
    return diffusionStepModel_;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::f0nEnergy() {
    const std::scoped_lock lock(mutex_);
    if (!f0nEnergyModel_)
        f0nEnergyModel_ = loadModelLocked(Names::f0nEnergyFile, MLComputeUnits::cpuOnly, "f0n_energy");
    return f0nEnergyModel_;
}

// Takes the same steps in the same order as `textPredictor`, with its own cache and bucket list.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoder(int64_t bucket) {
    const std::scoped_lock lock(mutex_);
    if (const auto it = decoderModels_.find(bucket); it != decoderModels_.end()) return it->second;
    if (!isBucket(StyleTTS2Constants::decoderBuckets, bucket))
        throw StyleTTS2Error::invalidConfiguration("Unsupported decoder bucket: " + std::to_string(bucket));
    const std::string size = std::to_string(bucket);
    auto model = loadModelLocked("compiled/styletts2_decoder_" + size + ".mlmodelc",
                                 MLComputeUnits::cpuAndGPU, "decoder_" + size);
    decoderModels_.emplace(bucket, model);
    return model;
}

// The caller must hold `mutex_`. Calling `repoRoot` from a getter instead would lock the mutex a
// second time on the same thread.
fs::path StyleTTS2ModelStore::repoRootLocked() const {
    if (!repoRootDirectory_) throw repoNotLoaded();
    return *repoRootDirectory_;
}

fs::path StyleTTS2ModelStore::repoRoot() const {
    const std::scoped_lock lock(mutex_);
    return repoRootLocked();
}

// Takes no lock of its own, because `repoRoot` does.
fs::path StyleTTS2ModelStore::vocabURL() const {
    return repoRoot() / Names::vocabularyFile;
}

fs::path StyleTTS2ModelStore::bundleConfigURL() const {
    return repoRoot() / Names::configFile;
}

const StyleTTS2Vocab& StyleTTS2ModelStore::vocab() {
    const std::scoped_lock lock(mutex_);
    // The folder is needed for the first read only. A load that throws leaves the cache empty, so
    // the next call reads the file again.
    if (!cachedVocab_) cachedVocab_ = StyleTTS2Vocab::load(repoRootLocked() / Names::vocabularyFile);
    return *cachedVocab_;
}

const StyleTTS2BundleConfig& StyleTTS2ModelStore::bundleConfig() {
    const std::scoped_lock lock(mutex_);
    if (!cachedBundleConfig_)
        cachedBundleConfig_ = StyleTTS2BundleConfig::load(repoRootLocked() / Names::configFile);
    return *cachedBundleConfig_;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadModel(std::string_view relativePath,
                                                          MLComputeUnits computeUnits,
                                                          std::string_view label) {
    const std::scoped_lock lock(mutex_);
    return loadModelLocked(relativePath, computeUnits, label);
}

// The caller must hold `mutex_`, and it stays held while the model opens, so other requests to the
// store wait for that long.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadModelLocked(std::string_view relativePath,
                                                                MLComputeUnits computeUnits,
                                                                std::string_view label) {
    // The path has to be relative: joining an absolute one would discard the bundle folder.
    const fs::path location = repoRootLocked() / relativePath;
    if (!ResourceFolders::present(location)) throw StyleTTS2Error::modelNotFound(std::string(relativePath));
    const platform::ml::MLModelConfiguration configuration{.computeUnits = computeUnits};
    const auto start = std::chrono::steady_clock::now();
    // An exception from here passes straight through, so the log line below appears for successful
    // opens only.
    auto model = openModel(location, configuration);
    const double seconds = secondsSince(start);
    logger_.info("Loaded " + std::string(label) + " in " + platform::system::fixed(seconds, 2) +
                 "s :: " + SystemInfo::summary());
    return model;
}

// Runs with `mutex_` held, so an override must not call the store's public methods that lock it.
StyleTTS2ModelStore::Model
StyleTTS2ModelStore::openModel(const fs::path& location,
                               const platform::ml::MLModelConfiguration& configuration) {
    return platform::ml::MLModel::load(location, configuration);
}

} // namespace corvandeli
