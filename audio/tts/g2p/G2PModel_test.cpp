/*
 * Checks G2PModel from end to end against small fixture models and vocabularies written into a
 * temporary home folder. Each test fills the model folder, builds its own G2PModel instead of
 * using the shared one, and compares phonemes, loaded state or error texts. Between them they
 * cover normal spelling, both length limits, vocabulary parsing, loading failures with and without
 * "CI" set, and a decoder that gives no usable output.
 */
#include "audio/tts/g2p/G2PModel.hpp"

#include <string>

#include <gtest/gtest.h>

#include "audio/tts/g2p/testing/G2PFixtureModels.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Phonemes = std::optional<std::vector<std::string>>;

// Member order matters: home must exist before HOME and the model path are derived from it, and it
// is destroyed last. Clearing CI makes loading failures throw even when the tests themselves run
// on a CI machine.
class G2PModelTest : public ::testing::Test {
protected:
    TemporaryFolder home{"g2p-home"};
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
    ScopedEnvironmentVariable ciVariable{"CI", std::nullopt};
    // Has to match the folder G2PModel derives from HOME, or the fixtures would be written where
    // nothing reads them.
    std::filesystem::path kokoro = home.path() / ".cache" / "corvandeli" / "Models" / "kokoro";
};

TEST_F(G2PModelTest, SpellsWordsThroughTheFixtureModels) {
    testing::writeEnglishG2PFixture(kokoro);
    G2PModel model;
    const struct {
        const char* word;
        Phonemes phonemes;
    } cases[] = {
        {"cat", std::vector<std::string>{"k", "æ", "t"}},
        {"yes", std::vector<std::string>{"j", "ɛ", "s"}},
        {"c\u00E9t", std::vector<std::string>{"k", "t"}}, // unknown character: the unknown id, not output
        {"q", std::nullopt},                              // an id without phoneme text
        {"", std::nullopt},                               // first decoded token is the end token
    };
    // One model serves all cases: the first call loads the files and the later ones reuse them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(model.phonemize(c.word), c.phonemes);
    }
    const auto graphemes = model.graphemeToId();
    ASSERT_TRUE(graphemes);
    EXPECT_EQ(graphemes->size(), 26U); // "ab" is not one character
}

TEST_F(G2PModelTest, StopsAfterSixtyFourDecodedTokens) {
    testing::writeEnglishG2PFixture(kokoro);
    G2PModel model;
    // Seventy characters fit the encoder, so it is the decoder's step limit that cuts the output
    // to 64.
    const auto phonemes = model.phonemize(std::string(70, 'b'));
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(phonemes->size(), 64U);
}

// The runtime refuses a row longer than the encoder's input, which would read as a failed
// prediction: a word that long is named as such before the encoder runs.
TEST_F(G2PModelTest, AWordLongerThanTheEncoderTakesIsNamedAsSuch) {
    testing::writeEnglishG2PFixture(kokoro);
    G2PModel model;
    // The fixture's encoder takes 256 ids: the word's characters and the two boundary ids.
    const auto fits = model.phonemize(std::string(254, 'b'));
    // 254 characters and two boundary ids make exactly 256, the longest row accepted. The output
    // is still capped at 64 by the decoder.
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 64U);
    // 255 is the first length refused, as its row has 257 ids. The error counts characters without
    // the boundary ids, hence 254 as the limit.
    for (const int64_t length : {255, 10'000}) {
        SCOPED_TRACE(length);
        const auto error = thrown<G2PModel::G2PModelError>(
            [&] { (void)model.phonemize(std::string(static_cast<std::size_t>(length), 'b')); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), G2PModel::G2PModelError::Kind::wordTooLong);
        EXPECT_EQ(error->description(), "G2P cannot phonemize a word of " + std::to_string(length) +
                                            " characters: the encoder takes at most 254");
    }
}

TEST_F(G2PModelTest, ReadsTheVocabularyKeysAndTokenIds) {
    testing::writeEnglishG2PFixture(kokoro);
    // Replaces only the vocabulary; the fixture's models stay in place, which loadIfNeeded needs
    // to succeed.
    testing::writeEnglishG2PVocab(kokoro, R"({"grapheme_to_id": {"a": 4, "ab": 5, "": 6},
        "id_to_phoneme": {"+5": "five", "-1": "minus", "x": "skip", "4": "four"},
        "bos_token_id": 0, "eos_token_id": 2.5, "unk_token_id": 7, "other": []})");
    G2PModel model;
    model.loadIfNeeded();
    // Only "a" remains: "ab" is two characters and the empty key none.
    EXPECT_EQ(model.graphemeToId()->size(), 1U);
    const auto phonemes = *model.idToPhoneme();
    // "x" is not a number and is skipped, while the signed keys "+5" and "-1" are read as 5 and
    // -1.
    EXPECT_EQ(phonemes.size(), 3U);
    EXPECT_EQ(phonemes.at(5), "five");
    EXPECT_EQ(phonemes.at(-1), "minus");
    // An id of zero counts as present and replaces the default 1.
    EXPECT_EQ(model.bosTokenId(), 0);
    EXPECT_EQ(model.eosTokenId(), 2); // not an integer: the default stays
    EXPECT_EQ(model.unkTokenId(), 7);
}

TEST_F(G2PModelTest, RefusesBrokenVocabulariesWithTheirMessages) {
    // 4294967300 is 2^32 + 4 and would wrap to 4, an ordinary-looking id; -2147483649 is one below
    // the lowest 32-bit value. The nested case also lacks "id_to_phoneme", yet reports its depth,
    // because that check runs on the raw text before the structure is looked at.
    const struct {
        const char* name;
        std::string json;
        const char* description;
    } cases[] = {
        {"not an object", "[]", "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        {"phonemes missing", R"({"grapheme_to_id": {}})",
         "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        {"grapheme id not an integer", R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})",
         "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        {"phoneme not a text", R"({"grapheme_to_id": {}, "id_to_phoneme": {"4": 4}})",
         "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        // Ids reach the models as 32-bit integers: one that does not fit is refused, not wrapped.
        {"grapheme id beyond 32 bits", R"({"grapheme_to_id": {"a": 4294967300}, "id_to_phoneme": {}})",
         "Failed to load G2P g2p_vocab.json: id 4294967300 of grapheme 'a' is outside the 32-bit range"},
        {"token id beyond 32 bits",
         R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "unk_token_id": -2147483649})",
         "Failed to load G2P g2p_vocab.json: unk_token_id -2147483649 is outside the 32-bit range"},
        {"nested past any vocabulary",
         "{\"grapheme_to_id\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "Failed to load G2P g2p_vocab.json: JSON nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No models are written: the vocabulary is judged first, so its error comes before any
        // about a missing model folder.
        testing::writeEnglishG2PVocab(kokoro, c.json);
        G2PModel model;
        const auto error = thrown<G2PModel::G2PModelError>([&] { model.loadIfNeeded(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
        EXPECT_STREQ(error->what(), c.description);
        // The maps are stored only after every check has passed, so a refused vocabulary leaves
        // nothing behind.
        EXPECT_FALSE(model.graphemeToId());
    }
}

// One model goes through the stages in order: no files, vocabulary only, the same with CI set,
// then everything present. The order matters, since each stage builds on the state the last one
// left.
TEST_F(G2PModelTest, MissingFilesFailUnlessRunningInCI) {
    G2PModel model;
    const auto noVocab = thrown<G2PModel::G2PModelError>([&] { (void)model.phonemize("cat"); });
    ASSERT_TRUE(noVocab);
    EXPECT_EQ(noVocab->description(), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                          (kokoro / "g2p_vocab.json").string());

    testing::writeEnglishG2PVocab(kokoro, R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": "æ"}})");
    // Both model folders are missing; the encoder is named because it is looked for first.
    const auto noModel = thrown<G2PModel::G2PModelError>([&] { model.loadIfNeeded(); });
    ASSERT_TRUE(noModel);
    EXPECT_EQ(noModel->description(), "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                                          (kokoro / "G2PEncoder.mlmodelc").string());
    EXPECT_TRUE(model.graphemeToId()); // the vocabulary stays loaded

    // Stays set to the end of the test, so the last call also shows that CI changes nothing once
    // loading succeeds.
    const ScopedEnvironmentVariable ci{"CI", "true"};
    EXPECT_EQ(model.phonemize("a"), std::nullopt);

    // The failed load is tried again in full once the files are there.
    testing::writeEnglishG2PFixture(kokoro);
    EXPECT_EQ(model.phonemize("a"), (std::vector<std::string>{"æ"}));
}

TEST_F(G2PModelTest, ReportsAModelWithoutTheExpectedOutputsAsAPredictionFailure) {
    testing::writeEnglishG2PFixture(kokoro);
    // The old folder goes first, since a recursive copy without an overwrite option fails on files
    // that already exist.
    std::filesystem::remove_all(kokoro / "G2PDecoder.mlmodelc");
    std::filesystem::copy(kokoro / "G2PEncoder.mlmodelc", kokoro / "G2PDecoder.mlmodelc",
                          std::filesystem::copy_options::recursive);
    G2PModel model;
    // The copied encoder loads as a model, so the failure comes only at the first decoding step.
    // Whether it throws or just gives no "logits", the token stays empty and the same error
    // results.
    const auto error = thrown<G2PModel::G2PModelError>([&] { (void)model.phonemize("cat"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "G2P decoder prediction failed.");
}

} // namespace
} // namespace corvandeli
