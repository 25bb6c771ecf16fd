/*
 * Checks against a fake hub how the model folder gets filled: what is downloaded, what is taken
 * from disk and which failures are tolerated. The fixture writes a model repository into one
 * temporary folder and serves it from the hub, while the downloader works in a second folder that
 * starts empty, so a file found there came from the hub or from the test itself. The tests then
 * compare the returned path, the files on disk and the paths the hub was asked for.
 */
#include "audio/tts/magpie/MagpieResourceDownloader.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/testing/MagpieFixtureRepository.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace D = MagpieResourceDownloader;
using platform::hub::testing::FakeHubServer;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

constexpr const char* kRepo = "Quillandrovane/magpie-tts-multilingual-357m-coreml";
const char* const kModels[] = {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder.mlmodelc",
                               "decoder_prefill.mlmodelc"};

class MagpieResourceDownloaderTest : public ::testing::Test {
protected:
    // The base URL is set through a static call and the hub is new for each test, so the URL has
    // to be set again before a test calls the downloader. The tokenizer files are made up: each is
    // a small JSON object holding its own name.
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        const auto model = source.path() / "magpie-tts";
        testing::writeMagpieRepository(model);
        for (const char* name : kModels) hub.addFolder(kRepo, name, model / name);
        hub.addFolder(kRepo, "constants", model / "constants");
        for (const auto language : kAllMagpieLanguages)
            for (const auto& file : MagpieTokenizerFiles::files(language))
                hub.addFile(kRepo, "tokenizer/" + file, "{\"" + file + "\": 1}");
    }
    [[nodiscard]] fs::path model() const { return base.path() / "magpie-tts"; }
    // The files fetched, in order, without the listings.
    [[nodiscard]] std::vector<std::string> fetched() const {
        std::vector<std::string> files;
        const std::string marker = std::string("/") + kRepo + "/resolve/main/";
        for (const auto& path : hub.requestedPaths())
            if (path.starts_with(marker)) files.push_back(path.substr(marker.size()));
        return files;
    }

    FakeHubServer hub;
    TemporaryFolder source;
    TemporaryFolder base;
};

TEST_F(MagpieResourceDownloaderTest, FetchesModelsPrefillAndTokenizerFilesIntoTheGivenFolder) {
    EXPECT_EQ(D::ensureModels({MagpieLanguage::mandarin}, base.path(), true), model());
    for (const char* name : kModels) EXPECT_TRUE(fs::exists(model() / name / "model.mil")) << name;
    EXPECT_TRUE(fs::exists(model() / "constants" / "local_transformer" / "pos_emb.npy"));
    std::vector<std::string> tokenizerFiles;
    // The prefix tokenizer/ is 10 characters long, so bare names are left, which can be compared,
    // order included, with the table's list for Mandarin.
    for (const auto& file : fetched())
        if (file.starts_with("tokenizer/")) tokenizerFiles.push_back(file.substr(10));
    EXPECT_EQ(tokenizerFiles, MagpieTokenizerFiles::files(MagpieLanguage::mandarin));
    EXPECT_EQ(tokenizerFiles.size(), 7u);
    for (const auto& file : tokenizerFiles) EXPECT_TRUE(fs::exists(D::tokenizerDirectory(model()) / file));
}

TEST_F(MagpieResourceDownloaderTest, ACompleteCacheTouchesNoNetwork) {
    testing::writeMagpieRepository(model());
    // Only the French file is added by hand, so the English ones must already come with the
    // written repository for the request list to stay empty.
    for (const auto& file : MagpieTokenizerFiles::files(MagpieLanguage::french))
        std::ofstream(D::tokenizerDirectory(model()) / file) << "{}";
    EXPECT_EQ(D::ensureModels({MagpieLanguage::english, MagpieLanguage::french}, base.path(), true), model());
    EXPECT_TRUE(hub.requestedPaths().empty());
}

TEST_F(MagpieResourceDownloaderTest, AMissingPrefillIsTolerated) {
    testing::writeMagpieRepository(model(), {.withPrefill = false});
    // Both faults answer 500, so the call has to succeed on the files already on disk, even though
    // its last argument asks for the prefill model.
    hub.setFault(std::string("/api/models/") + kRepo, {.status = 500, .body = "down"});
    hub.setFault(std::string("/") + kRepo, {.status = 500, .body = "down"});
    EXPECT_EQ(D::ensureModels({MagpieLanguage::english}, base.path(), true), model());
    EXPECT_FALSE(fs::exists(model() / "decoder_prefill.mlmodelc"));
    // Not asked for: not looked for.
    hub.clearFaults();
    EXPECT_EQ(D::ensureModels({}, base.path(), false), model());
    EXPECT_FALSE(fs::exists(model() / "decoder_prefill.mlmodelc"));
}

TEST_F(MagpieResourceDownloaderTest, ATokenizerFileThatCannotBeFetchedIsMissingData) {
    fs::create_directories(model());
    hub.setFault(std::string("/") + kRepo + "/resolve/main/tokenizer/german_phoneme_heteronyms.json",
                 {.status = 404});
    const auto error = thrown<MagpieError>([&] { D::ensureTokenizerFiles(MagpieLanguage::german, model()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::tokenizerDataMissing);
    EXPECT_STREQ(error->what(), "Tokenizer data missing for de: german_phoneme_heteronyms.json");
    const auto folder = D::tokenizerDirectory(model());
    // One failed file does not undo the others: those already fetched stay on disk, and the failed
    // one leaves nothing under its name.
    EXPECT_TRUE(fs::exists(folder / "german_phoneme_token2id.json"));
    EXPECT_TRUE(fs::exists(folder / "german_phoneme_phoneme_dict.json"));
    EXPECT_FALSE(fs::exists(folder / "german_phoneme_heteronyms.json"));
}

TEST(MagpieTokenizerFilesTable, NamesPerLanguage) {
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::french),
              std::vector<std::string>({"french_chartokenizer_token2id.json"}));
    EXPECT_EQ(
        MagpieTokenizerFiles::files(MagpieLanguage::english),
        std::vector<std::string>({"english_phoneme_token2id.json", "english_phoneme_phoneme_dict.json"}));
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::mandarin).back(), "mandarin_jieba_dict.json");
    EXPECT_EQ(D::constantsDirectory("/m"), fs::path("/m/constants"));
}

} // namespace
} // namespace corvandeli
