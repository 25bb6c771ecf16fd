/*
 * Pins the rules for token ids at their edges, then the reading of whole documents built on them.
 */
#include "audio/asr/common/VocabularyJson.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

TEST(VocabularyJson, ParsesDecimalTokenIds) {
    EXPECT_EQ(parseTokenId("007"), 7);
    EXPECT_EQ(parseTokenId("+7"), 7);
    EXPECT_EQ(parseTokenId("-2"), -2);
    // The most negative value has no positive counterpart in 64 bits, so parsing the digits first
    // and negating afterwards would fail here.
    EXPECT_EQ(parseTokenId("-9223372036854775808"), INT64_MIN);
    for (const char* text : {"9223372036854775808", "", "+", "-", "+-7", " 7", "1.5", "x1"})
        EXPECT_FALSE(parseTokenId(text)) << text;
}

TEST(VocabularyJson, ReadsArraysAndObjectsOfTexts) {
    using Vocabulary = std::map<int64_t, std::string>;
    EXPECT_EQ(vocabularyFromJson(nlohmann::json::parse(R"(["a", "b"])")), (Vocabulary{{0, "a"}, {1, "b"}}));
    EXPECT_EQ(vocabularyFromJson(nlohmann::json::parse(R"({"3": "c", "x": "d", "+-1": "e"})")),
              (Vocabulary{{3, "c"}}));
    // In the first text the valid "a" does not save the document: the number after it rejects
    // everything.
    for (const char* text : {R"(["a", 1])", R"({"0": null})", R"("a")", "7"})
        EXPECT_FALSE(vocabularyFromJson(nlohmann::json::parse(text))) << text;
}

} // namespace
} // namespace corvandeli
