/*
 * Exercises the Mandarin family through its public wrappers, on temporary folders and without a
 * network. One test feeds vocabulary texts to the reader and pins the exact error messages; the
 * other builds a model folder step by step from fixture files and checks after each step what
 * presence check, download and load accept. The order of those steps matters, because each
 * expectation depends on which files exist at that moment.
 */
#include "audio/asr/common/ParakeetLanguageModels.hpp"

#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using Models = ParakeetLanguageModels<CtcZhCnConfig>;
using platform::testing::TemporaryFolder;

// Broken JSON and a wrong top level must give the same message, so the failing rows share one
// expectation. In the object row "+6" counts as id 6, while "z" is no id and is dropped without an
// error.
TEST(ParakeetLanguageModels, VocabularyForms) {
    const struct {
        const char* name;
        std::string content;
        std::map<int64_t, std::string> vocabulary;
        bool fails;
    } cases[] = {
        {"array", R"(["a", "b"])", {{0, "a"}, {1, "b"}}, false},
        {"object", R"({"5": "a", "+6": "b", "z": "c"})", {{5, "a"}, {6, "b"}}, false},
        {"number", "7", {}, true},
        {"not JSON", "[", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        platform::system::writeFileAtomically(folder.path() / "vocab.json", c.content);
        if (!c.fails) {
            EXPECT_EQ(Models::loadVocabulary(folder.path()), c.vocabulary);
            continue;
        }
        const auto error =
            platform::testing::thrown<AsrModelsError>([&] { (void)Models::loadVocabulary(folder.path()); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(
            error->what(),
            "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
    }
    // The brackets balance, so this is well-formed JSON and only its depth of 100,000 can be
    // refused. Its separate message shows that depth is reported apart from a wrong format.
    TemporaryFolder deepFolder;
    platform::system::writeFileAtomically(deepFolder.path() / "vocab.json",
                                          std::string(100'000, '[') + std::string(100'000, ']'));
    const auto deep =
        platform::testing::thrown<AsrModelsError>([&] { (void)Models::loadVocabulary(deepFolder.path()); });
    ASSERT_TRUE(deep);
    EXPECT_STREQ(deep->what(),
                 "Failed to load ASR models: Failed to parse vocab.json - JSON nested deeper than 64 levels");
}

// A Mandarin-shaped set made of the tone fixture's files: the loader asks for the chosen encoder,
// and a complete folder needs no hub.
TEST(ParakeetLanguageModels, LoadsTheChosenEncoderAndChecksPresence) {
    TemporaryFolder source;
    testing::writeTdtFixtureModels(source.path(), testing::TdtFixtureVersion::v2);
    TemporaryFolder cache;
    // The model folder sits one level below the temporary root because the loader works in the
    // parent of the folder it is given.
    const auto folder = cache.path() / "parakeet-ctc-zh-cn";
    fs::create_directories(folder);
    for (const char* name : {"Preprocessor.mlmodelc", "Decoder.mlmodelc"})
        fs::copy(source.path() / name, folder / name, fs::copy_options::recursive);
    // The same fixture encoder later serves under the int8 name too, so the two files cannot be
    // told apart by content; the log message at the end shows which one was chosen.
    fs::copy(source.path() / "Encoder.mlmodelc", folder / "Encoder-v1-fp32.mlmodelc",
             fs::copy_options::recursive);
    platform::system::writeFileAtomically(folder / "vocab.json", R"(["a", "b"])");
    EXPECT_TRUE(Models::modelsExist(folder)); // the fp32 encoder alone suffices
    // Nothing listens on this port, so a request to the registry would fail. The variable stays
    // set until the test ends and thus covers the load as well as the download.
    const platform::testing::ScopedEnvironmentVariable hub(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
    // The int8 encoder is still missing here. The call succeeds because int8Encoder and
    // bothEncoders are false, which leaves the fp32 file as the only encoder needed.
    EXPECT_EQ(Models::download(folder, false, false, false), folder);

    // The CTC family's loader needs its repository's full file set before it loads anything.
    fs::copy(source.path() / "Encoder.mlmodelc", folder / "Encoder-v2-int8.mlmodelc",
             fs::copy_options::recursive);
    // Must exist before the load, whose message it is to record.
    platform::system::LogCapture capture;
    const auto set = Models::load(folder, std::nullopt, false);
    EXPECT_TRUE(set.preprocessor && set.encoder && set.decoder);
    EXPECT_FALSE(set.joint);
    EXPECT_EQ(set.blankId, 7000);
    EXPECT_EQ(set.vocabulary.size(), 2u);
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Loaded preprocessor, encoder (fp32), decoder"),
              messages.end());
}

} // namespace
} // namespace corvandeli
