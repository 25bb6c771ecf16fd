/*
 * Runs ensureModels against a local fake hub and a temporary cache folder. The fixture points the
 * model registry at the fake server and gives it a file for each required path, so a test steers
 * the outcome by what it puts in the cache first or by switching to another server. The server's
 * record of requests and the captured log tell a cache hit from a transfer.
 */
#include "audio/tts/styletts2/StyleTTS2ResourceDownloader.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHubServer;
using platform::testing::TemporaryFolder;

constexpr const char* kRepo = "Quillandrovane/StyleTTS-2-coreml";

// Each required path as the hub holds it: a model folder as two files, others as one.
void addRequiredFiles(FakeHubServer& hub) {
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
        if (fs::path(name).extension() == ".mlmodelc") {
            hub.addFile(kRepo, name + "/model.mil", "program");
            hub.addFile(kRepo, name + "/coremldata.bin", "data");
        } else {
            hub.addFile(kRepo, name, "{}");
        }
    }
}

// An empty folder is enough to stand for a model in the lookup. A test that goes on to a download
// has to add the files the hub lists as well.
void writeCompleteBundle(const fs::path& bundle) {
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
        if (fs::path(name).extension() == ".mlmodelc")
            fs::create_directories(bundle / name);
        else
            platform::testing::writeFileBytes(bundle / name, "{}");
    }
}

class StyleTTS2ResourceDownloaderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the registry must be pointed at the
    // new hub's endpoint each time.
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        addRequiredFiles(hub);
    }
    [[nodiscard]] std::vector<std::string> fileRequests() const {
        auto paths = hub.requestedPaths();
        // Keeps the requests for file contents, which have this segment in their path, and drops
        // the others.
        std::erase_if(paths,
                      [](const std::string& p) { return p.find("/resolve/main/") == std::string::npos; });
        return paths;
    }
    FakeHubServer hub;
    TemporaryFolder cache{"styletts2-cache"};
};

TEST_F(StyleTTS2ResourceDownloaderTest, ACompleteCacheIsReturnedWithoutTouchingTheHubOrTheFiles) {
    const fs::path bundle = cache.path() / "Models" / "styletts2";
    writeCompleteBundle(bundle);
    // Damage inside a model folder goes unnoticed: only the 14 paths are tested.
    platform::testing::writeFileBytes(bundle / "compiled/styletts2_decoder_256.mlmodelc/model.mil",
                                      "garbage");
    platform::system::LogCapture log;
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureModels(cache.path()), bundle);
    EXPECT_TRUE(hub.requestedPaths().empty());
    // The comparison covers the whole log: a second message would mean that the call went on past
    // the lookup.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"StyleTTS2 models found in cache"});
}

TEST_F(StyleTTS2ResourceDownloaderTest, AMissingRootIsCreatedWithModelsAndTheBundleFetched) {
    // Neither folder level exists yet, so the call has to create both.
    const fs::path root = cache.path() / "not" / "yet";
    platform::system::LogCapture log;
    const auto bundle = StyleTTS2ResourceDownloader::ensureModels(root);
    EXPECT_EQ(bundle, root / "Models" / "styletts2");
    for (const auto& name : ModelNames::StyleTTS2::requiredModels())
        EXPECT_TRUE(fs::exists(bundle / name)) << name;
    // Compares the first message alone, leaving room for further ones during the transfer.
    EXPECT_EQ(log.messages().at(0), "Downloading StyleTTS2 bundle from HuggingFace...");
}

TEST_F(StyleTTS2ResourceDownloaderTest, OnlyTheMissingConfigurationIsFetched) {
    const fs::path bundle = cache.path() / "Models" / "styletts2";
    writeCompleteBundle(bundle);
    fs::remove(bundle / "config.json");
    // The model folders are still empty at this point. They get the same names and bytes the hub
    // holds, so that the download has nothing to fetch for them.
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
        if (fs::path(name).extension() != ".mlmodelc") continue;
        platform::testing::writeFileBytes(bundle / name / "model.mil", "program");
        platform::testing::writeFileBytes(bundle / name / "coremldata.bin", "data");
    }
    // Differs from the "{}" of the fixture, so the content read back below shows that the file
    // came from the hub.
    hub.addFile(kRepo, "config.json", "{\"model_type\": \"styletts2\"}");
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureModels(cache.path()), bundle);
    EXPECT_EQ(platform::testing::readFileBytes(bundle / "config.json"), "{\"model_type\": \"styletts2\"}");
    for (const auto& request : fileRequests())
        EXPECT_NE(request.find("config.json"), std::string::npos) << request;
}

// The repository download checks the required names itself; its error comes through unchanged.
TEST_F(StyleTTS2ResourceDownloaderTest, ARequiredPathTheHubLacksFailsTheDownload) {
    // Takes the place of the fixture's hub for this test and holds all required paths but
    // config.json. The cache is empty, so the call must go to the download.
    FakeHubServer partial;
    ModelRegistry::setBaseURL(partial.endpoint());
    for (const auto& name : ModelNames::StyleTTS2::requiredModels())
        if (name != "config.json")
            partial.addFile(kRepo, name + (fs::path(name).extension() == ".mlmodelc" ? "/model.mil" : ""),
                            "x");
    const auto error = platform::testing::thrown<DownloadUtils::HuggingFaceDownloadError>(
        [&] { (void)StyleTTS2ResourceDownloader::ensureModels(cache.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadUtils::HuggingFaceDownloadError::Kind::modelNotFound);
    EXPECT_EQ(error->description(), "Model file not found: config.json");
}

} // namespace
} // namespace corvandeli
