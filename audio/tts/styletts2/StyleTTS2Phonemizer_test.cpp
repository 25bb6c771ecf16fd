#include "audio/tts/styletts2/StyleTTS2Phonemizer.hpp"

#include <gtest/gtest.h>

#include "audio/tts/styletts2/testing/StyleTTS2FixtureBundle.hpp"

namespace corvandeli {
namespace {

// The fixture models spell a word letter by letter: English with a→æ, e→ɛ, i→ɪ, o→ɒ, u→ʌ, c→k;
// the British English one echoes the word with c→k.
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
        // The multilingual model is asked in the word's own case, and nothing is rewritten after it.
        {"cab b\u025C\u0279d.", MultilingualG2PLanguage::britishEnglish, "kab b\u025C\u0279d."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StyleTTS2Phonemizer::phonemize(c.text, c.language), c.phonemes) << c.text;
}

} // namespace
} // namespace corvandeli
