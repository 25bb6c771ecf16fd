/*
 * Runs the CosyVoice3 asset downloads against a fake hub and temporary folders, so that both the
 * requests made and the files left behind can be checked. The fixture publishes one small
 * repository; the tests call the download functions on a cache folder and compare returned paths,
 * files on disk and the hub's request log. They cover a full fetch, a fetch that skips what is
 * already there, the refusal of voice ids before any request, and a voice name beyond ASCII.
 */
#include "audio/tts/cosyvoice3/CosyVoice3ResourceDownloader.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace D = CosyVoice3ResourceDownloader;
using platform::hub::testing::FakeHubServer;
using platform::testing::TemporaryFolder;

// Must equal the repository the downloader asks for: the fixture publishes under it, and the
// expected request paths begin with it.
constexpr const char* kRepo = "Quillandrovane/CosyVoice3-0.5B-coreml";
// The model folders downloadModels has to leave in place. One test looks inside each after a
// fetch; another writes them beforehand and expects no file request for them.
const char* const kBundles[] = {"LLM-Prefill-T256-M768-fp16.mlmodelc", "LLM-Decode-M768-fp16.mlmodelc",
                                "Flow-N250-fp16.mlmodelc", "HiFT-T500-fp16.mlmodelc"};

// Writes a one-operation model to path: y = x + 1 on a single value (0x1p+0 is 1.0). It serves
// both as the bundle the hub publishes and as a bundle already present in the cache.
void writeModel(const fs::path& path) {
    platform::ml::testing::ModelBuilder b;
    b.input({.name = "x", .shape = {1}})
        .output({.name = "y", .shape = {1}})
        .statement("tensor<fp32, [1]> y = add(x = x, y = " + b.scalar("fp32", "0x1p+0") +
                   ")[name = " + b.str("y") + "];");
    (void)b.write(path);
}

// The hub and both folders are members, so each test gets its own request log and cache. The hub
// address lives in ModelRegistry instead, which is why SetUp sets it again for every test.
class CosyVoice3ResourceDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to run before any download, since it points the downloader at this test's hub.
        ModelRegistry::setBaseURL(hub.endpoint());
        for (const char* bundle : kBundles) {
            // A bundle is a folder, so it is built on disk under source and published from there;
            // the plain files below are given by content.
            writeModel(source.path() / bundle);
            hub.addFolder(kRepo, bundle, source.path() / bundle);
        }
        hub.addFile(kRepo, "embeddings/speech_embedding-fp16.safetensors", "speech table");
        hub.addFile(kRepo, "embeddings/embeddings-runtime-fp32.safetensors", "text table");
        hub.addFile(kRepo, "tokenizer/vocab.json", "{}");
        hub.addFile(kRepo, "tokenizer/merges.txt", "");
        hub.addFile(kRepo, "tokenizer/special_tokens.json", "{\"<|endofprompt|>\": 151646}");
        hub.addFile(kRepo, "voices/cosyvoice3-default-zh.safetensors", "voice");
        hub.addFile(kRepo, "voices/cosyvoice3-default-zh.json", "{\"prompt_text\": \"x\"}");
    }
    // downloadModels takes the base folder, cache.path(), and returns this one;
    // ensureTextFrontendAssets and ensureVoice take this one directly.
    [[nodiscard]] fs::path repo() const { return cache.path() / "Models" / "cosyvoice3"; }
    // Keeps only requests for file contents, so the exact comparisons in the tests count downloads
    // and ignore whatever else the hub was asked.
    [[nodiscard]] std::vector<std::string> fileRequests() const {
        auto paths = hub.requestedPaths();
        std::erase_if(paths,
                      [](const std::string& p) { return p.find("/resolve/main/") == std::string::npos; });
        return paths;
    }

    FakeHubServer hub;
    TemporaryFolder source;
    TemporaryFolder cache;
};

TEST_F(CosyVoice3ResourceDownloaderTest, FetchesTheRepositoryIntoTheGivenBaseFolder) {
    EXPECT_EQ(D::downloadModels(cache.path()), repo());
    for (const char* bundle : kBundles) EXPECT_TRUE(fs::exists(repo() / bundle / "coremldata.bin")) << bundle;
    EXPECT_TRUE(fs::exists(repo() / "embeddings" / "speech_embedding-fp16.safetensors"));

    // Takes the repository folder, not the base folder, and returns the paths the text front end
    // needs.
    const auto paths = D::ensureTextFrontendAssets(repo());
    EXPECT_EQ(paths.tokenizerDirectory, repo() / "tokenizer");
    EXPECT_EQ(paths.specialTokensFile, repo() / "tokenizer" / "special_tokens.json");
    EXPECT_TRUE(fs::exists(paths.specialTokensFile));
    EXPECT_TRUE(fs::exists(paths.runtimeEmbeddingsFile));
}

TEST_F(CosyVoice3ResourceDownloaderTest, FetchesOnlyWhatIsMissing) {
    // With the bundles in place, the speech table is the one file left. Comparing the whole
    // request list also proves that downloadModels asks for no tokenizer, runtime embedding or
    // voice file.
    for (const char* bundle : kBundles) writeModel(repo() / bundle);
    EXPECT_EQ(D::downloadModels(cache.path()), repo());
    EXPECT_EQ(fileRequests(),
              std::vector<std::string>{std::string("/") + kRepo +
                                       "/resolve/main/embeddings/speech_embedding-fp16.safetensors"});

    // A tokenizer folder without special_tokens.json is fetched again.
    fs::create_directories(repo() / "tokenizer");
    std::ofstream(repo() / "tokenizer" / "vocab.json") << "{}";
    std::ofstream(repo() / "tokenizer" / "merges.txt") << "";
    (void)D::ensureTextFrontendAssets(repo());
    EXPECT_TRUE(fs::exists(repo() / "tokenizer" / "special_tokens.json"));

    // A voice whose tensors are there fetches only its sidecar.
    fs::create_directories(repo() / "voices");
    std::ofstream(repo() / "voices" / "cosyvoice3-default-zh.safetensors") << "local";
    // The log still holds the requests of the earlier steps, so the check is on growth by exactly
    // one, with the sidecar as the last entry.
    const auto before = fileRequests().size();
    EXPECT_EQ(D::ensureVoice("cosyvoice3-default-zh", repo()),
              repo() / "voices" / "cosyvoice3-default-zh.safetensors");
    const auto after = fileRequests();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), std::string("/") + kRepo + "/resolve/main/voices/cosyvoice3-default-zh.json");
}

TEST_F(CosyVoice3ResourceDownloaderTest, RefusesVoiceIdsThatAreNoPlainNames) {
    // The empty id, separators, dots, a space and a line break. An id such as "../x", joined to
    // the voices folder, would name a path outside it.
    for (const std::string id : {"", "a/b", "../x", "a.b", "a b", "voice\n"}) {
        SCOPED_TRACE(id);
        const auto error =
            platform::testing::thrown<CosyVoice3Error>([&] { (void)D::ensureVoice(id, repo()); });
        // Ends the test if nothing was thrown, because the next lines dereference error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CosyVoice3Error::Kind::invalidInput);
        EXPECT_EQ(error->description(), "CosyVoice3 invalid input: invalid voice id: " + id);
    }
    // The refusal must come before any side effect. The unfiltered log is used here, so a request
    // of any kind fails the test, and no folder may have been created.
    EXPECT_TRUE(hub.requestedPaths().empty());
    EXPECT_FALSE(fs::exists(repo()));
}

// Letters and numbers in the Unicode sense pass the id check, and their bytes are escaped in the
// address: the hub receives the voice's own name.
TEST_F(CosyVoice3ResourceDownloaderTest, FetchesAVoiceOfNonAsciiLetters) {
    hub.addFile(kRepo, "voices/声音_1-a.safetensors", "tensors");
    hub.addFile(kRepo, "voices/声音_1-a.json", "{\"prompt_text\": \"y\"}");
    EXPECT_EQ(D::ensureVoice("声音_1-a", repo()), repo() / "voices" / "声音_1-a.safetensors");
    EXPECT_EQ(platform::testing::readFileBytes(repo() / "voices" / "声音_1-a.safetensors"), "tensors");
    EXPECT_EQ(platform::testing::readFileBytes(repo() / "voices" / "声音_1-a.json"),
              "{\"prompt_text\": \"y\"}");
    const std::string voices = std::string("/") + kRepo + "/resolve/main/voices/";
    // Order counts: tensors first, then the sidecar. The outer parentheses keep the comma in the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(fileRequests(),
              (std::vector<std::string>{voices + "声音_1-a.safetensors", voices + "声音_1-a.json"}));
}

} // namespace
} // namespace corvandeli
