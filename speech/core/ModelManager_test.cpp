/*
 * Checks the manager's state machine against a fake loader that records its calls and can fail or
 * block on demand. The fixture collects state transitions and log lines, so a test can compare
 * what the loader was asked to do with what observers were told. Many tests force a starting state
 * through setModelState instead of walking there, which works because the setter accepts any
 * state. The fixture and the loader guard their records with mutexes, since the concurrent test
 * runs operations on several threads.
 */
#include "speech/core/ModelManager.hpp"

#include "speech/core/Logging.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quorincore {
namespace {

using namespace std::chrono_literals;
using Transition = std::pair<ModelState, ModelState>;

// Stands in for real model files. Built without a folder, it makes the manager take the download
// path; built with one, it makes the manager adopt that folder. Calls are recorded as short
// strings such as "prewarm /models/local", so a test can compare their order and arguments in one
// step.
class FakeModelLoader : public ModelLoader {
public:
    FakeModelLoader() = default;
    explicit FakeModelLoader(std::string folder) : folder_(std::move(folder)) {}

    std::optional<std::string> modelFolder() const override { return folder_; }

    std::string downloadModels(ModelDownloader&, const ModelDownloader::ProgressCallback&,
                               std::stop_token) override {
        // Recorded before the gate and before a possible failure, so an attempt that blocks or
        // throws still shows up in calls(). The record must be made outside the locked block
        // below, because record() takes the same mutex.
        record("download");
        {
            std::unique_lock lock(mutex_);
            // The predicate makes the order irrelevant: a download that arrives after
            // releaseDownloads() finds the flag already false and does not wait.
            gateChanged_.wait(lock, [&] { return !downloadsHeld_; });
        }
        if (failDownload) throw std::runtime_error("network down");
        return "/models/downloaded";
    }

    void loadModels(const std::string& folderPath, bool prewarm, std::stop_token) override {
        // The prefix tells the two uses of this one method apart, so tests can see which value of
        // the prewarm flag the manager passed.
        record((prewarm ? "prewarm " : "load ") + folderPath);
        if (failLoad) throw std::runtime_error("corrupt weights");
    }

    void unloadModels() noexcept override { record("unload"); }

    void holdDownloads() {
        // Must be called before the operation starts; a download already past the gate is not
        // stopped.
        const std::scoped_lock lock(mutex_);
        downloadsHeld_ = true;
    }
    void releaseDownloads() {
        {
            const std::scoped_lock lock(mutex_);
            downloadsHeld_ = false;
        }
        // Notified after the lock is released, so woken threads can take the mutex at once.
        gateChanged_.notify_all();
    }
    std::vector<std::string> calls() const {
        const std::scoped_lock lock(mutex_);
        return calls_;
    }

    // These two flags are not guarded by the mutex, so tests set them while no operation is
    // running.
    bool failDownload = false;
    bool failLoad = false;

private:
    void record(std::string call) {
        const std::scoped_lock lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::optional<std::string> folder_;
    mutable std::mutex mutex_;
    std::condition_variable gateChanged_;
    bool downloadsHeld_ = false;     // guarded by mutex_
    std::vector<std::string> calls_; // guarded by mutex_
};

// The manager requires a non-null downloader, but the fake loader ignores the one it receives, so
// no test here transfers anything through it.
std::shared_ptr<ModelDownloader> makeDownloader() {
    return std::make_shared<ModelDownloader>(ModelDownloadConfig{
        .modelRepo = "owner/models", .endpoint = "http://127.0.0.1:9", .revision = "main"});
}

class ModelManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Debug level is needed because the "skipping" lines that several tests expect are logged
        // with Logging::debug.
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        // The logger is shared by the whole process and this callback captures the fixture, so
        // TearDown has to remove it before the fixture is destroyed.
        Logging::shared().setLoggingCallback([this](const std::string& line) {
            const std::scoped_lock lock(mutex_);
            logLines_.push_back(line);
        });
    }
    void TearDown() override {
        Logging::shared().setLogLevel(Logging::LogLevel::none);
        Logging::shared().setLoggingCallback({});
    }

    std::unique_ptr<ModelManager> makeManager(std::shared_ptr<FakeModelLoader> loader) {
        auto manager = std::make_unique<ModelManager>(std::move(loader), makeDownloader());
        // The callback captures the fixture, so the manager must not outlive it; tests keep the
        // manager in a local variable. The callback is installed before any operation, so
        // recording starts with the first change away from unloaded.
        manager->setModelStateCallback([this](ModelState from, ModelState to) {
            const std::scoped_lock lock(mutex_);
            transitions_.emplace_back(from, to);
        });
        return manager;
    }
    std::vector<Transition> transitions() const {
        // Returns a copy made under the lock, so the comparison in the test runs on data that no
        // callback can change.
        const std::scoped_lock lock(mutex_);
        return transitions_;
    }
    std::vector<std::string> logLines() const {
        const std::scoped_lock lock(mutex_);
        return logLines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Transition> transitions_; // guarded by mutex_
    std::vector<std::string> logLines_;   // guarded by mutex_
};

TEST_F(ModelManagerTest, SetterCallsTheCallbackOnlyOnChange) {
    auto manager = makeManager(std::make_shared<FakeModelLoader>());
    EXPECT_EQ(manager->modelState(), ModelState::unloaded);
    // A new manager is already unloaded, so this stores an equal value and must stay silent.
    manager->setModelState(ModelState::unloaded);
    EXPECT_TRUE(transitions().empty());
    manager->setModelState(ModelState::loading);
    EXPECT_EQ(transitions(), (std::vector<Transition>{{ModelState::unloaded, ModelState::loading}}));
}

TEST_F(ModelManagerTest, LoadingFromAModelFolderSkipsTheDownload) {
    const auto loader = std::make_shared<FakeModelLoader>("/models/local");
    auto manager = makeManager(loader);
    // One call covers the whole route: the unloaded state triggers downloadModels, which adopts
    // the folder, and loading then continues from downloaded.
    manager->loadModels();
    // There is no downloading state in the list, because adopting a folder goes straight from
    // unloaded to downloaded.
    EXPECT_EQ(transitions(), (std::vector<Transition>{{ModelState::unloaded, ModelState::downloaded},
                                                      {ModelState::downloaded, ModelState::loading},
                                                      {ModelState::loading, ModelState::loaded}}));
    EXPECT_EQ(loader->calls(), std::vector<std::string>{"load /models/local"});
    // The adopted folder is also stored as the model path, so both getters report the same value.
    EXPECT_EQ(manager->modelPath(), std::filesystem::path("/models/local"));
    EXPECT_EQ(manager->configuredModelFolder(), std::filesystem::path("/models/local"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"[ModelManager] modelFolder is set, skipping download",
                                                    "[ModelManager] Models loaded successfully"}));
}

// Walks through download, prewarm, load and unload in order. Each of the four operations makes two
// transitions, one on entry and one on completion, which gives the eight pairs below, each
// starting where the previous one ended.
TEST_F(ModelManagerTest, TypicalLifeReportsEveryStep) {
    const auto loader = std::make_shared<FakeModelLoader>();
    auto manager = makeManager(loader);
    manager->downloadModels();
    manager->prewarmModels();
    manager->loadModels();
    EXPECT_TRUE(manager->isLoaded());
    manager->unloadModels();
    EXPECT_EQ(transitions(), (std::vector<Transition>{
                                 {ModelState::unloaded, ModelState::downloading},
                                 {ModelState::downloading, ModelState::downloaded},
                                 {ModelState::downloaded, ModelState::prewarming},
                                 {ModelState::prewarming, ModelState::prewarmed},
                                 {ModelState::prewarmed, ModelState::loading},
                                 {ModelState::loading, ModelState::loaded},
                                 {ModelState::loaded, ModelState::unloading},
                                 {ModelState::unloading, ModelState::unloaded},
                             }));
    EXPECT_EQ(loader->calls(), (std::vector<std::string>{"download", "prewarm /models/downloaded",
                                                         "load /models/downloaded", "unload"}));
    // Unloading leaves the path in place, so it is still readable after the state is back to
    // unloaded.
    EXPECT_EQ(manager->modelPath(), std::filesystem::path("/models/downloaded"));
    // Unloading writes no log line, so the list ends with the load.
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "[ModelManager] Starting download process...",
                              "[ModelManager] Models downloaded to /models/downloaded",
                              "[ModelManager] Models prewarmed successfully",
                              "[ModelManager] Models loaded successfully",
                          }));
}

// Each row pairs an operation with a state from which it may not start. The loader has a folder so
// that the path lookup succeeds; without it the missing-path error would come first and hide the
// state error. The texts use the display names of the states, so prewarming appears as
// "Specializing".
TEST_F(ModelManagerTest, RefusesOperationsInTheWrongState) {
    enum class Operation { prewarm, load };
    const struct {
        ModelState state;
        Operation operation;
        const char* text;
    } cases[] = {
        {ModelState::loaded, Operation::prewarm, "Cannot prewarm in state: Loaded"},
        {ModelState::prewarming, Operation::prewarm, "Cannot prewarm in state: Specializing"},
        {ModelState::loading, Operation::prewarm, "Cannot prewarm in state: Loading"},
        {ModelState::unloading, Operation::prewarm, "Cannot prewarm in state: Unloading"},
        {ModelState::downloading, Operation::prewarm, "Cannot prewarm in state: Downloading"},
        {ModelState::downloading, Operation::load, "Cannot load in state: Downloading"},
        {ModelState::loading, Operation::load, "Cannot load in state: Loading"},
        {ModelState::prewarming, Operation::load, "Cannot load in state: Specializing"},
        {ModelState::unloading, Operation::load, "Cannot load in state: Unloading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto loader = std::make_shared<FakeModelLoader>("/models/local");
        auto manager = makeManager(loader);
        // Forces the state directly, since states such as loading otherwise exist only while an
        // operation is in progress.
        manager->setModelState(c.state);
        try {
            c.operation == Operation::prewarm ? manager->prewarmModels() : manager->loadModels();
            ADD_FAILURE() << "no error";
        } catch (const QuorinCoreError& error) {
            EXPECT_EQ(error.kind(), QuorinCoreError::Kind::invalidConfiguration);
            EXPECT_EQ(error.description(), c.text);
        }
        // The refusal happens before the first state change and before the loader is called, so
        // both must be untouched.
        EXPECT_EQ(manager->modelState(), c.state);
        EXPECT_TRUE(loader->calls().empty());
    }
}

// Covers operations that have nothing to do. They must not throw, change the state, notify the
// callback or reach the loader. A null logLine means that the operation is also expected to log
// nothing, as unloading does when nothing is loaded or prewarmed.
TEST_F(ModelManagerTest, SkipsWorkThatIsAlreadyDone) {
    const struct {
        const char* name;
        ModelState state;
        std::function<void(ModelManager&)> operation;
        const char* logLine;
    } cases[] = {
        {"prewarm when prewarmed", ModelState::prewarmed, [](ModelManager& m) { m.prewarmModels(); },
         "[ModelManager] Models already prewarmed, skipping"},
        {"load when loaded", ModelState::loaded, [](ModelManager& m) { m.loadModels(); },
         "[ModelManager] Models already loaded, skipping"},
        {"download when prewarmed", ModelState::prewarmed, [](ModelManager& m) { m.downloadModels(); },
         "[ModelManager] Models already downloaded (state: Specialized), skipping download"},
        {"unload when downloaded", ModelState::downloaded, [](ModelManager& m) { m.unloadModels(); },
         nullptr},
        {"unload when unloaded", ModelState::unloaded, [](ModelManager& m) { m.unloadModels(); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loader = std::make_shared<FakeModelLoader>("/models/local");
        auto manager = std::make_unique<ModelManager>(loader, makeDownloader());
        manager->setModelState(c.state);
        bool called = false;
        // Installed after the starting state is set, so that the setup transition does not count
        // as a call made by the operation.
        manager->setModelStateCallback([&](ModelState, ModelState) { called = true; });
        // The fixture keeps its log lines across all rows of the table, so only the lines added
        // after this point belong to the current one.
        const auto linesBefore = logLines().size();
        c.operation(*manager);
        EXPECT_FALSE(called);
        EXPECT_EQ(manager->modelState(), c.state);
        EXPECT_TRUE(loader->calls().empty());
        const auto lines = logLines();
        const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                             lines.end());
        EXPECT_EQ(added, c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>{});
    }
}

// Fixes the order of the two checks in loadModels. The state says loaded, which alone would give a
// quiet skip, but there is neither a stored path nor a loader folder, so the missing-path error
// must win.
TEST_F(ModelManagerTest, LoadingWithoutAnyModelPathFailsBeforeTheStateTest) {
    const auto loader = std::make_shared<FakeModelLoader>();
    auto manager = makeManager(loader);
    manager->setModelState(ModelState::loaded);
    try {
        manager->loadModels();
        ADD_FAILURE() << "no error";
    } catch (const QuorinCoreError& error) {
        EXPECT_EQ(error.kind(), QuorinCoreError::Kind::invalidConfiguration);
        EXPECT_EQ(error.description(),
                  "No model path available. Call downloadModels() first, or provide modelFolder.");
    }
    // An empty log shows that the call ended before the "already loaded" message.
    EXPECT_TRUE(logLines().empty());
}

// The state is forced without storing a path, so this also exercises the fallback to the loader's
// folder. Prewarmed is a valid start for loading, and the single recorded call shows that neither
// a download nor a second prewarm happens.
TEST_F(ModelManagerTest, LoadsFromPrewarmedWithoutPrewarming) {
    const auto loader = std::make_shared<FakeModelLoader>("/models/local");
    auto manager = makeManager(loader);
    manager->setModelState(ModelState::prewarmed);
    manager->loadModels();
    EXPECT_EQ(manager->modelState(), ModelState::loaded);
    EXPECT_EQ(loader->calls(), std::vector<std::string>{"load /models/local"});
}

// Checks that a loader exception arrives with its own message and that the state returns to
// unloaded. The expected path depends on how far the operation got: a failed download stores none,
// while the load and prewarm rows download successfully first and keep "/models/downloaded" after
// the later failure.
TEST_F(ModelManagerTest, LoaderFailuresReturnToUnloadedAndPassUnchanged) {
    const struct {
        const char* name;
        bool failDownload;
        std::function<void(ModelManager&)> operation;
        const char* message;
        std::optional<std::filesystem::path> modelPath;
        const char* logLine;
    } cases[] = {
        {"download", true, [](ModelManager& m) { m.downloadModels(); }, "network down", std::nullopt,
         "[ModelManager] Failed to download models: network down"},
        {"load", false, [](ModelManager& m) { m.loadModels(); }, "corrupt weights", "/models/downloaded",
         "[ModelManager] Failed to load models: corrupt weights"},
        {"prewarm", false, [](ModelManager& m) { m.prewarmModels(); }, "corrupt weights",
         "/models/downloaded", "[ModelManager] Failed to prewarm models: corrupt weights"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loader = std::make_shared<FakeModelLoader>();
        loader->failDownload = c.failDownload;
        // Exactly one flag is set per row, so the failure comes from the step the row names.
        loader->failLoad = !c.failDownload;
        auto manager = std::make_unique<ModelManager>(loader, makeDownloader());
        try {
            c.operation(*manager);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(manager->modelState(), ModelState::unloaded);
        EXPECT_EQ(manager->modelPath(), c.modelPath);
        // Only the last line is compared, because the download that precedes a failing load or
        // prewarm writes its own lines.
        EXPECT_EQ(logLines().back(), c.logLine);
    }
}

// Holding the download keeps the first load unfinished while the other callers start, so they can
// join it. The expected calls do not depend on thread timing: a caller that starts only after the
// load has ended finds the state loaded and returns without work.
TEST_F(ModelManagerTest, ConcurrentLoadRequestsShareOneLoad) {
    const auto loader = std::make_shared<FakeModelLoader>();
    loader->holdDownloads();
    auto manager = makeManager(loader);
    // Declared after the manager and therefore destroyed first. Futures from std::async wait for
    // their task on destruction, so no caller can still use the manager once it is gone.
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::async(std::launch::async, [&manager] { manager->loadModelsIfNeeded(); }));
    }
    loader->releaseDownloads();
    for (auto& caller : callers) {
        // The time limit turns a caller that never finishes into a reported failure before get()
        // would block on it.
        ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
        EXPECT_NO_THROW(caller.get());
    }
    EXPECT_EQ(loader->calls(), (std::vector<std::string>{"download", "load /models/downloaded"}));
    EXPECT_TRUE(manager->isLoaded());
    manager->loadModelsIfNeeded();
    // Still the one download and one load from before, since a loaded manager returns before
    // reaching the coordinator.
    EXPECT_EQ(loader->calls().size(), 2u);
}

// A failed shared load must not be remembered. The failure puts the state back to unloaded, so the
// second call starts over, and the record shows two download attempts but only one load, because
// the first attempt never got that far.
TEST_F(ModelManagerTest, LoadIfNeededPassesTheFailureAndTheNextCallTriesAgain) {
    const auto loader = std::make_shared<FakeModelLoader>();
    loader->failDownload = true;
    auto manager = makeManager(loader);
    EXPECT_THROW(manager->loadModelsIfNeeded(), std::runtime_error);
    loader->failDownload = false;
    manager->loadModelsIfNeeded();
    EXPECT_TRUE(manager->isLoaded());
    EXPECT_EQ(loader->calls(), (std::vector<std::string>{"download", "download", "load /models/downloaded"}));
}

// Pins down which states count for the two queries. Loading counts as downloaded or loaded,
// whereas prewarming and prewarmed do not; isLoaded accepts loaded alone.
TEST_F(ModelManagerTest, DownloadedOrLoadedStates) {
    const struct {
        ModelState state;
        bool downloadedOrLoaded;
    } cases[] = {
        {ModelState::unloading, false},   {ModelState::unloaded, false},   {ModelState::loading, true},
        {ModelState::loaded, true},       {ModelState::prewarming, false}, {ModelState::prewarmed, false},
        {ModelState::downloading, false}, {ModelState::downloaded, true},
    };
    auto manager = makeManager(std::make_shared<FakeModelLoader>());
    for (const auto& c : cases) {
        SCOPED_TRACE(description(c.state));
        // One manager serves all rows, jumping between states that no operation would connect,
        // such as unloaded to loading.
        manager->setModelState(c.state);
        EXPECT_EQ(manager->isDownloadedOrLoaded(), c.downloadedOrLoaded);
        EXPECT_EQ(manager->isLoaded(), c.state == ModelState::loaded);
    }
}

} // namespace

namespace custom {
// Adds no behaviour and exists for its name. It sits in a nested namespace so that the demangled
// name, "quorincore::custom::WhisperModelManager", has two qualifiers to strip; the scan moves its
// start to 12 and then to 20.
class WhisperModelManager : public ModelManager {
public:
    using ModelManager::ModelManager;
};
} // namespace custom

namespace {

TEST_F(ModelManagerTest, LogLinesNameTheDynamicType) {
    // Built directly instead of through makeManager, which creates the base class and would log as
    // "ModelManager".
    custom::WhisperModelManager manager(std::make_shared<FakeModelLoader>("/m"), makeDownloader());
    EXPECT_EQ(manager.loggerName(), "WhisperModelManager");
    manager.downloadModels();
    // The prefix comes from code in the base class, so this shows that the name follows the
    // object's dynamic type there too.
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"[WhisperModelManager] modelFolder is set, skipping download"});
}

} // namespace
} // namespace quorincore
