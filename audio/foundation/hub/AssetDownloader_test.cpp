/*
 * Exercises the downloader against a fake hub server and a temporary folder, in both transfer
 * modes. The cases cover a fresh download and a replacement, a file that is kept without asking
 * the hub, and refused requests. Besides the returned values they check the log lines, the
 * requests the hub saw and the names left in the folder.
 */
#include "audio/foundation/hub/AssetDownloader.hpp"

#include <gtest/gtest.h>

#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHubServer;

class AssetDownloaderTest : public ::testing::Test {
protected:
    // Each test starts with this one file on the hub; other paths are expected to answer 404.
    void SetUp() override { hub.addFile("o/r", "vocab.json", "{\"a\":1}"); }
    std::string url(const std::string& path) const { return hub.endpoint() + "/o/r/resolve/main/" + path; }
    [[nodiscard]] std::vector<fs::path> entries(const fs::path& folder) const {
        std::vector<fs::path> found;
        // Iteration order is unspecified, which does not matter here because each expected list
        // holds a single name.
        for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
        return found;
    }

    FakeHubServer hub;
    platform::testing::TemporaryFolder folder{"corvandeli-assets"};
    AppLogger logger{"AssetDownloaderTest"};
};

TEST_F(AssetDownloaderTest, BothModesIntoNewFolders) {
    // Each mode gets its own folder, "d" or "f", that does not exist yet, so both passes have to
    // create the parents themselves.
    for (const bool fileMode : {false, true}) {
        SCOPED_TRACE(fileMode);
        const auto destination = folder.path() / (fileMode ? "f" : "d") / "deep" / "vocab.json";
        AssetDownloader::Descriptor descriptor{.description = "test vocabulary",
                                               .remoteURL = url("vocab.json"),
                                               .destinationURL = destination,
                                               .skipIfExists = false};
        // The descriptor starts out in data mode, so only the other mode has to be set.
        if (fileMode) descriptor.transferMode = AssetDownloader::FileMode{AssetDownloader::defaultFileMover};
        platform::system::LogCapture capture;
        EXPECT_EQ(AssetDownloader::ensure(descriptor, logger), destination);
        EXPECT_EQ(platform::system::readFile(destination), "{\"a\":1}");
        // Compared before the second download, whose messages would otherwise be in the list too.
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{"Downloading test vocabulary…",
                                            "Cached test vocabulary at " + destination.string()}));
        // Again over an existing file: replaced, and nothing else left in the folder.
        hub.addFile("o/r", "vocab.json", "{\"a\":2}");
        (void)AssetDownloader::ensure(descriptor, logger);
        EXPECT_EQ(platform::system::readFile(destination), "{\"a\":2}");
        EXPECT_EQ(entries(destination.parent_path()), std::vector<fs::path>{"vocab.json"});
        // Puts the first body back, because the file mode pass expects to read it from its first
        // download.
        hub.addFile("o/r", "vocab.json", "{\"a\":1}");
    }
}

TEST_F(AssetDownloaderTest, AnExistingFileIsTrustedWhenAsked) {
    const auto destination = folder.path() / "vocab.json";
    platform::system::writeFileAtomically(destination, "mine");
    platform::system::LogCapture capture;
    (void)AssetDownloader::ensure(
        {.description = "v", .remoteURL = url("vocab.json"), .destinationURL = destination}, logger);
    // skipIfExists is left at its default of true. No request and no message show that ensure
    // returned before doing either, and the differing content shows that it is not compared with
    // the hub's.
    EXPECT_TRUE(hub.requestedPaths().empty());
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(platform::system::readFile(destination), "mine");
}

TEST_F(AssetDownloaderTest, AFailedAnswerLeavesTheDestinationAndNoTemporaryFile) {
    // Both modes fail against this same file, so the second pass also proves that the first one
    // left "old" in place.
    const auto destination = folder.path() / "voice.bin";
    platform::system::writeFileAtomically(destination, "old");
    for (const bool fileMode : {false, true}) {
        AssetDownloader::Descriptor descriptor{.description = "CosyVoice3 speech embedding table",
                                               .remoteURL = url("missing.bin"),
                                               .destinationURL = destination,
                                               .skipIfExists = false};
        if (fileMode) descriptor.transferMode = AssetDownloader::FileMode{AssetDownloader::defaultFileMover};
        // File mode gets its 404 as a NetError and data mode as a response; the same expectations
        // for both hold ensure to translating the former.
        const auto error = platform::testing::thrown<AssetDownloaderError>(
            [&] { (void)AssetDownloader::ensure(descriptor, logger); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), AssetDownloaderError::Kind::invalidResponse);
        EXPECT_EQ(error->status(), 404);
        EXPECT_EQ(error->description(),
                  "Unexpected response (status 404) while downloading CosyVoice3 speech embedding table");
        EXPECT_EQ(platform::system::readFile(destination), "old");
        // A temporary file left behind would show up here as a second, dot-prefixed name.
        EXPECT_EQ(entries(folder.path()), std::vector<fs::path>{"voice.bin"});
    }
    // fetchData has its own status check, so its success and its failure are tested apart from
    // ensure.
    EXPECT_EQ(AssetDownloader::fetchData(url("vocab.json"), "v", logger), "{\"a\":1}");
    const auto error = platform::testing::thrown<AssetDownloaderError>(
        [&] { (void)AssetDownloader::fetchData(url("nope"), "v", logger); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), AssetDownloaderError::Kind::invalidResponse);
    EXPECT_EQ(error->description(), "Unexpected response (status 404) while downloading v");
}

} // namespace
} // namespace corvandeli
