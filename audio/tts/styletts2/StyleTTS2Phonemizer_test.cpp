#include "audio/tts/styletts2/StyleTTS2Phonemizer.hpp"

#include <gtest/gtest.h>

#include "audio/tts/styletts2/testing/StyleTTS2FixtureBundle.hpp"
#include "platform/system/SystemLog.hpp"

namespace corvandeli {
namespace {

// The fixture models spell a word letter by letter: English with a→æ, e→ɛ, i→ɪ, o→ɒ, u→ʌ, c→k,
// x→A, j→ʧ, z→ᵊ, v→ɹ, q→nothing; the British English one echoes the word with c→k.
TEST(StyleTTS2PhonemizerTest, WordsGoToTheLanguagesModelAndEverythingElseIsCopied) {
    (void)testing::fixtureHome();
    struct Case {
        const char* text;
        MultilingualG2PLanguage language;
        const char* phonemes;
    };
    const Case cases[] = {
        {"", MultilingualG2PLanguage::americanEnglish, ""},
        // The apostrophe stays in the word while it is collected and is gone before the model.
        {"Don't go.", MultilingualG2PLanguage::americanEnglish, "d\u0252nt g\u0252."},
        // The text front end runs first: it makes the right single quotation mark an apostrophe.
        {"don\u2019t", MultilingualG2PLanguage::americanEnglish, "d\u0252nt"},
        // A word of apostrophes alone vanishes; the spaces around it stay.
        {"a '' b", MultilingualG2PLanguage::americanEnglish, "\u00E6  b"},
        {"Hello, world!", MultilingualG2PLanguage::americanEnglish, "h\u025Bll\u0252, w\u0252rld!"},
        // English phonemes take the table's forms ("A" eɪ, "ᵊ" ə), then the whole text is rewritten
        // (ʧ to tʃ, əɹ to ɚ).
        {"xx jzv", MultilingualG2PLanguage::americanEnglish, "e\u026Ae\u026A t\u0283\u025A"},
        // The multilingual model is asked in the word's own case, and nothing is rewritten after it.
        {"cab b\u025C\u0279d.", MultilingualG2PLanguage::britishEnglish, "kab b\u025C\u0279d."},
        {"A", MultilingualG2PLanguage::britishEnglish, "A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StyleTTS2Phonemizer::phonemize(c.text, c.language), c.phonemes) << c.text;
}

TEST(StyleTTS2PhonemizerTest, AWordAModelCannotSpellIsCopiedInItsOwnCaseWithAWarning) {
    (void)testing::fixtureHome();
    platform::system::LogCapture log;
    // The English model spells "q" with nothing; the British English one decodes "é" to a lone
    // lead byte, which is no text.
    EXPECT_EQ(StyleTTS2Phonemizer::phonemize("Qq go", MultilingualG2PLanguage::americanEnglish),
              "Qq g\u0252");
    EXPECT_EQ(StyleTTS2Phonemizer::phonemize("\u00E9 bad", MultilingualG2PLanguage::britishEnglish),
              "\u00E9 bad");
    std::vector<std::string> warnings;
    for (const auto& message : log.messages()) // without the models' own loading lines
        if (message.starts_with("G2P unavailable")) warnings.push_back(message);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "G2P unavailable for English word \"Qq\"; passing through verbatim",
                  "G2P unavailable for word \"\u00E9\" (britishEnglish); passing through verbatim"}));
}

} // namespace
} // namespace corvandeli
