/*
 * Runs the G2P asset fetch against a fake hub and a temporary home folder. The fixture points the
 * model registry at the fake server and offers the three shared files plus one unrelated model.
 * The tests then read the resulting files and the server's list of requested paths, which tells a
 * real download from a call that found everything in place.
 */
#include "audio/tts/g2p/SharedG2PAssets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHubServer;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

constexpr const char* kRepo = "Quillandrovane/kokoro-82m-coreml";

class SharedG2PAssetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        hub.addFile(kRepo, "G2PEncoder.mlmodelc/coremldata.bin", "encoder");
        hub.addFile(kRepo, "G2PDecoder.mlmodelc/coremldata.bin", "decoder");
        hub.addFile(kRepo, "g2p_vocab.json", "{}");
        // Not part of the shared files: never fetched by this operation.
        hub.addFile(kRepo, "kokoro_21_5s.mlmodelc/coremldata.bin", "model");
    }
    [[nodiscard]] int64_t fileRequests() const {
        const auto paths = hub.requestedPaths();
        return std::count_if(paths.begin(), paths.end(), [](const std::string& p) {
            return p.find("/resolve/main/") != std::string::npos;
        });
    }

    FakeHubServer hub;
    TemporaryFolder home;
    // Has to stay declared after `home`, whose path it reads while it is being constructed.
    // Members are destroyed in reverse order, so it also goes before the folder does.
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
};

TEST_F(SharedG2PAssetsTest, DownloadsTheG2POnlyVariantIntoTheDefaultFolderOnce) {
    ensureSharedG2PAssets();
    const fs::path kokoro = home.path() / ".cache" / "corvandeli" / "Models" / "kokoro";
    EXPECT_EQ(platform::system::readFile(kokoro / "G2PEncoder.mlmodelc" / "coremldata.bin"), "encoder");
    EXPECT_TRUE(fs::exists(kokoro / "G2PDecoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(kokoro / "g2p_vocab.json"));
    EXPECT_FALSE(fs::exists(kokoro / "kokoro_21_5s.mlmodelc"));

    // The count covers all requests, so an equal number afterwards shows that the second call did
    // not contact the hub at all.
    const auto before = hub.requestedPaths().size();
    ensureSharedG2PAssets();
    EXPECT_EQ(hub.requestedPaths().size(), before);
}

TEST_F(SharedG2PAssetsTest, PresentFilesCountByExistenceAndOneMissingNameFetchesOnlyWhatLacks) {
    TemporaryFolder models;
    const fs::path kokoro = models.path() / "kokoro";
    // Empty folders are enough for the two models, because only the top-level names are looked up
    // and not what is inside them.
    fs::create_directories(kokoro / "G2PEncoder.mlmodelc");
    fs::create_directories(kokoro / "G2PDecoder.mlmodelc");
    platform::system::writeFileAtomically(kokoro / "g2p_vocab.json", "local");
    ensureSharedG2PAssets(models.path());
    EXPECT_TRUE(hub.requestedPaths().empty());

    fs::remove(kokoro / "g2p_vocab.json");
    // The hub offers "encoder" for this file, so reading "kept" afterwards shows that the download
    // left the local copy alone.
    platform::system::writeFileAtomically(kokoro / "G2PEncoder.mlmodelc" / "coremldata.bin", "kept");
    ensureSharedG2PAssets(models.path());
    EXPECT_EQ(platform::system::readFile(kokoro / "g2p_vocab.json"), "{}");
    EXPECT_EQ(platform::system::readFile(kokoro / "G2PEncoder.mlmodelc" / "coremldata.bin"), "kept");
    // With a folder given, the default one is not even computed, so no cache root appears under
    // the home folder.
    EXPECT_FALSE(fs::exists(home.path() / ".cache"));
}

TEST_F(SharedG2PAssetsTest, AHubFailureReachesTheCaller) {
    // Only the vocabulary file fails here; the expected error text names that file.
    hub.setFault("/" + std::string(kRepo) + "/resolve/main/g2p_vocab.json", {.status = 404});
    TemporaryFolder models;
    const auto error =
        thrown<DownloadUtils::HuggingFaceDownloadError>([&] { ensureSharedG2PAssets(models.path()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), DownloadUtils::HuggingFaceDownloadError::Kind::downloadFailed);
    EXPECT_EQ(error->description(),
              "Failed to download g2p_vocab.json: The operation couldn’t be completed. (HTTP error 404.)");
}

} // namespace
} // namespace corvandeli
