/*
 * Takes one set of models from absent to loaded and back, with a mutex-guarded state deciding
 * which step may run next. Prewarming and loading first fetch or adopt the files when nothing is
 * present, then resolve a folder path, check the state, and hand the slow work to the loader with
 * no lock held. A loader exception puts the state back to unloaded, is logged, and reaches the
 * caller unchanged. State changes go through setModelState, so the callback sees each real
 * transition.
 */
#include "speech/core/ModelManager.hpp"

#include "speech/core/LoadModelsCoordinator.hpp"
#include "speech/core/Logging.hpp"

#include "platform/system/ExceptionText.hpp"

#include <cassert>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>
#include <utility>

namespace quorincore {

namespace {

// "ns::Outer<int>::Name" -> "Name".
std::string unqualifiedTypeName(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, so the pointer is released with std::free
    // rather than delete.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // If demangling fails, the raw type name is scanned instead, so the function still returns a
    // usable label.
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    int depth = 0;
    std::size_t start = 0;
    std::size_t end = name.size();
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<') {
            // Only an outermost '<' ends the name, which drops trailing template arguments:
            // "Outer<int>" gives "Outer".
            if (depth == 0) end = i;
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            // A "::" outside angle brackets starts a new candidate and cancels the earlier end. In
            // "ns::Outer<int>::Name", start goes from 4 to 16 and end from 9 back to 20, which
            // leaves "Name".
            start = i + 2;
            end = name.size();
            ++i;
        }
    }
    return name.substr(start, end - start);
}

} // namespace

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader)
    : downloader_(std::move(downloader)), loader_(std::move(loader)),
      coordinator_(std::make_unique<detail::LoadModelsCoordinator>()) {
    assert(loader_ && downloader_);
}

// Defined here because the header only forward-declares the coordinator, and unique_ptr needs the
// complete type to delete it.
ModelManager::~ModelManager() = default;

ModelState ModelManager::modelState() const {
    const std::scoped_lock lock(mutex_);
    return modelState_;
}

void ModelManager::setModelState(ModelState state) {
    ModelState old{};
    ModelStateCallback callback;
    {
        const std::scoped_lock lock(mutex_);
        old = std::exchange(modelState_, state);
        if (old == state) return;
        // The callback is copied under the lock but called after it is released, so it may call
        // back into the manager without deadlocking on the non-recursive mutex.
        callback = modelStateCallback_;
    }
    if (callback) callback(old, state);
}

ModelManager::ModelStateCallback ModelManager::modelStateCallback() const {
    const std::scoped_lock lock(mutex_);
    return modelStateCallback_;
}

void ModelManager::setModelStateCallback(ModelStateCallback callback) {
    const std::scoped_lock lock(mutex_);
    modelStateCallback_ = std::move(callback);
}

std::optional<std::filesystem::path> ModelManager::modelPath() const {
    const std::scoped_lock lock(mutex_);
    return modelPath_;
}

void ModelManager::setModelPath(std::optional<std::filesystem::path> path) {
    const std::scoped_lock lock(mutex_);
    modelPath_ = std::move(path);
}

std::optional<std::filesystem::path> ModelManager::configuredModelFolder() const {
    const auto folder = loader_->modelFolder();
    if (!folder) return std::nullopt;
    return std::filesystem::path(*folder);
}

const std::string& ModelManager::loggerName() const {
    // Computed on first use, not in the constructor, where typeid would still name ModelManager
    // for a derived object. Later calls return the same string, so the reference stays valid as
    // long as the manager.
    std::call_once(loggerNameOnce_, [this] { loggerName_ = unqualifiedTypeName(typeid(*this)); });
    return loggerName_;
}

std::string ModelManager::logPrefix() const {
    // The bracket is left open; callers append "] " and their message.
    return "[" + loggerName();
}

std::string ModelManager::requireModelPath() const {
    // A stored path wins over the loader's folder, which serves as fallback when the state was set
    // without a download.
    if (const auto path = modelPath()) return path->string();
    if (auto folder = loader_->modelFolder()) return *folder;
    throw QuorinCoreError(QuorinCoreError::Kind::invalidConfiguration,
                          "No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::downloadModels(const ModelDownloader::ProgressCallback& progress, std::stop_token stop) {
    if (const ModelState state = modelState(); state != ModelState::unloaded) {
        Logging::debug(logPrefix() + "] Models already downloaded (state: " +
                       std::string(description(state)) + "), skipping download");
        return;
    }
    if (const auto folder = loader_->modelFolder()) {
        Logging::debug(logPrefix() + "] modelFolder is set, skipping download");
        // The path is stored before the state changes, so a callback that sees downloaded can
        // already read modelPath(). The download branch below keeps the same order.
        setModelPath(std::filesystem::path(*folder));
        setModelState(ModelState::downloaded);
        return;
    }
    Logging::info(logPrefix() + "] Starting download process...");
    setModelState(ModelState::downloading);
    std::string path;
    try {
        path = loader_->downloadModels(*downloader_, progress, stop);
    } catch (...) {
        setModelState(ModelState::unloaded);
        Logging::error(logPrefix() + "] Failed to download models: " +
                       platform::system::exceptionText(std::current_exception()));
        throw;
    }
    setModelPath(std::filesystem::path(path));
    setModelState(ModelState::downloaded);
    Logging::info(logPrefix() + "] Models downloaded to " + path);
}

void ModelManager::prewarmModels(std::stop_token stop) {
    if (modelState() == ModelState::unloaded) downloadModels({}, stop);
    const std::string path = requireModelPath();
    // Read again because the download above may have moved the state from unloaded to downloaded.
    // A loaded manager is refused here, not skipped.
    const ModelState state = modelState();
    if (state == ModelState::prewarmed) {
        Logging::debug(logPrefix() + "] Models already prewarmed, skipping");
        return;
    }
    if (state != ModelState::downloaded) {
        throw QuorinCoreError(QuorinCoreError::Kind::invalidConfiguration,
                              "Cannot prewarm in state: " + std::string(description(state)));
    }
    setModelState(ModelState::prewarming);
    try {
        loader_->loadModels(path, true, stop);
    } catch (...) {
        // Only the state is reset; the stored path stays. The next attempt starts from unloaded
        // and so passes through downloadModels again.
        setModelState(ModelState::unloaded);
        Logging::error(logPrefix() + "] Failed to prewarm models: " +
                       platform::system::exceptionText(std::current_exception()));
        throw;
    }
    setModelState(ModelState::prewarmed);
    Logging::info(logPrefix() + "] Models prewarmed successfully");
}

void ModelManager::loadModels(std::stop_token stop) {
    if (modelState() == ModelState::unloaded) downloadModels({}, stop);
    // The path test comes before the state test, also when the state says loaded.
    const std::string path = requireModelPath();
    const ModelState state = modelState();
    if (state == ModelState::loaded) {
        Logging::debug(logPrefix() + "] Models already loaded, skipping");
        return;
    }
    if (state != ModelState::downloaded && state != ModelState::prewarmed) {
        throw QuorinCoreError(QuorinCoreError::Kind::invalidConfiguration,
                              "Cannot load in state: " + std::string(description(state)));
    }
    setModelState(ModelState::loading);
    try {
        loader_->loadModels(path, false, stop);
    } catch (...) {
        setModelState(ModelState::unloaded);
        Logging::error(logPrefix() + "] Failed to load models: " +
                       platform::system::exceptionText(std::current_exception()));
        throw;
    }
    setModelState(ModelState::loaded);
    Logging::info(logPrefix() + "] Models loaded successfully");
}

void ModelManager::unloadModels() {
    const ModelState state = modelState();
    if (state != ModelState::loaded && state != ModelState::prewarmed) return;
    setModelState(ModelState::unloading);
    // The loader's unloadModels is noexcept, so no rollback is needed between the two state
    // changes.
    loader_->unloadModels();
    setModelState(ModelState::unloaded);
}

void ModelManager::loadModelsIfNeeded(std::stop_token stop) {
    if (modelState() == ModelState::loaded) return;
    // The shared load gets no stop token: a caller that gives up must not end it for the others.
    coordinator_->run(
        [this] {
            // Checked again because another load may have finished between the caller's first test
            // and the start of this work.
            if (modelState() == ModelState::loaded) return;
            downloadModels();
            loadModels();
        },
        stop);
}

bool ModelManager::isDownloadedOrLoaded() const {
    const ModelState state = modelState();
    // Prewarming and prewarmed give false, although both come after a download.
    return state == ModelState::downloaded || state == ModelState::loading || state == ModelState::loaded;
}

bool ModelManager::isLoaded() const {
    return modelState() == ModelState::loaded;
}

} // namespace quorincore
