/*
 * Exercises model paths, lookup order, caching and error reporting without leaving the machine.
 * Pure path and text rules are checked from tables, while the download tests run against a small
 * HTTP server on the loopback address that records each request it handles. A shared fixture pairs
 * that server with a temporary cache and captures log lines, so tests can compare returned paths,
 * state changes, log text and network traffic together. Several tests make a second call after
 * clearing the records, which proves that the cache alone answered.
 */
#include "speech/core/ModelDownloader.hpp"

#include "speech/core/Logging.hpp"

#include "platform/net/Http.hpp"
#include "platform/net/NetError.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorincore {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::testing::TemporaryFolder;
using platform::testing::writeFileBytes;

// The rows cover the four combinations of present and absent version and variant. They pin down
// the difference between the pattern, where an absent part becomes a wildcard, and the description
// and folder, where it vanishes.
TEST(ModelInfo, DerivedPathsAndTexts) {
    const struct {
        ModelInfo info;
        const char* searchPattern;
        const char* description;
        fs::path folder;
    } cases[] = {
        {{.variant = "fp16", .name = "base"}, "base/*/fp16/*", "base/fp16", "/root/base/fp16"},
        {{.name = "base"}, "base/*/*/*", "base", "/root/base"},
        {{.version = "v2", .variant = "int8", .name = "tiny"},
         "tiny/v2/int8/*",
         "tiny/v2/int8",
         "/root/tiny/v2/int8"},
        {{.version = "v2", .name = "tiny"}, "tiny/v2/*/*", "tiny/v2", "/root/tiny/v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.info.searchPattern(), c.searchPattern);
        EXPECT_EQ(c.info.description(), c.description);
        EXPECT_EQ(c.info.folderURL("/root"), c.folder);
    }
}

// Each named compute unit has a row, and the value cast from 9 matches no case in the switch, so
// it keeps the "unknown" text.
TEST(ModelInfo, DebugDescriptionNamesTheComputeUnits) {
    const struct {
        ModelInfo info;
        const char* expected;
    } cases[] = {
        {{.variant = "fp16", .name = "base", .computeUnits = MLComputeUnits::cpuOnly},
         "ModelInfo(name: base, version: nil, variant: fp16, computeUnit: cpuOnly)"},
        {{.version = "1", .name = "base", .computeUnits = MLComputeUnits::cpuAndGPU},
         "ModelInfo(name: base, version: 1, variant: nil, computeUnit: cpuAndGPU)"},
        {{.name = "base", .computeUnits = MLComputeUnits::all},
         "ModelInfo(name: base, version: nil, variant: nil, computeUnit: all)"},
        {{.name = "base", .computeUnits = MLComputeUnits::cpuAndNeuralEngine},
         "ModelInfo(name: base, version: nil, variant: nil, computeUnit: cpuAndNeuralEngine)"},
        {{.name = "base", .computeUnits = static_cast<MLComputeUnits>(9)},
         "ModelInfo(name: base, version: nil, variant: nil, computeUnit: unknown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.info.debugDescription(), c.expected);
    }
}

// The rows include the edges of the walk. A trailing slash is dropped before matching, "/base"
// still has the root as a parent, and "base/x" fails because once x is passed only one element is
// left.
TEST(ModelInfo, BaseFolderWalksUpToTheFolderNamedAfterTheModel) {
    const ModelInfo info{.variant = "fp16", .name = "base"};
    const struct {
        fs::path file;
        std::optional<fs::path> expected;
    } cases[] = {
        {"/cache/repo/base/fp16/AudioEncoder.mlmodelc/weights/weight.bin", fs::path("/cache/repo")},
        {"/cache/repo/base/fp16/", fs::path("/cache/repo")},
        {"/base", fs::path("/")},
        {"/cache/repo/tiny/fp16/model.mil", std::nullopt},
        {"base", std::nullopt},
        {"base/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(info.baseFolder(c.file), c.expected);
    }
}

TEST(ModelDownloaderError, DescriptionIsTheMessage) {
    const ModelDownloaderError error(ModelDownloaderError::Kind::modelUnavailable, "No model found for X");
    EXPECT_EQ(error.kind(), ModelDownloaderError::Kind::modelUnavailable);
    EXPECT_EQ(error.description(), "No model found for X");
    EXPECT_STREQ(error.what(), "No model found for X");
}

// The constructor only stores its arguments, so the endpoint is never contacted. The defaulted
// equality compares all seven fields, which makes a swapped or forgotten argument show up.
TEST(ModelDownloader, ConvenienceInitializerLeavesTheFoldersAbsent) {
    const ModelDownloader downloader("http://127.0.0.1:1", "owner/repo", "token", "v1", true);
    EXPECT_EQ(downloader.config(), (ModelDownloadConfig{.downloadBase = std::nullopt,
                                                        .modelRepo = "owner/repo",
                                                        .modelToken = "token",
                                                        .modelFolder = std::nullopt,
                                                        .useBackgroundSession = true,
                                                        .endpoint = "http://127.0.0.1:1",
                                                        .revision = "v1"}));
}

TEST(ModelDownloader, FindModelFileAnswersOnlyWhatExists) {
    const TemporaryFolder folder{"model-downloader"};
    const ModelDownloader downloader(ModelDownloadConfig{.modelRepo = "owner/repo", .revision = "main"});
    // An empty folder must give nothing, although detectModelURL still returns some candidate
    // path.
    EXPECT_EQ(downloader.findModelFile(folder.path(), "AudioEncoder"), std::nullopt);
    const fs::path package =
        folder.path() / "AudioEncoder.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel";
    fs::create_directories(package.parent_path());
    writeFileBytes(package, "model");
    EXPECT_EQ(downloader.findModelFile(folder.path(), "AudioEncoder"), package);
    // The package from the step above stays on disk, so this shows that a compiled folder wins
    // when both exist. An empty folder is enough, since only existence is tested.
    fs::create_directories(folder.path() / "AudioEncoder.mlmodelc");
    EXPECT_EQ(downloader.findModelFile(folder.path(), "AudioEncoder"),
              folder.path() / "AudioEncoder.mlmodelc");
}

TEST(ModelDownloader, ModelFolderHitNeedsNoHubAndReportsNoState) {
    const TemporaryFolder folder{"model-downloader"};
    const ModelInfo info{.variant = "fp16", .name = "base"};
    fs::create_directories(folder.path() / "base" / "fp16" / "AudioEncoder.mlmodelc");
    std::vector<std::string> lines;
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    // The logger is shared and the callback writes to the local `lines`, so it has to be removed
    // before this test returns.
    Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });

    const struct {
        const char* name;
        std::optional<std::string> configuredFolder;
        std::optional<fs::path> argumentFolder;
    } cases[] = {
        {"argument", std::nullopt, folder.path()},
        {"configuration", folder.path().string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        const ModelDownloader downloader(ModelDownloadConfig{
            .modelRepo = "owner/repo", .modelFolder = c.configuredFolder, .revision = "main"});
        std::vector<ModelState> states;
        // With downloads disallowed and no endpoint configured, only the model folder can satisfy
        // the call. A fall-through would end in an exception.
        const auto found = downloader.resolveModel("AudioEncoder", info, c.argumentFolder, std::nullopt,
                                                   false, [&](ModelState state) { states.push_back(state); });
        EXPECT_EQ(found, folder.path() / "base" / "fp16" / "AudioEncoder.mlmodelc");
        // The folder hit returns before any state is reported, unlike a cache hit, which reports
        // downloaded.
        EXPECT_TRUE(states.empty());
        EXPECT_EQ(lines, std::vector<std::string>{"[ModelDownloader] Found AudioEncoder in model folder"});
    }
    Logging::shared().setLogLevel(Logging::LogLevel::none);
    Logging::shared().setLoggingCallback({});
}

// A model hub on 127.0.0.1 serving one repository, "owner/models", at revision "main"; any other
// repository's listing answers 500.
class FakeHub {
public:
    // The order matters: routes are registered first, then the port is bound, then the serving
    // thread starts, and the constructor returns only after the server has answered once.
    explicit FakeHub(std::vector<std::string> paths) : paths_(std::move(paths)) {
        server_.Get(R"(/api/models/([^/]+/[^/]+)/revision/(.+))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        record(request);
                        // For "/api/models/owner/models/revision/main" the first group is
                        // "owner/models" and the second is "main". The request is recorded before
                        // this check, so refused listings show up in requests() too.
                        if (request.matches[1] != "owner/models" || request.matches[2] != "main") {
                            response.status = 500;
                            response.set_content("internal trouble", "text/plain");
                            return;
                        }
                        nlohmann::json listing = {{"siblings", nlohmann::json::array()}};
                        // The listing keeps the order of paths_, which the tests rely on when they
                        // compare file requests and listed names in sequence.
                        for (const auto& path : paths_) listing["siblings"].push_back({{"rfilename", path}});
                        response.set_content(listing.dump(), "application/json");
                    });
        server_.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& request,
                                                                     httplib::Response& response) {
            record(request);
            // The body is built from the requested file path, so files differ in content without
            // fixtures on disk. This route checks neither repository nor revision.
            response.set_content("content of " + std::string(request.matches[3]), "application/octet-stream");
        });
        // Binding on the constructing thread fixes port_ before the server thread exists, so
        // endpoint() needs no lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        // stop() is lost on a server whose accept loop has not started; an answer proves it has.
        if (!httplib::Client("127.0.0.1", port_).Get("/ready"))
            throw std::runtime_error("fake hub not ready");
        clear();
    }
    // Stopping makes listen_after_bind return. Without it, the join in the thread's destructor,
    // which runs right after this body, would wait forever.
    ~FakeHub() { server_.stop(); }
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "<path> <authorization header>" of every request, in order.
    [[nodiscard]] std::vector<std::string> requests() const {
        // Handlers append from server threads while the test reads, so a copy is made under the
        // lock instead of returning a reference.
        const std::scoped_lock lock(mutex_);
        return requests_;
    }
    void clear() {
        const std::scoped_lock lock(mutex_);
        requests_.clear();
    }

private:
    void record(const httplib::Request& request) {
        const std::scoped_lock lock(mutex_);
        requests_.push_back(request.path + " " + request.get_header_value("Authorization"));
    }

    // Constant after construction, which is why handlers read it without taking the mutex.
    const std::vector<std::string> paths_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_; // guarded by mutex_
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_; // last: joined before the server it runs dies
};

class ModelDownloaderHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        // The callback holds the fixture's address, so TearDown must remove it before the fixture
        // is destroyed. `lines` has no lock and relies on logging from the test's own thread.
        Logging::shared().setLoggingCallback([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override {
        Logging::shared().setLogLevel(Logging::LogLevel::none);
        Logging::shared().setLoggingCallback({});
    }

    [[nodiscard]] ModelDownloadConfig config(std::string repo = "owner/models") const {
        // modelFolder stays absent, so resolveModel starts at the cache unless a test passes a
        // folder. The token set here comes back in the recorded requests as a bearer header.
        return ModelDownloadConfig{.downloadBase = cache.path().string(),
                                   .modelRepo = std::move(repo),
                                   .modelToken = "secret",
                                   .endpoint = hub.endpoint(),
                                   .revision = "main"};
    }
    // The first "models" is the folder the hub client adds below its base; the last one is the
    // repository's own name.
    [[nodiscard]] fs::path repoFolder() const { return cache.path() / "models" / "owner" / "models"; }

    static void expectUnavailable(const std::function<void()>& operation, const std::string& text) {
        // Only ModelDownloaderError is caught. Any other exception leaves this helper and fails
        // the test, so an error of the wrong type cannot pass.
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const ModelDownloaderError& error) {
            EXPECT_EQ(error.kind(), ModelDownloaderError::Kind::modelUnavailable);
            EXPECT_EQ(error.description(), text);
        }
    }

    TemporaryFolder cache{"model-downloader"};
    // Two files belong to base/v1/fp16 and one each to int8 and tiny, with config.json at the top
    // level. The counts and orders expected below follow from this list.
    FakeHub hub{{"config.json", "base/v1/fp16/AudioEncoder.mlmodelc/model.mil",
                 "base/v1/fp16/AudioEncoder.mlmodelc/coremldata.bin",
                 "base/v1/int8/AudioEncoder.mlmodelc/model.mil",
                 "tiny/v1/fp16/TextDecoder.mlmodelc/model.mil"}};
    std::vector<std::string> lines;
};

TEST_F(ModelDownloaderHubTest, ResolveModelDownloadsOnceThenFindsTheCache) {
    const ModelDownloader downloader(config());
    const ModelInfo info{.version = "v1", .variant = "fp16", .name = "base"};
    std::vector<ModelState> states;
    const auto record = [&](ModelState state) { states.push_back(state); };
    const fs::path expected = repoFolder() / "base" / "v1" / "fp16" / "AudioEncoder.mlmodelc";

    EXPECT_EQ(downloader.resolveModel("AudioEncoder", info, std::nullopt, std::nullopt, true, record),
              expected);
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::downloaded}));
    // The offline attempt logs its search and then throws on the empty listing, before its own
    // "Downloading" line. That is why the only such line says false.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[ModelDownloader] Searching for models matching \"base/v1/fp16/*\" in owner/models",
                         "[ModelDownloader] Downloading model base/v1/fp16/* with offline mode: false",
                         "[ModelDownloader] Downloaded AudioEncoder",
                     }));
    // One listing and two file downloads. The offline attempt ahead of them sent nothing, or there
    // would be further entries.
    EXPECT_EQ(
        hub.requests(),
        (std::vector<std::string>{
            "/api/models/owner/models/revision/main Bearer secret",
            "/owner/models/resolve/main/base/v1/fp16/AudioEncoder.mlmodelc/model.mil Bearer secret",
            "/owner/models/resolve/main/base/v1/fp16/AudioEncoder.mlmodelc/coremldata.bin Bearer secret",
        }));
    // The server also offers the int8 variant, so its absence shows that the pattern limited the
    // download.
    EXPECT_FALSE(fs::exists(repoFolder() / "base" / "v1" / "int8"));

    hub.clear();
    lines.clear();
    states.clear();
    // Downloads are disallowed this time, so success can only come from the files the first call
    // left behind.
    EXPECT_EQ(downloader.resolveModelPath("AudioEncoder", info, std::nullopt, std::nullopt, false, record),
              expected.string());
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloaded});
    // Now the offline listing finds files, so the attempt gets as far as the line with offline
    // mode true.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[ModelDownloader] Searching for models matching \"base/v1/fp16/*\" in owner/models",
                         "[ModelDownloader] Downloading model base/v1/fp16/* with offline mode: true",
                         "[ModelDownloader] Found existing AudioEncoder in cache",
                     }));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelDownloaderHubTest, ResolveModelFailures) {
    const ModelDownloader downloader(config());
    std::vector<ModelState> states;
    const auto record = [&](ModelState state) { states.push_back(state); };

    // The given model folder does not exist. That alone is no failure: the search moves on to the
    // empty cache and stops only because downloading is disabled, before any state is reported.
    expectUnavailable(
        [&] {
            (void)downloader.resolveModel("AudioEncoder",
                                          ModelInfo{.version = "v1", .variant = "fp16", .name = "base"},
                                          cache.path() / "empty-model-folder", std::nullopt, false, record);
        },
        "No model found for AudioEncoder (download disabled)");
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(hub.requests().empty());

    // The download succeeds, but the model holds no such file.
    expectUnavailable(
        [&] {
            (void)downloader.resolveModel("AudioEncoder",
                                          ModelInfo{.version = "v1", .variant = "fp16", .name = "tiny"},
                                          std::nullopt, std::nullopt, true, record);
        },
        "No model found for AudioEncoder");
    // The tiny model holds only a TextDecoder, so the lookup after the download fails and
    // downloaded is never reported.
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloading});
}

TEST_F(ModelDownloaderHubTest, HubErrorsOfTheOnlineDownloadPassUnchanged) {
    // The fake hub answers 500 for this repository. resolveModel swallows whatever the offline
    // attempt throws, so the error seen here comes from the online one.
    const ModelDownloader downloader(config("owner/broken"));
    try {
        (void)downloader.resolveModel("AudioEncoder", ModelInfo{.name = "base"}, std::nullopt, std::nullopt,
                                      true);
        ADD_FAILURE() << "no error";
    } catch (const platform::net::NetError& error) {
        EXPECT_EQ(error.kind(), platform::net::NetError::Kind::httpStatus);
    }
}

TEST_F(ModelDownloaderHubTest, OfflineDownloadOfAMissingModelFails) {
    const ModelDownloader downloader(config());
    // Calling downloadModel directly shows the error that resolveModel would treat as a cache
    // miss.
    expectUnavailable(
        [&] {
            (void)downloader.downloadModel(ModelInfo{.version = "v1", .variant = "fp16", .name = "base"}, {},
                                           true);
        },
        "No models found matching \"base/v1/fp16/*\" in owner/models");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelDownloaderHubTest, FetchModelsDownloadsOnlyWhatIsMissing) {
    const ModelDownloader downloader(config());
    EXPECT_EQ(downloader.localRepoFolder(), repoFolder());

    // With no patterns nothing can be missing, so the folder comes back even though the cache is
    // empty and downloads are disallowed.
    EXPECT_EQ(downloader.fetchModels({}, std::nullopt, false), repoFolder());
    EXPECT_TRUE(hub.requests().empty());

    expectUnavailable([&] { (void)downloader.fetchModels({"base/v1/fp16/*"}, std::nullopt, false); },
                      "No local models found for repo 'owner/models' and download is disabled.");

    lines.clear();
    std::vector<platform::hub::Progress> updates;
    EXPECT_EQ(
        downloader.fetchModels({"base/v1/fp16/*", "config.json"}, std::nullopt, true,
                               [&](const platform::hub::Progress& update) { updates.push_back(update); }),
        repoFolder());
    ASSERT_FALSE(updates.empty());
    // Two files match the fp16 pattern and one is config.json, making three units. The log line
    // below says 2 because it counts patterns.
    EXPECT_EQ(updates.back().completedUnitCount, 3);
    EXPECT_EQ(updates.back().totalUnitCount, 3);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[ModelDownloader] Downloading 2 model(s) from owner/models...",
                                        "[ModelDownloader] Download complete: " + repoFolder().string()}));

    hub.clear();
    lines.clear();
    // Both patterns reduce to folders the previous call filled, base/v1/fp16 and the
    // AudioEncoder.mlmodelc folder inside it, so no download is needed.
    EXPECT_EQ(downloader.fetchModels({"base/v1/fp16/*", "base/v1/fp16/AudioEncoder.mlmodelc/*"}, std::nullopt,
                                     false),
              repoFolder());
    EXPECT_EQ(lines, std::vector<std::string>{"[ModelDownloader] All models found in local cache at " +
                                              repoFolder().string()});
    EXPECT_TRUE(hub.requests().empty());

    // A first component with a wildcard never counts as present.
    expectUnavailable([&] { (void)downloader.fetchModels({"*.json"}, std::nullopt, false); },
                      "No local models found for repo 'owner/models' and download is disabled.");
}

TEST_F(ModelDownloaderHubTest, OnlyCompleteFilesCountAsPresent) {
    const ModelDownloader downloader(config());
    const fs::path model = repoFolder() / "tiny" / "v1" / "fp16" / "TextDecoder.mlmodelc";
    fs::create_directories(model);
    const struct {
        const char* name;
        std::function<void()> prepare;
        bool present;
    } cases[] = {
        {"empty folder", [] {}, false},
        {"partial file only",
         [&] { writeFileBytes(platform::net::partialDownloadPath(model / "model.mil"), "half"); }, false},
        {"complete file", [&] { writeFileBytes(model / "model.mil", "whole"); }, true},
    };
    // The rows share one folder and build on each other, so their order matters: the partial file
    // is still there when the complete one is added beside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Downloads are disallowed, so a missing model shows up as an exception, and only that
        // turns this to false.
        bool present = true;
        try {
            (void)downloader.fetchModels({"tiny/v1/fp16/*"}, std::nullopt, false);
        } catch (const ModelDownloaderError&) {
            present = false;
        }
        EXPECT_EQ(present, c.present);
    }
}

TEST_F(ModelDownloaderHubTest, ListModelFilesAsTheHubListsThem) {
    const ModelDownloader downloader(config());
    // The result follows the hub's order, not that of the patterns: config.json comes first
    // although its pattern is second. The wildcard in the third component picks up both fp16 and
    // int8.
    EXPECT_EQ(downloader.listModelFiles({"base/v1/*/AudioEncoder.mlmodelc/model.mil", "*.json"}),
              (std::vector<std::string>{"config.json", "base/v1/fp16/AudioEncoder.mlmodelc/model.mil",
                                        "base/v1/int8/AudioEncoder.mlmodelc/model.mil"}));
}

} // namespace
} // namespace quorincore
