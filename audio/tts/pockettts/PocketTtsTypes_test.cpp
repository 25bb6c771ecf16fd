/*
 * Checks the language lookups against each other over the full list of languages, then the kinds
 * and texts of the synthesis errors. The language loop derives its expectations from the raw value
 * alone, so fixed examples follow it to catch a table that is consistent but wrong.
 */
#include "audio/tts/pockettts/PocketTtsTypes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "audio/tts/pockettts/PocketTTSError.hpp"

namespace corvandeli {
namespace {

TEST(PocketTtsLanguage, RawValuesRoundTripExactly) {
    for (const PocketTtsLanguage language : allPocketTtsLanguages()) {
        SCOPED_TRACE(std::string(rawValue(language)));
        EXPECT_EQ(pocketTtsLanguage(rawValue(language)), language);
        // The suffix alone decides the expected count: "german_24l" must give 24 and "german" 6.
        const bool twentyFour = rawValue(language).ends_with("_24l");
        EXPECT_EQ(layerCount(language), twentyFour ? 24 : 6);
        EXPECT_EQ(repoSubdirectory(language), "v2/" + std::string(rawValue(language)));
    }
    EXPECT_EQ(allPocketTtsLanguages().size(), 10U);
    EXPECT_EQ(pocketTtsLanguage("french_24l"), PocketTtsLanguage::french24L);
    EXPECT_EQ(repoSubdirectory(PocketTtsLanguage::german24L), "v2/german_24l");
    EXPECT_EQ(layerCount(PocketTtsLanguage::german), 6);
    // Near misses: a language without its suffix, wrong case in either part, a leading blank and
    // the empty text must not match.
    for (const char* other : {"french", "English", "german_24L", " english", ""}) {
        EXPECT_EQ(pocketTtsLanguage(other), std::nullopt) << other;
    }
}

TEST(PocketTTSError, DescriptionsWrapTheMessageUnchanged) {
    struct Case {
        PocketTTSError error;
        PocketTTSError::Kind kind;
        const char* description;
    };
    // The message goes into the fixed wording as it stands, even where the sentence then reads
    // oddly, as in the modelNotFound row.
    const Case cases[] = {
        {PocketTTSError::downloadFailed("no network"), PocketTTSError::Kind::downloadFailed,
         "Download failed: no network"},
        {PocketTTSError::corruptedModel("cond_step"), PocketTTSError::Kind::corruptedModel,
         "Model cond_step is corrupted"},
        {PocketTTSError::modelNotFound("PocketTTS model not initialized"),
         PocketTTSError::Kind::modelNotFound, "Model PocketTTS model not initialized not found"},
        {PocketTTSError::processingFailed("x"), PocketTTSError::Kind::processingFailed,
         "Processing failed: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
    }
    // message() gives back the bare text, without the wording that description() adds.
    EXPECT_EQ(PocketTTSError::processingFailed("x").message(), "x");
}

} // namespace
} // namespace corvandeli
