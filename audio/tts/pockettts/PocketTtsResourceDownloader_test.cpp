/*
 * Runs the downloader against a local fake hub and a temporary cache folder, so each test sees
 * both the files written and the requests made. The fixture publishes an English pack and the Mimi
 * encoder, while voices are added by the test that needs them. Most checks compare the number of
 * file requests before and after a second call to prove that the cache was used. The failure tests
 * also check that nothing was left on disk.
 */
#include "audio/tts/pockettts/PocketTtsResourceDownloader.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/testing/PocketTtsFixturePack.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace D = PocketTtsResourceDownloader;
using platform::hub::testing::FakeHubServer;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

constexpr const char* kRepo = "Quillandrovane/pocket-tts-coreml";

class PocketTtsResourceDownloaderTest : public ::testing::Test {
protected:
    // The registry's base address is shared beyond this fixture, so it is pointed at this test's
    // own hub before anything is fetched. The voice snapshot is only written to the source folder
    // here and not published, which leaves the hub without voices by default.
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        testing::writePocketTtsPack(source.path() / "english");
        hub.addFolder(kRepo, "v2/english", source.path() / "english");
        testing::writeMimiEncoder(source.path() / "mimi_encoder.mlmodelc");
        hub.addFolder(kRepo, "mimi_encoder.mlmodelc", source.path() / "mimi_encoder.mlmodelc");
        testing::writeVoiceSnapshot(source.path() / "marius.safetensors", 6, 2, 0.5F, 2);
    }
    [[nodiscard]] fs::path repo() const { return cache.path() / "Models" / "pocket-tts"; }
    [[nodiscard]] fs::path pack() const { return repo() / "v2" / "english"; }
    // Counts file downloads only: other requests to the hub lack "/resolve/main/" in their path
    // and add 0, since the comparison yields false.
    [[nodiscard]] int64_t fileRequests() const {
        int64_t count = 0;
        for (const auto& path : hub.requestedPaths())
            count += path.find("/resolve/main/") != std::string::npos;
        return count;
    }

    FakeHubServer hub;
    TemporaryFolder source;
    TemporaryFolder cache;
};

// The hub's pack serves both precisions, so the missing "flowlm_step.mlmodelc" shows that the int8
// fetch removed it after the download.
TEST_F(PocketTtsResourceDownloaderTest, FetchesAPackOnceAndKeepsOnlyThePrecisionsStepModel) {
    EXPECT_EQ(D::ensureLanguagePack(PocketTtsLanguage::english, cache.path(), PocketTtsPrecision::int8),
              pack());
    for (const char* entry : {"cond_step.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder.mlmodelc",
                              "mimi_decoder.mlmodelc", "constants_bin/tokenizer.model"})
        EXPECT_TRUE(fs::exists(pack() / entry)) << entry;
    EXPECT_FALSE(fs::exists(pack() / "flowlm_step.mlmodelc"));

    // Complete: nothing more is fetched.
    const auto before = fileRequests();
    // The pack now lacks the fp16 step model, yet the int8 request must still regard it as
    // complete.
    EXPECT_EQ(D::ensureLanguagePack(PocketTtsLanguage::english, cache.path(), PocketTtsPrecision::int8),
              pack());
    EXPECT_EQ(fileRequests(), before);
}

// Covers both sides of the early return in ensureLanguagePack: a pack with one required entry
// missing is downloaded, and a complete one is neither downloaded nor tidied up.
TEST_F(PocketTtsResourceDownloaderTest, ACompletePackIsUsedAsItIsAndAnIncompleteOneFetchedAgain) {
    testing::writePocketTtsPack(pack(), {.writeConstants = false});
    // Without "constants_bin" the pack is fetched again.
    (void)D::ensureLanguagePack(PocketTtsLanguage::english, cache.path(), PocketTtsPrecision::fp16);
    EXPECT_TRUE(fs::exists(pack() / "constants_bin" / "bos_emb.bin"));
    EXPECT_GT(fileRequests(), 0);
    // The fetch removed the int8 file; put it back: a complete pack is left as it is.
    testing::writeFlowlmStep(pack() / "flowlm_stepv2.mlmodelc", 6, 24.0);
    const auto before = fileRequests();
    (void)D::ensureLanguagePack(PocketTtsLanguage::english, cache.path(), PocketTtsPrecision::fp16);
    EXPECT_EQ(fileRequests(), before);
    // The unused variant survives because the removal belongs to the download path, which a
    // complete pack does not enter.
    EXPECT_TRUE(fs::exists(pack() / "flowlm_stepv2.mlmodelc"));
}

// The default root is found through HOME, so the variable points at a temporary folder for the
// length of this test and the real cache of the user stays untouched.
TEST_F(PocketTtsResourceDownloaderTest, WithoutAFolderTheSynthesisCacheRootIsUsed) {
    const TemporaryFolder home;
    const platform::testing::ScopedEnvironmentVariable env("HOME", home.path().string());
    EXPECT_EQ(D::ensureMimiEncoder(std::nullopt),
              home.path() / ".cache" / "corvandeli" / "Models" / "pocket-tts" / "mimi_encoder.mlmodelc");
    // Looks inside the model folder, since an empty "mimi_encoder.mlmodelc" would also satisfy the
    // path comparison above.
    EXPECT_TRUE(
        fs::exists(home.path() / ".cache/corvandeli/Models/pocket-tts/mimi_encoder.mlmodelc/model.mil"));
}

TEST_F(PocketTtsResourceDownloaderTest, AMissingEncoderAfterAFetchIsADownloadFailure) {
    // A repository without the encoder's folder: the fetch finds nothing to write.
    FakeHubServer other;
    // One unrelated file makes the repository known to this server, so the fetch ends without an
    // error of its own and the downloader's final existence check has to report the failure.
    other.addFile(kRepo, "README.md", "no encoder here");
    ModelRegistry::setBaseURL(other.endpoint());
    try {
        (void)D::ensureMimiEncoder(cache.path());
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::downloadFailed);
        EXPECT_EQ(error.message(), "Failed to download Mimi encoder model");
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_FALSE(fs::exists(repo() / "mimi_encoder.mlmodelc"));
}

// Follows one voice from a raw name to its file, then repeats the call to show that the file on
// disk replaces the request. Both raw names end in "!", which sanitizing removes.
TEST_F(PocketTtsResourceDownloaderTest, VoicesAreFetchedUnderTheirSanitizedName) {
    // Published without the "!", so the fetch succeeds only if the sanitized name is the one sent
    // to the hub.
    hub.addFile(kRepo, "v2/english/constants_bin/marius.safetensors",
                platform::system::readFile(source.path() / "marius.safetensors"));
    fs::create_directories(pack());
    const auto voice = D::ensureVoice("marius!", PocketTtsLanguage::english, pack());
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 2);
    EXPECT_TRUE(fs::exists(pack() / "constants_bin" / "marius.safetensors"));
    // Present now: read from disk without a request.
    const auto before = fileRequests();
    (void)D::ensureVoice("marius", PocketTtsLanguage::english, pack());
    EXPECT_EQ(fileRequests(), before);

    // Letters beyond ASCII stay in the name, and the hub is asked for the voice's own file.
    hub.addFile(kRepo, "v2/english/constants_bin/Élodie.safetensors",
                platform::system::readFile(source.path() / "marius.safetensors"));
    EXPECT_TRUE(D::ensureVoice("Élodie!", PocketTtsLanguage::english, pack()).cacheSnapshot);
    EXPECT_TRUE(fs::exists(pack() / "constants_bin" / "Élodie.safetensors"));
    // The accented letter is escaped in the address that is sent, but the path recorded by the
    // fake hub is compared in its plain form, so this also shows that the escaping was undone
    // correctly on arrival.
    EXPECT_EQ(hub.requestedPaths().back(),
              std::string("/") + kRepo + "/resolve/main/v2/english/constants_bin/Élodie.safetensors");
}

// Two refusals at different stages: "!!!" fails before a request is built, while "nobody" is a
// valid name that the hub answers with 404.
TEST_F(PocketTtsResourceDownloaderTest, RefusedVoicesWriteNothing) {
    fs::create_directories(pack());
    const auto invalid =
        thrown<PocketTTSError>([&] { (void)D::ensureVoice("!!!", PocketTtsLanguage::english, pack()); });
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_EQ(invalid->message(), "Invalid voice name: !!!");

    const auto missing = thrown<AssetDownloaderError>(
        [&] { (void)D::ensureVoice("nobody", PocketTtsLanguage::english, pack()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status(), 404);
    // The words after "downloading" are the label that ensureVoice passes to fetchData, so
    // changing that label changes this message.
    EXPECT_EQ(missing->description(),
              "Unexpected response (status 404) while downloading nobody voice prompt (english)");
    // The body is fetched before the file is opened, so a refused answer leaves no file that a
    // later call would mistake for the voice.
    EXPECT_FALSE(fs::exists(pack() / "constants_bin" / "nobody.safetensors"));
}

} // namespace
} // namespace corvandeli
