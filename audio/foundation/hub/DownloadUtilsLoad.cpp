// Loading a repository's models from the cache, with one purge and fresh download when the cache
// is damaged.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/SystemInfo.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "platform/hub/RepositoryPath.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

namespace {

// The function-local static is built on first use, once even when several threads log at the same
// time.
const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Examines the link itself, not its target, so a link whose target is gone counts as present. A
// path that is not found reads as absent instead of throwing.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Loads of one repository folder in this process take turns: a load that met another's download
// half done would take the folder for a damaged cache and delete it under that download.
class FolderTurn {
public:
    // Waits for the turn; throws platform::system::CancellationError when stopped while waiting.
    FolderTurn(const fs::path& folder, const std::stop_token& stop) {
        // weakly_canonical also works for a folder not created yet, so the first load of an empty
        // cache has a key. Relative, linked and absolute spellings of one folder give the same
        // key; the lexical form is the fallback when resolving fails.
        std::error_code error;
        const auto resolved = fs::weakly_canonical(folder, error);
        key_ = error ? fs::absolute(folder, error).lexically_normal().string() : resolved.string();
        Turns& turns = shared();
        std::unique_lock lock(turns.mutex);
        if (turns.busy.contains(key_)) {
            // The mutex is dropped while logging so that other loads can take or release turns
            // meanwhile. Whatever changes in that gap does no harm, because the wait below tests
            // the key again.
            lock.unlock();
            logger().info("Waiting for another load of " + key_);
            lock.lock();
        }
        // The wait gives false only when stop is requested while the folder is still busy.
        // Throwing from the constructor means the destructor does not run, so the turn of the load
        // that holds the folder is not erased.
        if (!turns.released.wait(lock, stop, [&] { return !turns.busy.contains(key_); }))
            throw platform::system::CancellationError();
        // Still under the lock that saw the key free, so two waiters cannot both claim the folder.
        turns.busy.insert(key_);
    }
    ~FolderTurn() {
        Turns& turns = shared();
        {
            std::scoped_lock lock(turns.mutex);
            turns.busy.erase(key_);
        }
        // All waiters share one condition variable whatever their folder. Waking just one could
        // pick a load of another folder, which would sleep again while the right one stays asleep.
        turns.released.notify_all();
    }
    // A copy would erase the key a second time and could end a turn that is still in use.
    FolderTurn(const FolderTurn&) = delete;
    FolderTurn& operator=(const FolderTurn&) = delete;

private:
    struct Turns {
        std::mutex mutex; // guards busy
        std::condition_variable_any released;
        std::set<std::string, std::less<>> busy; // folders whose load is running
    };
    static Turns& shared() {
        static Turns turns;
        return turns;
    }
    std::string key_;
};

} // namespace

// Decides whether loadModels purges, by the type of the error and then its code or kind. A missing
// "coremldata.bin" arrives as fileReadCorruptFile and gives true; a fileNoSuchFile gives false.
bool DownloadUtils::isDamagedCacheError(const std::exception& error) noexcept {
    if (const auto* file = dynamic_cast<const ModelFileError*>(&error)) {
        // A missing folder after the required files were found means a name the repository lacks.
        return file->code() == ModelFileError::Code::fileReadCorruptFile;
    }
    if (const auto* model = dynamic_cast<const platform::ml::MLModelError*>(&error)) {
        return model->kind() == platform::ml::MLModelError::Kind::io ||
               model->kind() == platform::ml::MLModelError::Kind::corrupt;
    }
    // Network, hub and cancellation errors end here, so stopping a load does not cost the user the
    // cache.
    return false;
}

namespace {

// One attempt; the caller holds the folder's turn.
DownloadUtils::LoadedModels loadOnce(Repo repo, const std::vector<std::string>& modelNames,
                                     const fs::path& directory, platform::ml::MLComputeUnits computeUnits,
                                     const std::optional<std::string>& variant,
                                     const DownloadUtils::ProgressHandler& progressHandler,
                                     std::stop_token stop) {
    using Compiling = DownloadUtils::Compiling;
    using Downloading = DownloadUtils::Downloading;
    const auto report = [&](double fraction, const DownloadUtils::DownloadPhase& phase) {
        DownloadUtils::report(progressHandler, fraction, phase);
    };
    {
        std::error_code error;
        // A directory that exists already is no error here.
        fs::create_directories(directory, error);
        if (error) throw platform::system::FileError("create folder", directory, error);
    }
    const fs::path repoFolder = directory / folderName(repo);
    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    for (const auto& name : required) platform::hub::checkRepositoryPath(name);
    // Only the presence of each name is tested, so a folder with files missing inside passes; the
    // checks in the loop below catch that. With no required names the test holds and nothing is
    // downloaded.
    if (std::all_of(required.begin(), required.end(),
                    [&](const std::string& name) { return pathExists(repoFolder / name); })) {
        logger().info("Found " + folderName(repo) + " locally, no download needed");
        report(0.5, Downloading{.completedFiles = 0, .totalFiles = 0});
    } else {
        logger().info("Models not found in cache at " + repoFolder.string());
        DownloadUtils::downloadRepo(repo, directory, variant, progressHandler, stop);
    }

    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    DownloadUtils::LoadedModels models;
    const auto n = std::ssize(modelNames);
    for (int64_t i = 0; i < n; ++i) {
        // MLModel::load gets no stop token, so a stop during a load takes effect before the next
        // model. During the last model it goes unnoticed and the models are returned.
        platform::system::throwIfCancelled(stop);
        const std::string& name = modelNames[static_cast<std::size_t>(i)];
        platform::hub::checkRepositoryPath(name);
        const fs::path modelPath = repoFolder / name;
        std::error_code error;
        // This status follows links, unlike pathExists, so a link with a lost target counts as
        // missing.
        const auto status = fs::status(modelPath, error);
        if (!fs::exists(status)) {
            throw ModelFileError(ModelFileError::Code::fileNoSuchFile, modelPath,
                                 "Model file not found: " + name);
        }
        if (!fs::is_directory(status)) {
            throw ModelFileError(ModelFileError::Code::fileReadCorruptFile, modelPath,
                                 "Model path is not a directory: " + name);
        }
        if (!pathExists(modelPath / "coremldata.bin")) {
            logger().error("Missing coremldata.bin in " + name);
            throw ModelFileError(ModelFileError::Code::fileReadCorruptFile, modelPath / "coremldata.bin",
                                 "Missing coremldata.bin in model: " + name);
        }
        // Reported before each load: two models give 0.5 and 0.75, and the 1.0 comes after the
        // loop. An empty list skips the loop, so nothing is divided by zero.
        report(0.5 + static_cast<double>(i) * 0.5 / static_cast<double>(n), Compiling{.modelName = name});
        const auto started = std::chrono::steady_clock::now();
        auto model = platform::ml::MLModel::load(modelPath, configuration);
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
        // A name given twice is loaded twice and keeps one entry, the later model.
        models.insert_or_assign(name, std::move(model));
        logger().info("Compiled model " + name + " in " + platform::system::fixed(elapsed.count(), 2) +
                      " ms :: " + SystemInfo::summary());
    }
    report(1.0, Compiling{.modelName = ""});
    return models;
}

} // namespace

DownloadUtils::LoadedModels
DownloadUtils::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                              const fs::path& directory, platform::ml::MLComputeUnits computeUnits,
                              const std::optional<std::string>& variant,
                              const ProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    // The turn must be a named object: a temporary would end its turn before loadOnce starts.
    const FolderTurn turn(directory / folderName(repo), stop);
    return loadOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
}

DownloadUtils::LoadedModels DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory,
                                                      platform::ml::MLComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const ProgressHandler& progressHandler,
                                                      std::stop_token stop) {
    SystemInfo::logOnce(logger());
    // One turn for both attempts and the purge between them.
    const FolderTurn turn(directory / folderName(repo), stop);
    // The handler only decides and logs. The purge and the second attempt stand after it, so an
    // error of the second attempt goes straight to the caller and there is no third.
    try {
        return loadOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
    } catch (const std::exception& error) {
        // A bare throw passes on the original error with its own type, which callers tell apart.
        if (!isDamagedCacheError(error)) throw;
        logger().warning(std::string("First load failed: ") + error.what());
    }
    logger().info("Deleting cache and re-downloading…");
    const fs::path repoFolder = directory / folderName(repo);
    // A failed deletion is logged and not thrown, so the second attempt runs in either case.
    try {
        if (platform::system::removeItem(repoFolder) == platform::system::RemoveResult::removed) {
            logger().info("Successfully deleted corrupted cache at " + repoFolder.string());
        }
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to delete cache: ") + error.what());
        logger().info("Will attempt to overwrite during re-download");
    }
    return loadOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
}

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) noexcept {
    std::error_code ignored;
    // The error_code overload reports a failure through its argument instead of throwing; a folder
    // that is not there is no failure.
    fs::remove_all(directory / folderName(repo), ignored);
}

void DownloadUtils::clearAllModelCaches() noexcept {
    std::error_code ignored;
    // remove_all reports through the error code, but finding the folders may throw, and an
    // exception leaving a noexcept function would end the program.
    try {
        fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
        fs::remove_all(platform::system::standardFolder(platform::system::StandardFolder::home) / ".cache" /
                           "corvandeli" / "Models",
                       ignored);
    } catch (const std::exception&) {
        // Never fails for the caller: a folder that cannot be named is not cleared.
    }
    logger().info("All model caches cleared");
}

} // namespace corvandeli
