#pragma once

// Drives one set of models through download (or adoption of a folder that already holds them),
// prewarm, load and unload, keeping a ModelState that callers observe through a callback. The
// work on the files is done by a ModelLoader; the manager owns the order of the steps, the state
// checks, the state changes, the log lines and the errors.
//
//   ModelManager manager(std::make_shared<MyLoader>(), downloader);
//   manager.setModelStateCallback([](ModelState from, ModelState to) { ... });
//   manager.loadModelsIfNeeded();   // concurrent callers share one load
//
// Operations block and are meant to run off the main thread. Fields are safe to read from any
// thread, but the operations are not ordered against each other, except loadModelsIfNeeded,
// whose concurrent callers share one load. Errors: QuorinCoreError (invalidConfiguration) and
// whatever the loader throws, unchanged.

#include "speech/core/ModelDownloader.hpp"
#include "speech/core/ModelState.hpp"
#include "speech/core/QuorinCoreError.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace quorincore {

// Does the work on model files for a ModelManager. Implementations are shared by reference.
class ModelLoader {
public:
    virtual ~ModelLoader() = default;

    // A folder that already holds the models; when present, nothing is downloaded.
    [[nodiscard]] virtual std::optional<std::string> modelFolder() const = 0;

    // Makes the models present locally and returns the path of the folder that holds them.
    virtual std::string downloadModels(ModelDownloader& downloader,
                                       const ModelDownloader::ProgressCallback& progress,
                                       std::stop_token stop) = 0;

    // Loads the models of `folderPath`; with `prewarm` it only prewarms them.
    virtual void loadModels(const std::string& folderPath, bool prewarm, std::stop_token stop) = 0;

    // Releases the loaded models.
    virtual void unloadModels() noexcept = 0;
};

namespace detail {
class LoadModelsCoordinator;
}

class ModelManager {
public:
    using ModelStateCallback = std::function<void(ModelState oldState, ModelState newState)>;

    // Starts unloaded, without callback or model path. `loader` and `downloader` must not be null.
    ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader);
    virtual ~ModelManager();
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;
    ModelManager(ModelManager&&) = delete;
    ModelManager& operator=(ModelManager&&) = delete;

    [[nodiscard]] virtual ModelState modelState() const;
    // Stores the state; when it differs from the old one, calls the callback with (old, new) on
    // the calling thread.
    virtual void setModelState(ModelState state);

    [[nodiscard]] virtual ModelStateCallback modelStateCallback() const;
    virtual void setModelStateCallback(ModelStateCallback callback);

    // The folder of the models once downloaded or adopted; the manager never clears it.
    [[nodiscard]] virtual std::optional<std::filesystem::path> modelPath() const;
    virtual void setModelPath(std::optional<std::filesystem::path> path);

    // The loader's model folder as a path, if it has one.
    [[nodiscard]] virtual std::optional<std::filesystem::path> configuredModelFolder() const;

    // The unqualified name of the object's dynamic type ("ModelManager" for this class): the
    // prefix of every log line.
    [[nodiscard]] virtual const std::string& loggerName() const;

    // Returns at once when loaded; otherwise downloads and loads, sharing one load among all
    // callers that arrive while it runs. Every sharer receives its outcome. `stop` ends only this
    // caller's wait (CancellationError), never the shared load.
    virtual void loadModelsIfNeeded(std::stop_token stop = {});

    // Only when unloaded: adopts the loader's model folder, or has the loader download.
    virtual void downloadModels(const ModelDownloader::ProgressCallback& progress = {},
                                std::stop_token stop = {});
    // Downloads first when unloaded; prewarms from downloaded; nothing when prewarmed.
    virtual void prewarmModels(std::stop_token stop = {});
    // Downloads first when unloaded; loads from downloaded or prewarmed; nothing when loaded.
    virtual void loadModels(std::stop_token stop = {});
    // Only when loaded or prewarmed.
    virtual void unloadModels();

    // True when downloaded, loading or loaded.
    [[nodiscard]] virtual bool isDownloadedOrLoaded() const;
    [[nodiscard]] virtual bool isLoaded() const;

    [[nodiscard]] const std::shared_ptr<ModelDownloader>& downloader() const noexcept { return downloader_; }
    [[nodiscard]] const std::shared_ptr<ModelLoader>& loader() const noexcept { return loader_; }

private:
    [[nodiscard]] std::string requireModelPath() const;
    [[nodiscard]] std::string logPrefix() const;

    const std::shared_ptr<ModelDownloader> downloader_;
    const std::shared_ptr<ModelLoader> loader_;
    const std::unique_ptr<detail::LoadModelsCoordinator> coordinator_;

    mutable std::mutex mutex_;
    ModelState modelState_ = ModelState::unloaded;   // guarded by mutex_
    ModelStateCallback modelStateCallback_;          // guarded by mutex_
    std::optional<std::filesystem::path> modelPath_; // guarded by mutex_

    mutable std::once_flag loggerNameOnce_;
    mutable std::string loggerName_; // written once under loggerNameOnce_
};

} // namespace quorincore
