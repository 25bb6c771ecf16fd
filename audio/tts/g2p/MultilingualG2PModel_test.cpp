/*
 * Checks the language lookups and runs the phoneme model against small fixture models instead of
 * the real ones. The fixture class points HOME at a temporary folder, so the cache path the model
 * derives from it lies inside that folder. A test writes the fixture files there and then
 * phonemizes, since the first call loads whatever is on disk. Each test builds its own model
 * rather than using the process-wide one, so no loaded state passes between tests.
 */
#include "audio/tts/g2p/MultilingualG2PModel.hpp"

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

TEST(MultilingualG2PLanguage, MapsRawValuesVoicesAndPrompts) {
    // The round trip shows that the two lookups agree and that no two languages share a text: if
    // they did, one of them would come back as the other.
    for (const auto language : kAllMultilingualG2PLanguages) {
        EXPECT_EQ(multilingualG2PLanguageFromRaw(toRaw(language)), language);
    }
    EXPECT_EQ(multilingualG2PLanguageFromRaw("SPA"), std::nullopt);
    const struct {
        const char* voice;
        std::optional<MultilingualG2PLanguage> language;
    } voices[] = {
        {"af_heart", MultilingualG2PLanguage::americanEnglish},
        {"bm_george", MultilingualG2PLanguage::britishEnglish},
        {"zf_001", MultilingualG2PLanguage::mandarinChinese},
        {"em", MultilingualG2PLanguage::spanish},
        {"pm_santa", MultilingualG2PLanguage::brazilianPortuguese},
        {"a", std::nullopt},
        {"AF_heart", std::nullopt},
        {"kf_x", std::nullopt},
        {"", std::nullopt},
    };
    // The table includes "em", which is a bare prefix and still resolves, and "AF_heart", which
    // does not because the prefix is matched in lower case.
    for (const auto& v : voices) {
        SCOPED_TRACE(v.voice);
        EXPECT_EQ(multilingualG2PLanguageFromVoiceId(v.voice), v.language);
    }
    EXPECT_EQ(promptPrefix(MultilingualG2PLanguage::americanEnglish), "<eng-us>: ");
    EXPECT_EQ(promptPrefix(MultilingualG2PLanguage::brazilianPortuguese), "<por-bz>: ");
}

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the folder must exist before HOME
    // is set to its path, and it outlives the variable that points into it.
    TemporaryFolder home{"g2p-home"};
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
    // With CI in the environment a failed load gives an empty optional instead of an error, so on
    // a build server a broken fixture would look like the rows that expect nothing.
    ScopedEnvironmentVariable ciVariable{"CI", std::nullopt};
    // This must match the layout the model uses under HOME, as fixtures are written here and the
    // missing-file message is compared with this path.
    std::filesystem::path kokoro = home.path() / ".cache" / "corvandeli" / "Models" / "kokoro";
};

// The fixture pair gives back the bytes of the word with "c" turned into "k", so "casa" comes out
// as k, a, s, a.
TEST_F(MultilingualG2PModelTest, DecodesBytesThroughTheFixtureModels) {
    testing::writeMultilingualG2PFixture(kokoro, MultilingualG2PLanguage::spanish);
    MultilingualG2PModel model;
    const struct {
        const char* word;
        Phonemes phonemes;
    } cases[] = {
        {"casa", std::vector<std::string>{"k", "a", "s", "a"}},
        {"ni\u00F1o", std::vector<std::string>{"n", "i", "\u00F1", "o"}},
        {"a b\tc", std::vector<std::string>{"a", "b", "k"}}, // spaces and tabs dropped
        {"a\nb", std::vector<std::string>{"a", "\n", "b"}},  // a line break is kept
        {"  ", std::vector<std::string>{}},                  // only spaces: an empty list
        {"", std::nullopt},                                  // no bytes at all
        {"\u00E9", std::nullopt},                            // a lone lead byte: not UTF-8
    };
    // One model serves all rows, so a row would also fail if decoding kept anything from the word
    // before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(model.phonemize(c.word, MultilingualG2PLanguage::spanish), c.phonemes);
    }
}

TEST_F(MultilingualG2PModelTest, StopsAfterTheStepLimitInsideACharacter) {
    testing::writeMultilingualG2PFixture(kokoro, MultilingualG2PLanguage::spanish);
    MultilingualG2PModel model;
    // 127 ASCII letters then "ñ": the 128th byte is the first half of "ñ".
    const auto phonemes = model.phonemize(std::string(127, 'a') + "\u00F1", MultilingualG2PLanguage::spanish);
    // The word has 129 bytes and decoding stops at 128, which leaves half a character at the end;
    // the whole result is then dropped, not just the broken tail.
    EXPECT_EQ(phonemes, std::nullopt);
    // Here the 128 letters use up all the steps and none is left for the end token, yet the result
    // stands: reaching the limit is not a failure in itself.
    const auto fits = model.phonemize(std::string(128, 'a'), MultilingualG2PLanguage::spanish);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 128U);
}

// A word longer than the encoder takes is named as such before it runs, not reported as a
// failed prediction.
TEST_F(MultilingualG2PModelTest, AWordLongerThanTheEncoderTakesIsNamedAsSuch) {
    testing::writeMultilingualG2PFixture(kokoro, MultilingualG2PLanguage::spanish);
    MultilingualG2PModel model;
    // For Spanish the prefix "<spa>: " has 7 bytes, which leaves 249 for the word; the test
    // accepts 248 and refuses 250.
    const auto prefix = static_cast<int64_t>(promptPrefix(MultilingualG2PLanguage::spanish).size());
    // The fixture's encoder takes 256 bytes, the prompt's first; its decoder one hidden row fewer
    // than the encoder gives for a full input, so the longest word that decodes is one shorter.
    const int64_t most = 256 - prefix;
    // Only the presence of a result is checked, because the step limit cuts the 248 letters to 128
    // phonemes.
    EXPECT_TRUE(model.phonemize(std::string(static_cast<std::size_t>(most - 1), 'a'),
                                MultilingualG2PLanguage::spanish));
    const auto error = thrown<MultilingualG2PError>([&] {
        (void)model.phonemize(std::string(static_cast<std::size_t>(most + 1), 'a'),
                              MultilingualG2PLanguage::spanish);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MultilingualG2PError::Kind::wordTooLong);
    // Both numbers leave out the prompt: the message says 250 and 249, not 257 and 256.
    EXPECT_EQ(error->description(), "Multilingual G2P cannot phonemize a word of " +
                                        std::to_string(most + 1) + " bytes: the encoder takes at most " +
                                        std::to_string(most));
}

TEST_F(MultilingualG2PModelTest, MissingModelsFailUnlessRunningInCI) {
    MultilingualG2PModel model;
    // No fixture has been written yet, and the message names the encoder, the first of the two
    // files to be missed.
    const auto error = thrown<MultilingualG2PError>([&] { model.ensureLoaded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc "
              "not found at " +
                  (kokoro / "MultilingualG2PEncoder.mlmodelc").string());
    {
        // The variable lives until the end of this block, so the last check below runs without it
        // and would throw on a failed load.
        const ScopedEnvironmentVariable ci{"CI", "1"};
        EXPECT_EQ(model.phonemize("casa", MultilingualG2PLanguage::spanish), std::nullopt);
    }
    // The same instance has now failed twice; it must look at the disk again rather than remember
    // the failure.
    testing::writeMultilingualG2PFixture(kokoro, MultilingualG2PLanguage::french);
    EXPECT_EQ(model.phonemize("oc", MultilingualG2PLanguage::french), (std::vector<std::string>{"o", "k"}));
}

} // namespace
} // namespace corvandeli
