/*
 * These tests run the whole engine on a small model folder written to a temporary directory, with
 * a fake hub standing in for downloads. They follow a manager through its life: refusing work
 * before initialisation, speaking and streaming after it, and being cleaned up and started again.
 * Others check the limit on phoneme ids, fetching a further language, a warm-up that fails, and
 * damaged files. Each test gets its own hub and folder from the fixture.
 */
#include "audio/tts/magpie/MagpieTtsManager.hpp"

#include <fstream>
#include <optional>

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

// The fake hub serves the Italian files under this name, so it must equal the repository the
// downloader asks for.
constexpr const char* kRepo = "Quillandrovane/magpie-tts-multilingual-357m-coreml";

// Default options apart from peak normalisation, which is switched off.
MagpieSynthesisOptions exact() {
    MagpieSynthesisOptions options;
    options.peakNormalize = false;
    return options;
}

// ASSERT_TRUE leaves only this helper when nothing was thrown, which keeps the lines below from
// using an empty result; the calling test carries on with its next check.
void expectNotInitialized(const std::function<void()>& call) {
    const auto error = thrown<MagpieError>(call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::notInitialized);
    EXPECT_STREQ(error->what(), "Magpie TTS manager has not been initialized. Call initialize() first.");
}

class MagpieTtsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This setting is static, not part of a manager, so it has to point at the fake hub before
        // any test starts one.
        ModelRegistry::setBaseURL(hub.endpoint());
        // Managers are given base.path(), and the model folder is the magpie-tts directory inside
        // it.
        testing::writeMagpieRepository(base.path() / "magpie-tts");
    }
    platform::hub::testing::FakeHubServer hub;
    TemporaryFolder base;
};

TEST_F(MagpieTtsManagerTest, NothingRunsBeforeInitialize) {
    // Built with the constructor, since create() would already have initialised it.
    MagpieTtsManager manager(base.path(), MLComputeUnits::cpuOnly, {MagpieLanguage::english});
    EXPECT_FALSE(manager.isInitialized());
    expectNotInitialized(
        [&] { (void)manager.synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english, {}); });
    expectNotInitialized(
        [&] { (void)manager.stream("Hi.", MagpieSpeaker::john, MagpieLanguage::english, {}); });
    expectNotInitialized([&] {
        (void)manager.synthesizePhonemes({{1, 2}, MagpieLanguage::english}, MagpieSpeaker::john, {});
    });
    // No model store exists yet, so this fails before any German file is requested.
    expectNotInitialized([&] { manager.prepareLanguage(MagpieLanguage::german); });
    // With nothing loaded, this must be harmless and leave the manager uninitialised.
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
    // One code stands for 1024 samples, so 5 codes would give 5120.
    EXPECT_EQ(static_cast<int64_t>(result.samples.size()), result.codeCount * 1024);

    auto stream = manager->stream("Hello world. This is a test.", MagpieSpeaker::aria,
                                  MagpieLanguage::english, exact());
    int64_t chunks = 0;
    bool final = false;
    while (auto chunk = stream.next()) {
        // The index is expected to start at 0 and rise by one. The increment inside the check also
        // counts the chunks, and EXPECT_EQ evaluates it once.
        EXPECT_EQ(chunk->sequenceIndex, chunks++);
        final = chunk->isFinal;
    }
    // Both short sentences arrive in a single chunk, so the first chunk is also the one marked
    // final.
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
    // 255 ids and the end-of-text id make exactly 256, so padding appends nothing and the window
    // is full.
    std::vector<int32_t> ids(255, 3);
    ids.push_back(testing::kFixtureTextEosId);
    auto options = exact();
    options.maxSteps = 8;
    // The tokens say German although the manager was created for English only. That does not
    // matter, because ready-made ids never reach a language tokenizer. The count of 8 equals
    // maxSteps.
    const auto accepted =
        manager->synthesizePhonemes({ids, MagpieLanguage::german}, MagpieSpeaker::leo, options);
    EXPECT_EQ(accepted.codeCount, 8);

    // Still 256 ids, but the last is now an ordinary one, so the appended end-of-text id brings
    // the count to 257.
    ids.back() = 3;
    const auto error = thrown<MagpieError>([&] {
        (void)manager->synthesizePhonemes({ids, MagpieLanguage::english}, MagpieSpeaker::leo, options);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::textTooLong);
    EXPECT_STREQ(error->what(), "Text produced 257 tokens; Magpie accepts at most 256.");
}

TEST_F(MagpieTtsManagerTest, ALanguageIsPreparedBeforeUse) {
    // The files are placed on the hub, not in the model folder, so the first synthesis below finds
    // none on disk. Synthesis does not download them itself.
    hub.addFile(kRepo, "tokenizer/italian_phoneme_token2id.json", "{\"C\": 1, \"i\": 2, \"a\": 3, \"o\": 4}");
    hub.addFile(kRepo, "tokenizer/italian_phoneme_phoneme_dict.json", "{}");
    const auto manager =
        MagpieTtsManager::create({MagpieLanguage::english}, base.path(), MLComputeUnits::cpuOnly);
    // The failed load must not be remembered: the same manager has to speak Italian once
    // prepareLanguage() has fetched the files.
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
    // The empty set matters: with English in it, initialize() would go looking for the files just
    // deleted.
    MagpieTtsManager manager(base.path(), MLComputeUnits::cpuOnly, {});
    manager.initialize();
    EXPECT_TRUE(manager.isInitialized());
    // Mandarin does not depend on the deleted English files, so it shows that the manager is
    // usable and not merely marked as initialised.
    EXPECT_NO_THROW(
        (void)manager.synthesize("你好。", MagpieSpeaker::john, MagpieLanguage::mandarin, exact()));
}

// Files of the model folder damaged one at a time, as a broken download or disk leaves them: the
// initialisation, or the first English synthesis for the tokenizer's files, refuses each with an
// error naming the file, and nothing crashes or reads past a table. A tokenizer file that does not
// decode passes the JSON reader's error on unchanged, as the tokenizers do by design.
TEST_F(MagpieTtsManagerTest, DamagedFilesAreRefusedNamingTheFile) {
    const fs::path repo = base.path() / "magpie-tts";
    // The brackets balance, so this is well-formed JSON and only its depth can be the reason for
    // refusing it.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // A header that says it is longer than the file.
    const std::string longHeader("\x93NUMPY\x01\x00\xff\x00{'descr'", 18);
    // The length 18 given for longHeader above is needed because the text holds zero bytes, at the
    // first of which a plain string construction would stop. Its header announces 255 bytes, but
    // only the 8 of {'descr' follow.
    const struct {
        const char* name;
        const char* file;                      // below the model folder
        std::optional<std::string> content;    // absent: the file cut to its first half
        bool atSynthesis;                      // refused by the synthesis, the initialisation succeeding
        std::optional<MagpieError::Kind> kind; // absent: the JSON reader's error
        std::string description;
    } cases[] = {
        {"model program that is no program", "decoder_step.mlmodelc/model.mil", "garbage", false,
         MagpieError::Kind::corruptedModel,
         "Magpie model appears corrupted: decoder_step.mlmodelc (decoder_step.mlmodelc/model.mil line 1: "
         "expected 'program' but found 'garbage')"},
        {"configuration nested 100,000 deep", "constants/constants.json", "{\"d_model\": " + deep + "}",
         false, MagpieError::Kind::invalidConstants,
         "Magpie constants invalid: constants.json: JSON nested deeper than 64 levels"},
        {"configuration that is not JSON", "constants/constants.json", "{\"d_model\": ", false,
         MagpieError::Kind::invalidConstants,
         "Magpie constants invalid: constants.json: [json.exception.parse_error.101] parse error at line 1, "
         "column 13: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal"},
        {"speaker table cut short", "constants/speaker_0.npy", std::nullopt, false,
         MagpieError::Kind::invalidNpyFile,
         "Invalid .npy file at speaker_0.npy: payload size mismatch (expected 1024, file has 448)"},
        {"code table cut short", "constants/audio_embedding_1.npy", std::nullopt, false,
         MagpieError::Kind::invalidNpyFile,
         "Invalid .npy file at audio_embedding_1.npy: payload size mismatch (expected 16384, file has 8128)"},
        {"local-transformer weight cut short", "constants/local_transformer/in_proj_weight.npy", std::nullopt,
         false, MagpieError::Kind::invalidNpyFile,
         "Invalid .npy file at in_proj_weight.npy: payload size mismatch (expected 65536, file has 32704)"},
        {"local-transformer header longer than its file", "constants/local_transformer/pos_emb.npy",
         longHeader, false, MagpieError::Kind::invalidNpyFile,
         "Invalid .npy file at pos_emb.npy: header out of range"},
        {"English vocabulary nested 100,000 deep", "tokenizer/english_phoneme_token2id.json", deep, true,
         MagpieError::Kind::invalidConstants,
         "Magpie constants invalid: english_phoneme_token2id.json: JSON nested deeper than 64 levels"},
        {"English dictionary that is not JSON", "tokenizer/english_phoneme_phoneme_dict.json",
         "{\"HELLO\": [", true, std::nullopt,
         "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing "
         "value - unexpected end of input; expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a fresh folder keeps the damage of one case from reaching the next, so
        // each error can come only from its own file.
        fs::remove_all(repo);
        testing::writeMagpieRepository(repo);
        const fs::path file = repo / c.file;
        if (c.content) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << *c.content;
        } else {
            // Half of the whole file is kept, header included, which explains the sizes in the
            // messages. The speaker table has a header of 128 bytes and 1024 of data, 1152 in all;
            // half is 576, and less the header that leaves 448.
            fs::resize_file(file, fs::file_size(file) / 2);
        }
        MagpieTtsManager manager(base.path(), MLComputeUnits::cpuOnly, {MagpieLanguage::english});
        // Tells which of the two calls below threw: it is still false if initialize() did, and
        // true if the synthesis did.
        bool initialized = false;
        try {
            manager.initialize();
            initialized = true;
            (void)manager.synthesize("Hello.", MagpieSpeaker::john, MagpieLanguage::english, exact());
            // Reached only when neither call threw. It records a failure without leaving the test,
            // so the remaining cases still run.
            ADD_FAILURE() << "spoken";
        } catch (const std::exception& error) {
            EXPECT_EQ(initialized, c.atSynthesis);
            // Null when the error is the JSON reader's own, which then matches a case with no
            // kind.
            const auto* magpie = dynamic_cast<const MagpieError*>(&error);
            EXPECT_EQ(magpie ? std::optional(magpie->kind()) : std::nullopt, c.kind);
            // One side is a std::string, so this compares the characters and not the pointers.
            EXPECT_EQ(error.what(), c.description);
        }
    }
}

} // namespace
} // namespace corvandeli
