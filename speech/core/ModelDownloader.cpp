/*
 * Locates model files on disk and fetches them from a hub repository when they are missing. Each
 * hub operation bundles the configuration, the chosen download base and the offline choice into a
 * request, from which a fresh client is built. Resolving one model tries a model folder, then an
 * offline snapshot, then an online one, and checks each result for the wanted file. Fetching by
 * pattern instead inspects the local repository folder directly and goes online only when a
 * pattern has nothing complete there.
 */
#include "speech/core/ModelDownloader.hpp"

#include "speech/core/Logging.hpp"
#include "speech/core/ModelUtilities.hpp"

#include "platform/net/Http.hpp"
#include "platform/system/Cancellation.hpp"

#include <system_error>
#include <utility>

namespace quorincore {

namespace {

namespace fs = std::filesystem;

// Each call makes its own hub client: the downloader keeps no state beyond its configuration.
struct HubRequest {
    // Borrowed, not copied: a request must not outlive the downloader whose configuration it
    // refers to. The requests built below last for a single call.
    const ModelDownloadConfig& config;
    std::optional<fs::path> downloadBase;
    // Three states: an absent value is handed to the client as absent, which is not the same as
    // passing false.
    std::optional<bool> offline;
};

platform::hub::HubApi makeClient(const HubRequest& request) {
    return platform::hub::HubApi(platform::hub::HubConfig{
        .downloadBase = request.downloadBase,
        .hfToken = request.config.modelToken,
        .endpoint = request.config.endpoint,
        .useBackgroundSession = request.config.useBackgroundSession,
        .useOfflineMode = request.offline,
    });
}

fs::path hubLocalRepoFolder(const HubRequest& request) {
    return makeClient(request).localRepoLocation(request.config.modelRepo);
}

std::vector<std::string> hubListFiles(const HubRequest& request, const std::vector<std::string>& patterns,
                                      std::stop_token stop) {
    return makeClient(request).glob(request.config.modelRepo, patterns, request.config.revision, stop);
}

fs::path hubSnapshot(const HubRequest& request, const std::vector<std::string>& patterns,
                     const ModelDownloader::ProgressCallback& progress, std::stop_token stop) {
    // The wrapper lets callers pass no callback, since calling an empty std::function would throw.
    // It holds `progress` by reference, so it relies on the client not calling it after snapshot
    // returns.
    const platform::hub::ProgressHandler handler = [&progress](const platform::hub::Progress& update) {
        if (progress) progress(update);
    };
    return makeClient(request).snapshot(request.config.modelRepo, patterns, request.config.revision, handler,
                                        stop);
}

bool existsAt(const fs::path& path) {
    std::error_code error;
    // With an error code, a path that cannot be examined reads as not existing instead of
    // throwing.
    return fs::exists(path, error);
}

// Whether the pattern's fixed leading folders exist below `folder` and hold a complete file. A
// pattern whose first component holds a wildcard never counts as present.
bool hasLocalFiles(const std::string& pattern, const fs::path& folder) {
    fs::path candidate = folder;
    bool keptAny = false;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        const auto slash = pattern.find('/', start);
        const std::string component =
            pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? pattern.size() + 1 : slash + 1;
        if (component.empty()) continue;
        if (component.find('*') != std::string::npos) break;
        candidate /= component;
        keptAny = true;
    }
    if (!keptAny || !existsAt(candidate)) return false;
    // Present means at least one complete file: a download in progress or cut off leaves only
    // partial files (and maybe empty folders), which must not pass for a model on disk.
    std::error_code error;
    fs::recursive_directory_iterator walk(candidate, error);
    if (error) return false;
    // increment(error) is used because ++ would throw. A failed step also turns the iterator into
    // the end iterator, so a walk that breaks off gives false on either path.
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) return false;
        if (walk->is_regular_file(error) && !platform::net::isPartialDownload(walk->path())) return true;
    }
    return false;
}

} // namespace

std::string ModelInfo::searchPattern() const {
    return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

std::string ModelInfo::description() const {
    std::string text = name;
    if (version) text += "/" + *version;
    if (variant) text += "/" + *variant;
    return text;
}

std::string ModelInfo::debugDescription() const {
    // Stays in place for a value outside the four cases, such as one cast from an arbitrary
    // integer.
    std::string unit = "unknown";
    switch (computeUnits) {
    case platform::ml::MLComputeUnits::cpuOnly:
        unit = "cpuOnly";
        break;
    case platform::ml::MLComputeUnits::cpuAndGPU:
        unit = "cpuAndGPU";
        break;
    case platform::ml::MLComputeUnits::all:
        unit = "all";
        break;
    case platform::ml::MLComputeUnits::cpuAndNeuralEngine:
        unit = "cpuAndNeuralEngine";
        break;
    }
    return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") +
           ", variant: " + variant.value_or("nil") + ", computeUnit: " + unit + ")";
}

fs::path ModelInfo::folderURL(const fs::path& base) const {
    // An absent part adds no level here: base with variant fp16 and no version lies at base/fp16
    // below the given folder.
    fs::path folder = base / name;
    if (version) folder /= *version;
    if (variant) folder /= *variant;
    return folder;
}

std::optional<fs::path> ModelInfo::baseFolder(const fs::path& fileURL) const {
    // From "/cache/repo/base/fp16/" the trailing slash goes first, then fp16 is passed over and
    // base matches, giving "/cache/repo". The match nearest the file wins when the name occurs
    // twice. The has_relative_path test keeps a bare root, which has no filename and is its own
    // parent, from looping forever.
    fs::path current = fileURL;
    // "a/b/" names the same folder as "a/b".
    while (current.has_relative_path() && !current.has_filename()) current = current.parent_path();
    // Two elements are needed so that a match has a parent to return. The root counts as one:
    // "/base" yields "/", while a lone "base" yields nothing.
    while (std::distance(current.begin(), current.end()) >= 2) {
        if (current.filename() == name) return current.parent_path();
        current = current.parent_path();
    }
    return std::nullopt;
}

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

ModelDownloader::ModelDownloader(std::string endpoint, std::string modelRepo,
                                 std::optional<std::string> modelToken, std::string revision,
                                 bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{.downloadBase = std::nullopt,
                                          .modelRepo = std::move(modelRepo),
                                          .modelToken = std::move(modelToken),
                                          .modelFolder = std::nullopt,
                                          .useBackgroundSession = useBackgroundSession,
                                          .endpoint = std::move(endpoint),
                                          .revision = std::move(revision)}) {}

ModelDownloader::~ModelDownloader() = default;

namespace {

std::optional<fs::path> effectiveDownloadBase(const std::optional<fs::path>& argument,
                                              const ModelDownloadConfig& config) {
    // The call's argument wins over the configured base. Applying this twice gives the same
    // answer, so callers may pass on a base that was already settled, as resolveModel does.
    if (argument) return argument;
    if (config.downloadBase) return fs::path(*config.downloadBase);
    return std::nullopt;
}

} // namespace

fs::path ModelDownloader::downloadModel(const ModelInfo& info, const std::optional<fs::path>& downloadBase,
                                        std::optional<bool> offline, std::stop_token stop) const {
    const std::string pattern = info.searchPattern();
    const HubRequest request{config_, effectiveDownloadBase(downloadBase, config_), offline};
    // Absent counts as false for the log and the listing check only; the request above keeps the
    // caller's original value.
    const bool offlineMode = offline.value_or(false);
    if (offlineMode) {
        Logging::debug("[ModelDownloader] Searching for models matching \"" + pattern + "\" in " +
                       config_.modelRepo);
        // Listing first turns an offline miss into modelUnavailable before any snapshot is
        // attempted. resolveModel depends on a throw to learn that the cache lacks the model.
        if (hubListFiles(request, {pattern}, stop).empty()) {
            throw ModelDownloaderError(ModelDownloaderError::Kind::modelUnavailable,
                                       "No models found matching \"" + pattern + "\" in " +
                                           config_.modelRepo);
        }
    }
    Logging::debug("[ModelDownloader] Downloading model " + pattern +
                   " with offline mode: " + (offlineMode ? "true" : "false"));
    return hubSnapshot(request, {pattern}, {}, stop);
}

fs::path ModelDownloader::localRepoFolder(const std::optional<fs::path>& downloadBase) const {
    return hubLocalRepoFolder(
        HubRequest{config_, effectiveDownloadBase(downloadBase, config_), std::nullopt});
}

fs::path ModelDownloader::resolveModel(std::string_view modelFileName, const ModelInfo& info,
                                       const std::optional<fs::path>& modelFolder,
                                       const std::optional<fs::path>& downloadBase, bool downloadAllowed,
                                       const StateCallback& stateCallback, std::stop_token stop) const {
    const std::string file(modelFileName);
    std::optional<fs::path> folder = modelFolder;
    // The configured folder is consulted only when the call names none; the two are not tried in
    // turn.
    if (!folder && config_.modelFolder) folder = fs::path(*config_.modelFolder);
    // A miss here is not an error, and the search goes on to the cache. A hit returns without
    // calling stateCallback.
    if (folder) {
        if (auto found = findModelFile(info.folderURL(*folder), modelFileName)) {
            Logging::debug("[ModelDownloader] Found " + file + " in model folder");
            return *found;
        }
    }

    const std::optional<fs::path> base = effectiveDownloadBase(downloadBase, config_);
    std::optional<fs::path> cached;
    try {
        cached = downloadModel(info, base, true, stop);
    } catch (const platform::system::CancellationError&) {
        // This handler must come before the general one, so that a cancelled call ends here
        // instead of being taken for a cache miss and going on to download.
        throw;
    } catch (const std::exception&) {
        // Anything the offline attempt meets only means the local copy lacks the model.
        cached.reset();
    }
    if (cached) {
        // A successful snapshot shows only that something matched the pattern, so the wanted file
        // is still looked up. If it is absent, control falls through to the download.
        if (auto found = findModelFile(info.folderURL(*cached), modelFileName)) {
            Logging::debug("[ModelDownloader] Found existing " + file + " in cache");
            if (stateCallback) stateCallback(ModelState::downloaded);
            return *found;
        }
    }

    if (!downloadAllowed) {
        throw ModelDownloaderError(ModelDownloaderError::Kind::modelUnavailable,
                                   "No model found for " + file + " (download disabled)");
    }
    if (stateCallback) stateCallback(ModelState::downloading);
    // The offline choice is left absent instead of false. Errors are not caught this time, so the
    // caller sees the hub client's own exception.
    const fs::path repository = downloadModel(info, base, std::nullopt, stop);
    auto found = findModelFile(info.folderURL(repository), modelFileName);
    // Reached when the download worked but brought no such file; a listener has then heard
    // downloading and never hears downloaded.
    if (!found) {
        throw ModelDownloaderError(ModelDownloaderError::Kind::modelUnavailable,
                                   "No model found for " + file);
    }
    Logging::debug("[ModelDownloader] Downloaded " + file);
    if (stateCallback) stateCallback(ModelState::downloaded);
    return *found;
}

std::string ModelDownloader::resolveModelPath(std::string_view modelFileName, const ModelInfo& info,
                                              const std::optional<fs::path>& modelFolder,
                                              const std::optional<fs::path>& downloadBase,
                                              bool downloadAllowed, const StateCallback& stateCallback,
                                              std::stop_token stop) const {
    return resolveModel(modelFileName, info, modelFolder, downloadBase, downloadAllowed, stateCallback, stop)
        .string();
}

fs::path ModelDownloader::fetchModels(const std::vector<std::string>& patterns,
                                      const std::optional<fs::path>& downloadBase, bool downloadAllowed,
                                      const ProgressCallback& progress, std::stop_token stop) const {
    const std::optional<fs::path> base = effectiveDownloadBase(downloadBase, config_);
    const fs::path local = localRepoFolder(base);
    // Starting from true means an empty pattern list returns the local folder at once, without any
    // download and even when downloading is disallowed.
    bool allPresent = true;
    for (const auto& pattern : patterns) {
        if (!hasLocalFiles(pattern, local)) {
            allPresent = false;
            break;
        }
    }
    if (allPresent) {
        Logging::debug("[ModelDownloader] All models found in local cache at " + local.string());
        return local;
    }
    if (!downloadAllowed) {
        throw ModelDownloaderError(ModelDownloaderError::Kind::modelUnavailable,
                                   "No local models found for repo '" + config_.modelRepo +
                                       "' and download is disabled.");
    }
    Logging::info("[ModelDownloader] Downloading " + std::to_string(patterns.size()) + " model(s) from " +
                  config_.modelRepo + "...");
    // The whole pattern list is passed, including patterns already found locally, because the
    // check above stops at the first missing one.
    const fs::path snapshot = hubSnapshot(HubRequest{config_, base, std::nullopt}, patterns, progress, stop);
    Logging::info("[ModelDownloader] Download complete: " + snapshot.string());
    return snapshot;
}

std::vector<std::string> ModelDownloader::listModelFiles(const std::vector<std::string>& patterns,
                                                         const std::optional<fs::path>& downloadBase,
                                                         std::stop_token stop) const {
    return hubListFiles(HubRequest{config_, effectiveDownloadBase(downloadBase, config_), std::nullopt},
                        patterns, stop);
}

std::optional<fs::path> ModelDownloader::findModelFile(const fs::path& folder,
                                                       std::string_view modelFileName) const {
    fs::path candidate = ModelUtilities::detectModelURL(folder, modelFileName);
    // detectModelURL can name a path where nothing exists, so its answer counts only after this
    // test.
    if (!existsAt(candidate)) return std::nullopt;
    return candidate;
}

} // namespace quorincore
