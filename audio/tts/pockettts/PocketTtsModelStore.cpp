/*
 * Fetches a language pack, loads its models, output names and constants, and hands them out under
 * a lock. loadIfNeeded stores each stage as it succeeds, so a call after a failure repeats only
 * the fetch check and the missing stages. loadMutex_ is held for a whole load, while mutex_ is
 * held briefly around the fields, so getters do not wait for downloads or model loading. Code that
 * needs both takes loadMutex_ first; the reverse order could deadlock. Voices and the cloning
 * encoder are loaded separately, on request.
 */
#include "audio/tts/pockettts/PocketTtsModelStore.hpp"

#include <chrono>
#include <system_error>

#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/PocketTtsResourceDownloader.hpp"
#include "audio/tts/pockettts/PocketTtsVoiceCloner.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
using platform::ml::MLModel;

namespace {

// Uses the steady clock, so a change of the system time during a load cannot distort the logged
// duration.
std::string seconds(std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return platform::system::fixed(elapsed.count(), 2);
}

// Keeps Core ML off the Neural Engine. The four step models and the cloning encoder all load with
// this setting.
platform::ml::MLModelConfiguration cpuAndGPU() {
    platform::ml::MLModelConfiguration configuration;
    configuration.computeUnits = platform::ml::MLComputeUnits::cpuAndGPU;
    return configuration;
}

// Returns a reference into the optional, so a caller must hold mutex_ and copy the value before
// the lock ends. The getters below do so by returning by value: the result is built before the
// lock is released.
template <typename T>
const T& require(const std::optional<T>& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return *value;
}

} // namespace

// Only keeps the settings; the disk is not touched until a load.
PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision)
    : logger_("com.corvandeli.tts", "PocketTtsModelStore"), directory_(std::move(directory)),
      language_(language), precision_(precision) {}

// The encoder is not part of this test, since synthesis works without it. Takes mutex_, so it must
// not be called with that lock held.
bool PocketTtsModelStore::isLoaded() const {
    const std::scoped_lock lock(mutex_);
    return models_ && constants_ && condLayerKeys_ && flowlmLayerKeys_ && mimiKeys_ && languageRootDirectory_;
}

void PocketTtsModelStore::loadIfNeeded(std::stop_token stop) {
    // A second caller waits here for the running load, then finds the store complete and returns.
    // Its stop token has no effect during that wait.
    const std::scoped_lock load(loadMutex_);
    if (isLoaded()) return;
    const fs::path pack =
        PocketTtsResourceDownloader::ensureLanguagePack(language_, directory_, precision_, {}, stop);
    std::optional<Models> models;
    {
        const std::scoped_lock lock(mutex_);
        // Set before any model loads, so voiceData and repositoryDirectory work even when a later
        // stage fails.
        languageRootDirectory_ = pack;
        // Only this method writes models_, and it does so under loadMutex_, so the local copy
        // cannot go stale during the load.
        models = models_;
    }
    if (!models) {
        logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                     ", precision=" + std::string(caseName(precision_)) + ")...");
        const auto configuration = cpuAndGPU();
        const auto start = std::chrono::steady_clock::now();
        const auto loadOne = [&](std::string_view file) {
            auto model = MLModel::load(pack / file, configuration);
            logger_.info("Loaded " + std::string(file));
            return model;
        };
        // Filled locally and published only when all four are there. If the third load throws, the
        // first two are dropped and models_ stays empty, so the getters never see a partial set.
        Models loaded;
        loaded.condStep = loadOne(ModelNames::PocketTTS::condStepFile);
        // The only one of the four files that depends on the precision.
        loaded.flowlmStep = loadOne(ModelNames::PocketTTS::flowlmStepFile(precision_));
        loaded.flowDecoder = loadOne(ModelNames::PocketTTS::flowDecoderFile);
        loaded.mimiDecoder = loadOne(ModelNames::PocketTTS::mimiDecoderFile);
        {
            const std::scoped_lock lock(mutex_);
            models_ = loaded;
        }
        models = loaded;
        logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
    }
    // The count the language calls for, not one read from the pack. A six-layer pack in the place
    // of a 24-layer language therefore fails in discovery.
    const int64_t layers = layerCount(language_);
    {
        const std::scoped_lock lock(mutex_);
        // Each result is stored as soon as it is found. If a later discovery throws, the earlier
        // ones remain and the next load skips them.
        if (!condLayerKeys_)
            condLayerKeys_ = PocketTtsLayerKeys::discover(models->condStep->modelDescription(), false, layers,
                                                          "cond_step");
        if (!flowlmLayerKeys_)
            flowlmLayerKeys_ = PocketTtsLayerKeys::discover(models->flowlmStep->modelDescription(), true,
                                                            layers, "flowlm_step");
        if (!mimiKeys_) mimiKeys_ = PocketTtsMimiKeys::discover(models->mimiDecoder->modelDescription());
        if (constants_) return;
    }
    // Read without mutex_, so the getters stay available meanwhile. An error here leaves the
    // models and keys in place, and the next load only has the constants to add.
    auto bundle = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(pack));
    {
        const std::scoped_lock lock(mutex_);
        constants_ = std::move(bundle);
    }
    logger_.info("PocketTTS constants loaded");
}

// Returns a shared pointer, so the model stays alive for the caller after the lock is released.
// The four model getters test the same optional and differ only in the member and the message.
std::shared_ptr<MLModel> PocketTtsModelStore::condStep() const {
    const std::scoped_lock lock(mutex_);
    return require(models_, "PocketTTS cond_step model not loaded").condStep;
}
std::shared_ptr<MLModel> PocketTtsModelStore::flowlmStep() const {
    const std::scoped_lock lock(mutex_);
    return require(models_, "PocketTTS flowlm_step model not loaded").flowlmStep;
}
std::shared_ptr<MLModel> PocketTtsModelStore::flowDecoder() const {
    const std::scoped_lock lock(mutex_);
    return require(models_, "PocketTTS flow_decoder model not loaded").flowDecoder;
}
std::shared_ptr<MLModel> PocketTtsModelStore::mimiDecoder() const {
    const std::scoped_lock lock(mutex_);
    return require(models_, "PocketTTS mimi_decoder model not loaded").mimiDecoder;
}
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    const std::scoped_lock lock(mutex_);
    // A shared pointer and not an optional, so the null test is written out instead of using
    // require.
    if (!constants_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return constants_;
}
// Hands out a copy, as the other key getters do, so the caller can read it without a lock.
PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    const std::scoped_lock lock(mutex_);
    return require(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}
PocketTtsLayerKeys PocketTtsModelStore::flowlmStepLayerKeys() const {
    const std::scoped_lock lock(mutex_);
    return require(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    const std::scoped_lock lock(mutex_);
    return require(mimiKeys_, "PocketTTS mimi_decoder keys not discovered");
}
fs::path PocketTtsModelStore::repositoryDirectory() const {
    const std::scoped_lock lock(mutex_);
    return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

std::shared_ptr<const PocketTtsVoiceData> PocketTtsModelStore::voiceData(const std::string& name,
                                                                         std::stop_token stop) {
    fs::path pack;
    {
        const std::scoped_lock lock(mutex_);
        // A cached voice is returned without looking at the pack, so it is still served after its
        // file is gone.
        if (const auto found = voiceCache_.find(name); found != voiceCache_.end()) return found->second;
        // Voices belong to the pack, so a load must have got at least as far as finding the
        // language folder.
        pack = require(languageRootDirectory_, "PocketTTS repository not loaded");
    }
    // Runs without mutex_, so a slow download does not hold up the getters or cached voices. If it
    // throws, nothing is cached and the next call tries again.
    auto voice = std::make_shared<const PocketTtsVoiceData>(
        PocketTtsResourceDownloader::ensureVoice(name, language_, pack, std::move(stop)));
    const std::scoped_lock lock(mutex_);
    voiceCache_.insert_or_assign(name, voice);
    return voice;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded(std::stop_token stop) {
    // Shares the lock with loadIfNeeded, so the encoder and the pack load one after the other.
    // Neither needs the other to have run: the encoder is located from directory_, not from the
    // language folder.
    const std::scoped_lock load(loadMutex_);
    {
        const std::scoped_lock lock(mutex_);
        if (mimiEncoder_) return;
    }
    const fs::path file = PocketTtsResourceDownloader::ensureMimiEncoder(directory_, std::move(stop));
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    auto model = MLModel::load(file, cpuAndGPU());
    {
        // Held only for the assignment; a failed fetch or load never gets here, so mimiEncoder_
        // stays null and a later call starts over.
        const std::scoped_lock lock(mutex_);
        mimiEncoder_ = std::move(model);
    }
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

std::shared_ptr<MLModel> PocketTtsModelStore::mimiEncoder() const {
    const std::scoped_lock lock(mutex_);
    if (!mimiEncoder_)
        throw PocketTTSError::modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    return mimiEncoder_;
}

bool PocketTtsModelStore::isMimiEncoderDownloaded() const {
    std::optional<fs::path> pack;
    {
        const std::scoped_lock lock(mutex_);
        // Copied out so that the disk check below runs without the lock.
        pack = languageRootDirectory_;
    }
    if (!pack) return false;
    std::error_code error;
    // The encoder is shared by the languages and lies two levels above the pack: for
    // pocket-tts/v2/english it is looked up in pocket-tts. With the error_code overload a file
    // system error counts as not downloaded.
    return fs::exists(pack->parent_path().parent_path() / ModelNames::PocketTTS::mimiEncoderFile, error);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile, std::stop_token stop) const {
    // Throws before the audio file is touched when the encoder is not loaded; cloning does not
    // load it by itself. The local pointer keeps the model alive while cloning runs without a
    // lock.
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder, std::move(stop));
}

// The same path for samples already in memory. As with the file version, the voice goes to the
// caller only and is not added to voiceCache_.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples,
                                                   std::stop_token stop) const {
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, std::move(stop));
}

} // namespace corvandeli
