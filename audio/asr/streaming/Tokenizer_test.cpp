/*
 * Checks which vocabulary names count as ids, how ids become text, and which documents are
 * refused. The vocabularies are given inline; only the missing-file case goes through the path
 * constructor.
 */
#include "audio/asr/streaming/Tokenizer.hpp"

#include "audio/foundation/common/ASRTypes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvandeli {
namespace {

// All nine names are kept in vocab(), but four parse as ids. A sign is accepted before digits
// ("+3" is 3), while a leading space, a fraction, a lone sign and a number beyond int64_t are not.
TEST(Tokenizer, ReadsDecimalIdsOnly) {
    const auto tokenizer =
        Tokenizer::fromJson(R"({"0": "a", "12": "b", "+3": "c", "x1": "d", "1.5": "e", " 4": "f",
        "-2": "g", "99999999999999999999": "h", "+": "i"})");
    EXPECT_EQ(tokenizer.vocab().size(), 9U);
    const std::unordered_map<int64_t, std::string> expected{{0, "a"}, {12, "b"}, {3, "c"}, {-2, "g"}};
    EXPECT_EQ(tokenizer.idToToken(), expected);
}

TEST(Tokenizer, DecodesByTheTranscriptRule) {
    const auto tokenizer = Tokenizer::fromJson(
        "{\"1\": \"\xE2\x96\x81hel\", \"2\": \"lo\", \"3\": \"\xE2\x96\x81world\", \"4\": \"\xE2\x96\x81\", "
        "\"5\": \"end \", \"6\": \"\\t\\n\", \"7\": \"\xE3\x80\x80x\"}");
    struct Row {
        std::vector<int64_t> ids;
        std::string text;
    };
    // In the row {1, 6} the final line break stops the trimming, so the tab before it stays as
    // well. In {5, 3} the token's own space and the mark's space both remain.
    const std::vector<Row> rows{
        {{1, 2, 3}, "hello world"},
        {{}, ""},
        {{40, 41}, ""},
        {{4, 4}, ""},
        {{5, 3}, "end  world"}, // inner runs stay
        {{1, 40, 2}, "hello"},  // unknown ids add nothing
        {{1, 6}, "hel\t\n"},    // line breaks are not trimmed
        {{7, 4}, "x"},          // an ideographic space is a space separator
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tokenizer.decode(row.ids), row.text);
    }
}

TEST(Tokenizer, RefusesUnusableFiles) {
    // An array, an object with a number as value, and a bare string: each parses as JSON but is
    // not an object of texts.
    for (const std::string json : {R"(["a"])", R"({"1": 5})", R"("text")"}) {
        try {
            (void)Tokenizer::fromJson(json, "vocab.json");
            // Reached only when nothing was thrown; it records the failure and lets the loop go
            // on.
            ADD_FAILURE() << json;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: Invalid vocabulary file: vocab.json");
        }
    }
    // What the file and JSON readers refuse reaches the caller as their own errors.
    const std::vector<std::pair<std::function<void()>, std::string>> unreadable{
        {[] { (void)Tokenizer::fromJson(R"({"1": "a")"); }, "The given data was not valid JSON."},
        {[] { Tokenizer("/nonexistent/vocab.json"); },
         "Could not read \"/nonexistent/vocab.json\": No such file or directory"},
    };
    for (const auto& [read, text] : unreadable) {
        try {
            read();
            ADD_FAILURE() << text;
        } catch (const std::exception& error) {
            // The expected text is a std::string, so this compares characters and not pointers.
            EXPECT_EQ(error.what(), text);
        }
    }
}

} // namespace
} // namespace corvandeli
