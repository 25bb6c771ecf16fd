/*
 * Exercises the embedding table, the vocabulary reader, the model loader and the downloader
 * against real files in temporary folders. The table tests write full-size files and check both
 * the refusals and the looked-up values. The loading tests use small fixture models, kept as
 * compiled folders, packages or both. The download tests run against a fake hub server and count
 * its file requests, which shows when a folder was reused and when it was fetched again.
 */
#include "audio/asr/encdec/Qwen3AsrModels.hpp"

#include "audio/asr/encdec/testing/Qwen3FixtureModels.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"

#include "platform/dsp/Half.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;

void writeText(const std::filesystem::path& path, const std::string& text) {
    // An ofstream does not create missing folders, so the parents are made first.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A header and a (sparse) body of `bytes` in all.
void writeEmbeddingFile(const std::filesystem::path& path, uint32_t vocabSize, uint32_t hiddenSize,
                        uintmax_t bytes) {
    {
        // The inner scope closes the stream, putting the header on disk before the resize. For a
        // 4-byte case only half the header is written.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const uint32_t header[2] = {vocabSize, hiddenSize};
        out.write(reinterpret_cast<const char*>(header), std::min<uintmax_t>(sizeof header, bytes));
    }
    // Growing the file fills it with zeros, so a table of about 311 MB is made without writing its
    // body.
    std::filesystem::resize_file(path, bytes);
}

TEST(EmbeddingWeights, RefusesFilesOfAnotherShape) {
    TemporaryFolder folder;
    const auto path = folder.path() / "e.bin";
    // 8 header bytes plus 151936 * 1024 * 2 bytes of rows.
    constexpr uintmax_t full = 311'164'936;
    // Each case breaks one rule and pins which check answers. The 896 case has the length its own
    // header implies, so only the hidden size can be at fault; the 1000 case has the full length,
    // so the vocabulary size must be caught on its own.
    const struct {
        uint32_t vocab, hidden;
        uintmax_t bytes;
        Qwen3AsrError::Kind kind;
        const char* text;
    } cases[] = {
        {151'936, 1'024, 4, Qwen3AsrError::Kind::invalidVocabulary, "Invalid vocabulary file"},
        {151'936, 1'024, full - 1, Qwen3AsrError::Kind::generationFailed,
         "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935"},
        {151'936, 896, 8 + 151'936ULL * 896 * 2, Qwen3AsrError::Kind::generationFailed,
         "Generation failed: Embedding hidden size 896 != config 1024"},
        {1'000, 1'024, full, Qwen3AsrError::Kind::generationFailed,
         "Generation failed: Embedding vocab size 1000 != config 151936"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeEmbeddingFile(path, c.vocab, c.hidden, c.bytes);
        const auto error = platform::testing::thrown<Qwen3AsrError>([&] { EmbeddingWeights weights(path); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.text);
    }
}

TEST(EmbeddingWeights, LooksRowsUpInTheMappedTable) {
    TemporaryFolder folder;
    const auto path = folder.path() / "e.bin";
    testing::writeQwen3FixtureEmbeddings(path);
    {
        // The last row's first value.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        // Byte 311162888, exactly one row of 2048 bytes before the end of the file. A wrong header
        // offset or row stride in the lookup would miss this value.
        out.seekp(8 + 2 * 151'935LL * 1'024);
        // -2.5 has an exact half-precision form, so the test can compare for equality after the
        // conversion back.
        const uint16_t bits = platform::dsp::halfBits(platform::dsp::toHalf(-2.5f));
        out.write(reinterpret_cast<const char*>(&bits), 2);
    }
    const EmbeddingWeights weights(path);
    EXPECT_EQ(std::filesystem::file_size(path), 311'164'936u);
    // The ids just below and just past the table, -1 and 151936, give zeros instead of an error;
    // 151935 is the last real row.
    EXPECT_EQ(weights.embedding(-1), std::vector<float>(1'024, 0.0f));
    EXPECT_EQ(weights.embedding(151'936), std::vector<float>(1'024, 0.0f));
    EXPECT_EQ(weights.embedding(151'935)[0], -2.5f);
    const auto word = weights.embedding(testing::kQwen3FixtureFirstWordId);
    EXPECT_EQ(word[9], 1.0f);
    EXPECT_EQ(weights.embeddings(std::vector<int32_t>{0, 151'935}).size(), 2u);
}

TEST(Qwen3AsrModels, VocabularyIsInvertedAndChecked) {
    TemporaryFolder folder;
    // "a" and "c" share id 5, and the earlier entry has to win.
    writeText(folder.path() / "vocab.json", R"({"a": 5, "b": 7, "c": 5})");
    EXPECT_EQ(Qwen3AsrModels::loadVocabulary(folder.path()),
              (std::map<int64_t, std::string>{{5, "a"}, {7, "b"}}));
    writeText(folder.path() / "vocab.json", R"(["a"])");
    auto error = platform::testing::thrown<Qwen3AsrError>(
        [&] { (void)Qwen3AsrModels::loadVocabulary(folder.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Invalid vocabulary file");
    // The brackets balance, so the text is well-formed JSON and it is the depth of 100000 arrays
    // that the loader has to turn down.
    writeText(folder.path() / "vocab.json",
              "{\"a\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    error = platform::testing::thrown<Qwen3AsrError>(
        [&] { (void)Qwen3AsrModels::loadVocabulary(folder.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Invalid vocabulary file");
    error = platform::testing::thrown<Qwen3AsrError>(
        [&] { (void)Qwen3AsrModels::loadVocabulary(folder.path() / "missing"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Qwen3-ASR model not found: vocab.json");
}

TEST(Qwen3AsrModels, LoadsCompiledFoldersOrPackagesAsTheyStand) {
    TemporaryFolder folder;
    testing::writeQwen3FixtureModels(folder.path() / "packages", true);
    // Packages alone load below, yet the folder counts as incomplete because the required names
    // are those of the compiled folders.
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder.path() / "packages"));
    // The capture has to exist before the load whose messages it collects.
    platform::system::LogCapture capture;
    const auto fromPackages =
        Qwen3AsrModels::load(folder.path() / "packages", platform::ml::MLComputeUnits::cpuOnly);
    const auto lines = capture.messages();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "Reading qwen3_asr_decoder_stateful.mlpackage as it stands; no compiled folder is written"),
        lines.end());
    EXPECT_EQ(fromPackages.vocabulary.size(), 10u);
    // Loading from a package must leave no compiled folder beside it.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "packages" / "qwen3_asr_audio_encoder_v2.mlmodelc"));

    testing::writeQwen3FixtureModels(folder.path() / "both");
    testing::writeQwen3FixtureModels(folder.path() / "both", true);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder.path() / "both"));
    // The compiled folder wins: a package made unreadable is never opened.
    std::filesystem::remove(folder.path() / "both" / "qwen3_asr_decoder_stateful.mlpackage" /
                            "Manifest.json");
    EXPECT_NO_THROW(
        (void)Qwen3AsrModels::load(folder.path() / "both", platform::ml::MLComputeUnits::cpuOnly));

    // With both forms gone, the loader runs out of extensions. The encoder is still there and
    // loads first, so the error names the decoder, without an extension.
    std::filesystem::remove_all(folder.path() / "both" / "qwen3_asr_decoder_stateful.mlmodelc");
    std::filesystem::remove_all(folder.path() / "both" / "qwen3_asr_decoder_stateful.mlpackage");
    const auto error = platform::testing::thrown<Qwen3AsrError>(
        [&] { (void)Qwen3AsrModels::load(folder.path() / "both", platform::ml::MLComputeUnits::cpuOnly); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Qwen3-ASR model not found: qwen3_asr_decoder_stateful");
}

// GoogleTest builds a new fixture object for each test, so each one gets its own server and cache
// folder, and SetUp has to point the registry at the new endpoint every time.
class Qwen3DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        // Two models of three files each, plus the table and the vocabulary, make 8 files. Their
        // contents are placeholders, which is enough because these tests download and check
        // presence but never load.
        for (const char* model :
             {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc"})
            for (const char* file : {"coremldata.bin", "metadata.json", "model.mil"})
                hub.addFile(kRepo, std::string("f32/") + model + "/" + file, "x");
        hub.addFile(kRepo, "f32/qwen3_asr_embeddings.bin", "e");
        hub.addFile(kRepo, "f32/vocab.json", "{}");
    }
    int64_t fileRequests() const {
        int64_t count = 0;
        // Only paths containing "/resolve/" fetch a file, so listing requests stay out of the
        // count. The comparison adds 1 or 0.
        for (const auto& p : hub.requestedPaths()) count += p.find("/resolve/") != std::string::npos;
        return count;
    }

    static constexpr const char* kRepo = "Quillandrovane/qwen3-asr-0.6b-coreml";
    platform::hub::testing::FakeHubServer hub;
    TemporaryFolder cache;
    // Held as members so that token variables from the surrounding environment stay out of the
    // whole test.
    platform::testing::ScopedEnvironmentVariable token1{"HF_TOKEN", std::nullopt};
    platform::testing::ScopedEnvironmentVariable token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    platform::testing::ScopedEnvironmentVariable token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
};

// A download into a named folder fills that folder, so the load that follows finds the files.
TEST_F(Qwen3DownloadTest, ANamedFolderReceivesTheFiles) {
    // The name does not end in the repository's folder, so this takes the staging route; the check
    // for ".download" confirms that staging is removed.
    const auto named = cache.path() / "my-models";
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, named), named);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(named));
    EXPECT_FALSE(std::filesystem::exists(named / ".download"));
    const auto requests = fileRequests();
    EXPECT_EQ(requests, 8);

    // Started after the first download, so the exact comparison sees the messages of the second
    // call alone.
    platform::system::LogCapture capture;
    (void)Qwen3AsrModels::download(Qwen3AsrVariant::f32, named);
    EXPECT_EQ(fileRequests(), requests);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"Qwen3-ASR f32 models already present at: " + named.string()});

    (void)Qwen3AsrModels::download(Qwen3AsrVariant::f32, named, true);
    // Forcing fetches all 8 files again, 16 in total, although the folder was complete.
    EXPECT_EQ(fileRequests(), 2 * requests);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(named));
}

TEST_F(Qwen3DownloadTest, AFolderEndingInTheRepositoryFolderIsFilledInPlace) {
    // This target already ends in the repository's folder, so the downloader's root is the cache
    // folder itself and no staging is involved.
    const auto target = cache.path() / "qwen3-asr-0.6b" / "f32";
    platform::system::LogCapture capture;
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, target), target);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(target));
    const auto lines = capture.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Downloading Qwen3-ASR f32 models from HuggingFace..."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Successfully downloaded Qwen3-ASR f32 models"),
              lines.end());
}

} // namespace
} // namespace corvandeli
