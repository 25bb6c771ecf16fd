/*
 * Checks the error factories through a table with one row for each kind, comparing the kind and
 * the full message, then samples the payload accessors separately. The messages are compared
 * whole, so a change of wording in a factory needs the same change here.
 */
#include "audio/tts/magpie/MagpieError.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

TEST(MagpieError, DescriptionsFillInThePayload) {
    // The error type has no public constructor for new values, so each row gets its error from a
    // factory.
    struct Case {
        MagpieError error;
        MagpieError::Kind kind;
        const char* description;
    };
    // The arguments differ within a row, so two swapped in a message would show. A new kind needs
    // a row added by hand; nothing here enumerates them.
    const Case cases[] = {
        {MagpieError::modelFileNotFound("text_encoder.mlmodelc"), MagpieError::Kind::modelFileNotFound,
         "Magpie model file not found: text_encoder.mlmodelc"},
        {MagpieError::corruptedModel("decoder_step.mlmodelc", "bad graph"), MagpieError::Kind::corruptedModel,
         "Magpie model appears corrupted: decoder_step.mlmodelc (bad graph)"},
        {MagpieError::downloadFailed("offline"), MagpieError::Kind::downloadFailed,
         "Magpie download failed: offline"},
        {MagpieError::invalidConstants("constants.json: x"), MagpieError::Kind::invalidConstants,
         "Magpie constants invalid: constants.json: x"},
        {MagpieError::unsupportedLanguage("cn"), MagpieError::Kind::unsupportedLanguage,
         "Magpie does not support language code: cn"},
        {MagpieError::tokenizerDataMissing("zh", "pinyin.json"), MagpieError::Kind::tokenizerDataMissing,
         "Tokenizer data missing for zh: pinyin.json"},
        {MagpieError::textTooLong(257, 256), MagpieError::Kind::textTooLong,
         "Text produced 257 tokens; Magpie accepts at most 256."},
        {MagpieError::invalidNpyFile("pos_emb.npy", "file too small"), MagpieError::Kind::invalidNpyFile,
         "Invalid .npy file at pos_emb.npy: file too small"},
        {MagpieError::inferenceFailed("nanocodec", "missing 'audio' output key"),
         MagpieError::Kind::inferenceFailed, "Magpie nanocodec inference failed: missing 'audio' output key"},
        {MagpieError::invalidSpeakerIndex(7), MagpieError::Kind::invalidSpeakerIndex,
         "Invalid Magpie speaker index 7 (valid range: 0..<5)."},
        {MagpieError::notInitialized(), MagpieError::Kind::notInitialized,
         "Magpie TTS manager has not been initialized. Call initialize() first."},
    };
    for (const auto& [error, kind, description] : cases) {
        EXPECT_EQ(error.kind(), kind);
        // description() returns a std::string, so this compares characters and not pointers.
        EXPECT_EQ(error.description(), description);
    }
    // The loop sees only the message; these lines check that the count and the maximum are stored
    // in that order, and that the second text survives being moved.
    EXPECT_EQ(MagpieError::textTooLong(257, 256).number(), 257);
    EXPECT_EQ(MagpieError::textTooLong(257, 256).secondNumber(), 256);
    EXPECT_EQ(MagpieError::tokenizerDataMissing("zh", "pinyin.json").secondText(), "pinyin.json");
}

} // namespace
} // namespace corvandeli
