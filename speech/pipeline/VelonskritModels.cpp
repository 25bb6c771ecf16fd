// Model discovery, download, loading, prewarming and unloading of the pipeline object.

#include "speech/pipeline/Velonskrit.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Utilities.hpp"
#include "speech/stages/TokenizerLoader.hpp"

#include "platform/system/Cancellation.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <utility>

namespace velonskrit {

using quorincore::Logging;
using quorincore::ModelState;

namespace {

using Clock = std::chrono::steady_clock;

// Chooses a model folder, downloading one from a hub when none is given, then loads, prewarms and
// unloads the stages and the tokenizer. setupModels stores the folder and loading reads it back,
// so the folder must be set before a load. Loads and unloads hold loadMutex_ from start to end,
// while mutex_ is taken briefly for timings and the detected variant. Methods ending in Locked
// expect the caller to hold loadMutex_. A prewarmed pipeline still needs a normal load before its
// state becomes loaded.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Formats for log lines: 1.236 becomes "1.24". snprintf is bounded by the buffer, so a longer text
// would be cut and not overrun it.
std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The top-level folder of every listed path (the whole path when it has no "/").
std::set<std::string> folderNames(const std::vector<std::string>& paths) {
    // The set folds the many files of one folder into one name: "a/x.bin" and "a/b/y.bin" both
    // give "a". Its size is therefore the number of matching folders, which download relies on.
    std::set<std::string> names;
    for (const auto& path : paths) names.insert(path.substr(0, path.find('/')));
    return names;
}

// Gives a borrowed pointer, valid while the caller keeps the stage alive, or null for an empty
// pointer or a stage that does not hold a model. There is one overload per stage interface, and
// callers treat null as nothing to load or unload.
WhisperMLModel* asModelHolder(const std::shared_ptr<FeatureExtracting>& stage) {
    return dynamic_cast<WhisperMLModel*>(stage.get());
}
WhisperMLModel* asModelHolder(const std::shared_ptr<AudioEncoding>& stage) {
    return dynamic_cast<WhisperMLModel*>(stage.get());
}
WhisperMLModel* asModelHolder(const std::shared_ptr<TextDecoding>& stage) {
    return dynamic_cast<WhisperMLModel*>(stage.get());
}

// Loads one stage when it holds a model; the load's duration in seconds, nothing for a stage
// without a model holder.
std::optional<double> loadTimed(WhisperMLModel* holder, std::string_view name,
                                const std::filesystem::path& path, platform::ml::MLComputeUnits units,
                                bool prewarmMode, const std::stop_token& stop) {
    // No duration is returned for such a stage, so the caller leaves the matching timing as it
    // was.
    if (holder == nullptr) return std::nullopt;
    Logging::debug("Loading " + std::string(name));
    const auto start = Clock::now();
    // If this throws, neither the "Loaded" line nor a duration is produced, and the error goes to
    // the caller.
    holder->loadModel(path, units, prewarmMode, stop);
    const double seconds = secondsSince(start);
    Logging::debug("Loaded " + std::string(name) + " in " + twoDecimals(seconds) + "s");
    return seconds;
}

} // namespace

// ---- Discovery and download ----

void Velonskrit::setupModels(const std::optional<std::string>& model,
                             const std::optional<std::filesystem::path>& downloadBase,
                             const std::optional<std::string>& modelRepo,
                             const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolder, bool download,
                             std::string_view remoteConfigName, std::string_view endpoint,
                             std::stop_token stop) {
    // A given folder wins over model, repository and download flag. Its contents are not looked at
    // here; loadModelsLocked checks for the model files later.
    if (modelFolder) {
        setModelFolder(std::filesystem::path(*modelFolder));
        return;
    }
    // The folder stays unset in this case, and a later load fails with "Model folder is not set."
    // unless one is set first.
    if (!download) return;

    const std::string repo = modelRepo.value_or(std::string(defaultModelRepo));
    try {
        // A named model needs no config file. Otherwise the repository's file decides by device
        // name, and as this happens inside the try, a failure to fetch it is also reported as
        // modelsUnavailable.
        const std::string variant =
            model ? *model
                  : fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, endpoint, stop)
                        .modelSupport(deviceName())
                        .defaultModel;
        // The class name is needed because the bool parameter download hides the method. The empty
        // argument is the progress callback, which download tests before calling.
        auto folder = Velonskrit::download(variant, downloadBase, useBackgroundDownloadSession(), repo,
                                           modelToken, endpoint, {}, stop);
        setModelFolder(std::move(folder));
    } catch (const platform::system::CancellationError&) {
        throw; // a cancelled construction is not a missing model
    } catch (const std::exception& error) {
        // The cause stays nested, so a caller can tell an unreachable hub from a missing model.
        std::throw_with_nested(
            WhisperError(WhisperError::Kind::modelsUnavailable,
                         std::string("Model not found. Please check the model or repo name and try again.\n"
                                     "Error: ") +
                             error.what()));
    }
}

std::filesystem::path Velonskrit::download(const std::string& variant,
                                           const std::optional<std::filesystem::path>& downloadBase,
                                           bool useBackgroundSession, std::string_view repo,
                                           const std::optional<std::string>& token, std::string_view endpoint,
                                           const DownloadProgressCallback& progressCallback,
                                           std::stop_token stop) {
    const platform::hub::HubApi hub(platform::hub::HubConfig{.downloadBase = downloadBase,
                                                             .hfToken = token,
                                                             .endpoint = std::string(endpoint),
                                                             .useBackgroundSession = useBackgroundSession});
    // Takes the pattern as an argument because it changes between the two searches.
    const auto searchLine = [&](const std::string& pattern) {
        return "Searching for models matching \"" + pattern + "\" in " + std::string(repo);
    };
    std::string pattern = "*" + variant + "/*";
    Logging::debug(searchLine(pattern));
    try {
        auto folders = folderNames(hub.glob(repo, {pattern}, "main", stop));
        // The listing contains files, so folders are counted, not matches. Anything but exactly
        // one folder leads to the second search, which also asks for "openai" in front of the
        // variant.
        if (folders.size() != 1) {
            Logging::debug("Multiple models found matching \"" + pattern + "\"");
            pattern = "*openai*" + variant + "/*";
            Logging::debug(searchLine(pattern));
            folders = folderNames(hub.glob(repo, {pattern}, "main", stop));
            // There is no third search. The message starts with "No" or "Multiple" and names the
            // second pattern, since that is the one in force by now.
            if (folders.size() != 1) {
                throw WhisperError(WhisperError::Kind::modelsUnavailable,
                                   std::string(folders.empty() ? "No" : "Multiple") +
                                       " models found matching \"" + pattern + "\" in " + std::string(repo));
            }
        }
        // Exactly one folder is left on both ways to this line, so begin() is valid.
        const std::string variantFolder = *folders.begin();
        Logging::debug("Downloading model " + variantFolder + "...");
        const auto local = hub.snapshot(
            repo, {pattern}, "main",
            [&progressCallback](const platform::hub::Progress& progress) {
                Logging::debug(progress.description());
                // Calling an empty std::function would throw, and setupModels passes one. The log
                // line above is written either way.
                if (progressCallback) progressCallback(progress);
            },
            stop);
        return local / variantFolder;
    } catch (const std::exception& error) {
        Logging::debug(error.what());
        // A bare throw keeps the exception's own type, which setupModels needs to tell a
        // cancellation from other errors.
        throw;
    }
}

ModelSupport Velonskrit::recommendedModels() {
    Logging::debug("Running on " + deviceName());
    return modelSupport(deviceName());
}

ModelSupport Velonskrit::recommendedRemoteModels(std::string_view repo,
                                                 const std::optional<std::filesystem::path>& downloadBase,
                                                 const std::optional<std::string>& token,
                                                 std::string_view remoteConfigName, std::string_view endpoint,
                                                 std::stop_token stop) {
    return Velonskrit::fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint, stop)
        .modelSupport(deviceName());
}

ModelSupportConfig Velonskrit::fetchModelSupportConfig(
    std::string_view repo, const std::optional<std::filesystem::path>& downloadBase,
    const std::optional<std::string>& token, std::string_view remoteConfigName, std::string_view endpoint,
    std::stop_token stop) {
    // The namespace qualifier selects the free function. Without it the name would find this
    // method, which would call itself without end.
    return velonskrit::fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint, stop);
}

std::vector<std::string>
Velonskrit::fetchAvailableModels(std::string_view repo, const std::vector<std::string>& matching,
                                 const std::optional<std::filesystem::path>& downloadBase,
                                 const std::optional<std::string>& token, std::string_view remoteConfigName,
                                 std::string_view endpoint, std::stop_token stop) {
    // The patterns are applied to the models supported on this device, not to everything the
    // repository contains.
    const auto support =
        Velonskrit::fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint, stop)
            .modelSupport(deviceName());
    // A name that several patterns match is kept once. With no patterns the result is built from
    // an empty list.
    std::set<std::string> names;
    for (const auto& pattern : matching) {
        for (auto& name : quorincore::globFilter(pattern, support.supported)) names.insert(std::move(name));
    }
    // The set's alphabetical order is not the final one; formatModelFiles decides how the names
    // are arranged.
    return formatModelFiles(std::vector<std::string>(names.begin(), names.end()));
}

// ---- Loading ----

void Velonskrit::loadModels(bool prewarmMode, std::stop_token stop) {
    // Held for the whole load, so a second load, a tokenizer load or an unload waits until this
    // one has ended.
    std::scoped_lock lock(loadMutex_);
    loadModelsLocked(prewarmMode, stop);
}

void Velonskrit::prewarmModels(std::stop_token stop) {
    // The same path as a load with the flag set; it ends in prewarmed and does not reach the
    // tokenizer.
    loadModels(true, std::move(stop));
}

void Velonskrit::ensureModelsLoaded(const std::stop_token& stop) {
    // The common case returns without touching loadMutex_, so a loaded pipeline does not wait
    // behind it.
    if (modelState() == ModelState::loaded) return;
    // Concurrent transcriptions of a batch all find the models unloaded: the first loads them,
    // the others wait for it instead of loading them again.
    std::scoped_lock lock(loadMutex_);
    // Asked again under the lock, because another thread may have finished loading while this one
    // waited.
    if (modelState() == ModelState::loaded) return;
    // loadModels would take loadMutex_ a second time on this thread, so the variant that expects
    // it to be held is called.
    loadModelsLocked(false, stop);
}

void Velonskrit::loadModelsLocked(bool prewarmMode, const std::stop_token& stop) {
    setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
    const auto start = Clock::now();

    const auto folder = modelFolder();
    if (!folder) throw WhisperError(WhisperError::Kind::modelsUnavailable, "Model folder is not set.");
    Logging::debug("Loading models from " + folder->string() +
                   " with prewarmMode: " + (prewarmMode ? "true" : "false"));

    const auto melPath = detectModelURL(*folder, "MelSpectrogram");
    const auto encoderPath = detectModelURL(*folder, "AudioEncoder");
    const auto decoderPath = detectModelURL(*folder, "TextDecoder");
    const auto prefillPath = detectModelURL(*folder, "TextDecoderContextPrefill");
    // The prefill model is left out because it is optional. The other three are checked before
    // anything is loaded, so a missing file is reported before the first stage has been touched.
    for (const auto* path : {&melPath, &encoderPath, &decoderPath}) {
        if (!std::filesystem::exists(*path)) {
            throw WhisperError(WhisperError::Kind::modelsUnavailable,
                               "Model file not found at " + path->string());
        }
    }

    const auto compute = modelCompute();
    // These local shared pointers keep the stages alive for the whole load, so the borrowed holder
    // pointers taken from them remain valid.
    const auto extractor = featureExtractor();
    const auto encoder = audioEncoder();
    const auto decoder = textDecoder();

    if (auto* holder = asModelHolder(extractor)) {
        Logging::debug("Loading feature extractor");
        holder->loadModel(melPath, compute.melCompute, prewarmMode, stop);
        Logging::debug("Loaded feature extractor");
    }

    // Without this model the decoder's prefill data is left as it was.
    if (std::filesystem::exists(prefillPath)) {
        Logging::debug("Loading text decoder prefill data");
        auto prefill = std::make_shared<TextDecoderContextPrefill>();
        // The decoder shares the object before it is loaded, so no second step is needed to hand
        // over the result once loadModel has filled it.
        decoder->setPrefillData(prefill);
        prefill->loadModel(prefillPath, compute.prefillCompute, prewarmMode, stop);
        Logging::debug("Loaded text decoder prefill data");
    }

    // The optional is both the test and the value: a stage without a model holder skips the block.
    // The duration goes to the specialization field when prewarming and to the load field
    // otherwise, so a prewarm followed by a load keeps both numbers.
    if (const auto seconds = loadTimed(asModelHolder(decoder), "text decoder", decoderPath,
                                       compute.textDecoderCompute, prewarmMode, stop)) {
        // Taken after the slow load and not around it, so other users of mutex_ wait just for one
        // assignment.
        std::scoped_lock lock(mutex_);
        (prewarmMode ? currentTimings_.decoderSpecializationTime : currentTimings_.decoderLoadTime) =
            *seconds;
    }
    if (const auto seconds = loadTimed(asModelHolder(encoder), "audio encoder", encoderPath,
                                       compute.audioEncoderCompute, prewarmMode, stop)) {
        std::scoped_lock lock(mutex_);
        (prewarmMode ? currentTimings_.encoderSpecializationTime : currentTimings_.encoderLoadTime) =
            *seconds;
    }

    // Prewarming stops here: no tokenizer is loaded and the state does not become loaded, so
    // ensureModelsLoaded will still run a full load afterwards.
    if (prewarmMode) {
        setModelState(ModelState::prewarmed);
        std::scoped_lock lock(mutex_);
        currentTimings_.prewarmLoadTime = secondsSince(start);
        return;
    }

    // Comes after the stages, since the vocabulary and embedding sizes are read from them, and
    // before the state changes, since ensureModelsLoaded returns as soon as it sees loaded and its
    // caller may go on to use the tokenizer.
    loadTokenizerLocked(stop);
    setModelState(ModelState::loaded);
    double loading = 0;
    ModelVariant variant{};
    {
        std::scoped_lock lock(mutex_);
        // Adds the last prewarm to this load: 3.0 s of prewarming and 1.5 s of loading are logged
        // as 4.50s. The tokenizer's time is already inside the second part.
        currentTimings_.modelLoading = secondsSince(start) + currentTimings_.prewarmLoadTime;
        // Copied under the lock so that the log line can be built after it is released.
        loading = currentTimings_.modelLoading;
        variant = modelVariant_;
    }
    Logging::info("Loaded models for whisper size: " + std::string(description(variant)) + " in " +
                  twoDecimals(loading) + "s");
}

// The entry for callers that do not hold loadMutex_; loadModelsLocked already does and calls the
// Locked method directly.
void Velonskrit::loadTokenizerIfNeeded(std::stop_token stop) {
    std::scoped_lock lock(loadMutex_);
    loadTokenizerLocked(stop);
}

void Velonskrit::loadTokenizerLocked(const std::stop_token& stop) {
    // An existing tokenizer, whether loaded earlier or set by a caller, ends the work here, so the
    // multilingual flag and modelVariant_ also keep their values.
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on Velonskrit, skipping load");
        return;
    }
    const auto decoder = textDecoder();
    const auto logitsSize = decoder->logitsSize();
    const auto embedSize = audioEncoder()->embedSize();
    // Both sizes are needed to name the variant, and the variant decides which tokenizer to load,
    // so a missing one is reported as an unavailable tokenizer.
    if (!logitsSize || !embedSize) {
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    }
    // 51,864 tokens is the vocabulary of the English-only sizes.
    decoder->setIsModelMultilingual(*logitsSize != 51'864);
    // The vocabulary size alone is shared by several model sizes, so the embedding width separates
    // them: 384 is tiny and 512 is base.
    const ModelVariant variant = detectVariant(*logitsSize, *embedSize);
    {
        std::scoped_lock lock(mutex_);
        modelVariant_ = variant;
    }
    Logging::debug("Loading tokenizer for " + std::string(description(variant)));
    const auto start = Clock::now();

    std::vector<std::filesystem::path> searchPaths;
    // The model folder itself comes first, then the place below it where the hub client keeps the
    // tokenizer's repository. With no model folder the list stays empty and tokenizerFolder() is
    // the one location passed on.
    if (const auto folder = modelFolder()) {
        searchPaths.push_back(*folder);
        const platform::hub::HubApi hub(platform::hub::HubConfig{.downloadBase = *folder});
        searchPaths.push_back(hub.localRepoLocation(tokenizerRepository(variant)));
    }
    // Runs without mutex_, as it may take long; if it throws, no tokenizer and no time are stored.
    auto loaded = ModelUtilities::loadTokenizer(variant, tokenizerFolder(), searchPaths,
                                                useBackgroundDownloadSession(), stop);
    const double seconds = secondsSince(start);
    {
        std::scoped_lock lock(mutex_);
        currentTimings_.tokenizerLoadTime = seconds;
    }
    setTokenizer(std::move(loaded));
    Logging::debug("Loaded tokenizer in " + twoDecimals(seconds) + "s");
}

void Velonskrit::unloadModels() {
    // Waits for a running load to end, so models are not dropped while they are being loaded.
    std::scoped_lock lock(loadMutex_);
    setModelState(ModelState::unloading);
    const auto extractor = featureExtractor();
    const auto encoder = audioEncoder();
    const auto decoder = textDecoder();
    // The stages themselves stay in place and just give up their models. The tokenizer is kept
    // too, so a later load finds it and skips that part.
    if (auto* holder = asModelHolder(extractor)) holder->unloadModel();
    if (auto* holder = asModelHolder(encoder)) holder->unloadModel();
    if (auto* holder = asModelHolder(decoder)) holder->unloadModel();
    // Set once the holders are empty. From here ensureModelsLoaded loads the models again on the
    // next use.
    setModelState(ModelState::unloaded);
    Logging::info("Unloaded all models");
}

} // namespace velonskrit
