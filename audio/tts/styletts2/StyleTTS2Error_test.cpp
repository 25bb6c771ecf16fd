/*
 * Builds an error of each kind through its named factory and checks the four things a caller can
 * read from it: the kind, the bare message, the description and `what()`. The expected
 * descriptions are written out in full, so a change to the fixed wording fails here.
 */
#include "audio/tts/styletts2/StyleTTS2Error.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

TEST(StyleTTS2ErrorTest, DescriptionJoinsTheFixedWordingToTheMessageUnchanged) {
    struct Case {
        // One signature for the factories lets the table pair each with the kind it must produce.
        std::function<StyleTTS2Error(std::string)> make;
        StyleTTS2Error::Kind kind;
        std::string message;
        std::string description;
    };
    // The last case has an empty message: the wording stays, including the space after the colon.
    const Case cases[] = {
        {StyleTTS2Error::downloadFailed, StyleTTS2Error::Kind::downloadFailed, "config.json",
         "StyleTTS2 download failed: config.json"},
        {StyleTTS2Error::corruptedModel, StyleTTS2Error::Kind::corruptedModel, "decoder",
         "StyleTTS2 model decoder is corrupted"},
        {StyleTTS2Error::modelNotFound, StyleTTS2Error::Kind::modelNotFound, "config.json",
         "StyleTTS2 model config.json not found"},
        // The not-initialised message carries the prefix again; it must not be deduplicated.
        {StyleTTS2Error::modelNotFound, StyleTTS2Error::Kind::modelNotFound,
         "StyleTTS2 model not initialized", "StyleTTS2 model StyleTTS2 model not initialized not found"},
        {StyleTTS2Error::processingFailed, StyleTTS2Error::Kind::processingFailed, "predicted T_mel was 0",
         "StyleTTS2 processing failed: predicted T_mel was 0"},
        {StyleTTS2Error::invalidConfiguration, StyleTTS2Error::Kind::invalidConfiguration,
         "audio.sample_rate=22050, expected 24000",
         "StyleTTS2 invalid configuration: audio.sample_rate=22050, expected 24000"},
        {StyleTTS2Error::processingFailed, StyleTTS2Error::Kind::processingFailed, "",
         "StyleTTS2 processing failed: "},
    };
    for (const auto& c : cases) {
        const auto error = c.make(c.message);
        EXPECT_EQ(error.kind(), c.kind) << c.description;
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.description(), c.description);
        // Compares the characters; comparing the two pointers would test addresses instead.
        EXPECT_STREQ(error.what(), c.description.c_str());
    }
}

} // namespace
} // namespace corvandeli
