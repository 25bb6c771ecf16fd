#include "audio/tts/magpie/MagpieTtsManager.hpp"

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
using platform::ml::MLComputeUnits;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

constexpr const char* kRepo = "Quillandrovane/magpie-tts-multilingual-357m-coreml";

MagpieSynthesisOptions exact() {
    MagpieSynthesisOptions options;
    options.peakNormalize = false;
    return options;
}

void expectNotInitialized(const std::function<void()>& call) {
    const auto error = thrown<MagpieError>(call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::notInitialized);
    EXPECT_STREQ(error->what(), "Magpie TTS manager has not been initialized. Call initialize() first.");
}

class MagpieTtsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        testing::writeMagpieRepository(base.path() / "magpie-tts");
    }
    platform::hub::testing::FakeHubServer hub;
    TemporaryFolder base;
};

TEST_F(MagpieTtsManagerTest, NothingRunsBeforeInitialize) {
    MagpieTtsManager manager(base.path(), MLComputeUnits::cpuOnly, {MagpieLanguage::english});
    EXPECT_FALSE(manager.isInitialized());
    expectNotInitialized(
        [&] { (void)manager.synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english, {}); });
    expectNotInitialized(
        [&] { (void)manager.stream("Hi.", MagpieSpeaker::john, MagpieLanguage::english, {}); });
    expectNotInitialized([&] {
        (void)manager.synthesizePhonemes({{1, 2}, MagpieLanguage::english}, MagpieSpeaker::john, {});
    });
    expectNotInitialized([&] { manager.prepareLanguage(MagpieLanguage::german); });
    manager.cleanup();
    EXPECT_FALSE(manager.isInitialized());
}

TEST_F(MagpieTtsManagerTest, SpeaksTextAndStreamsOnceInitialized) {
    const auto manager =
        MagpieTtsManager::create({MagpieLanguage::english}, base.path(), MLComputeUnits::cpuOnly);
    ASSERT_TRUE(manager->isInitialized());
    manager->initialize(); // a second call does nothing
    const auto result =
        manager->synthesize("Hello world.", MagpieSpeaker::aria, MagpieLanguage::english, exact());
    EXPECT_GT(result.codeCount, 4);
    EXPECT_EQ(static_cast<int64_t>(result.samples.size()), result.codeCount * 1024);

    auto stream = manager->stream("Hello world. This is a test.", MagpieSpeaker::aria,
                                  MagpieLanguage::english, exact());
    int64_t chunks = 0;
    bool final = false;
    while (auto chunk = stream.next()) {
        EXPECT_EQ(chunk->sequenceIndex, chunks++);
        final = chunk->isFinal;
    }
    EXPECT_EQ(chunks, 1);
    EXPECT_TRUE(final);

    manager->cleanup();
    EXPECT_FALSE(manager->isInitialized());
    manager->initialize(); // from the files on disk
    EXPECT_TRUE(manager->isInitialized());
}

TEST_F(MagpieTtsManagerTest, PhonemeIdsFillTheWindow) {
    const auto manager =
        MagpieTtsManager::create({MagpieLanguage::english}, base.path(), MLComputeUnits::cpuOnly);
    std::vector<int32_t> ids(255, 3);
    ids.push_back(testing::kFixtureTextEosId);
    auto options = exact();
    options.maxSteps = 8;
    const auto accepted =
        manager->synthesizePhonemes({ids, MagpieLanguage::german}, MagpieSpeaker::leo, options);
    EXPECT_EQ(accepted.codeCount, 8);

    ids.back() = 3;
    const auto error = thrown<MagpieError>([&] {
        (void)manager->synthesizePhonemes({ids, MagpieLanguage::english}, MagpieSpeaker::leo, options);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::textTooLong);
    EXPECT_STREQ(error->what(), "Text produced 257 tokens; Magpie accepts at most 256.");
}

TEST_F(MagpieTtsManagerTest, ALanguageIsPreparedBeforeUse) {
    hub.addFile(kRepo, "tokenizer/italian_phoneme_token2id.json", "{\"C\": 1, \"i\": 2, \"a\": 3, \"o\": 4}");
    hub.addFile(kRepo, "tokenizer/italian_phoneme_phoneme_dict.json", "{}");
    const auto manager =
        MagpieTtsManager::create({MagpieLanguage::english}, base.path(), MLComputeUnits::cpuOnly);
    const auto missing = thrown<MagpieError>(
        [&] { (void)manager->synthesize("Ciao.", MagpieSpeaker::john, MagpieLanguage::italian, exact()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), MagpieError::Kind::tokenizerDataMissing);

    manager->prepareLanguage(MagpieLanguage::italian);
    const auto result = manager->synthesize("Ciao.", MagpieSpeaker::john, MagpieLanguage::italian, exact());
    EXPECT_EQ(result.codeCount, 5); // c, i, a, o and the end-of-text id
}

TEST_F(MagpieTtsManagerTest, AFailedWarmupStillInitializes) {
    // No language prepared and no English files: the warm-up cannot tokenize.
    for (const auto& entry : fs::directory_iterator(base.path() / "magpie-tts" / "tokenizer"))
        if (entry.path().filename().string().starts_with("english")) fs::remove(entry.path());
    MagpieTtsManager manager(base.path(), MLComputeUnits::cpuOnly, {});
    manager.initialize();
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_NO_THROW(
        (void)manager.synthesize("你好。", MagpieSpeaker::john, MagpieLanguage::mandarin, exact()));
}

} // namespace
} // namespace corvandeli
