/*
 * Checks how segments, results, word timings and decoding results behave as values: their JSON
 * form and decoding errors, equality and hashing, word collection, logging, and in-place changes
 * from several threads. Two small builders supply segments and words with fixed numbers, so a test
 * spells out just the fields it depends on. The JSON tests go both ways, from value to JSON and
 * back to an equal value. The logging test borrows the shared Logging instance and has to put it
 * back, while the others work on local values.
 */
#include "speech/config/TranscriptionResult.hpp"

#include "speech/core/Logging.hpp"

#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace velonskrit {
namespace {

using platform::system::JsonDecodingError;
using platform::system::parseJson;
using platform::system::writeJson;
using quorincore::Logging;

WordTiming word(std::string text, float start, float end) {
    return {.word = std::move(text), .tokens = {11}, .start = start, .end = end, .probability = 0.5f};
}

// avgLogprob agrees with the two token entries: (-0.25 + -0.1) / 2 = -0.175. The JSON cases repeat
// these numbers as text, so a change here has to be made in those strings too. Words start as
// nullopt, which is not the same as an empty list; tests that need words assign them afterwards.
TranscriptionSegment segment(int64_t id, float start, float end, std::string text) {
    return {.id = id,
            .seek = 0,
            .start = start,
            .end = end,
            .text = std::move(text),
            .tokens = {50364, 2425},
            .tokenLogProbs = {{{50364, -0.25f}}, {{2425, -0.1f}}},
            .temperature = 0,
            .avgLogprob = -0.175f,
            .compressionRatio = 0.8f,
            .noSpeechProb = 0.1f,
            .words = std::nullopt};
}

TEST(TranscriptionSegment, JsonForm) {
    TranscriptionSegment withWords = segment(0, 0, 2.5f, " Hi");
    withWords.words = std::vector<WordTiming>{word(" Hi", 0.1f, 2.4f)};
    TranscriptionSegment emptyWords = segment(1, 2.5f, 4, " there");
    emptyWords.words = std::vector<WordTiming>{};

    // The cases separate the three states of the optional word list: nullopt leaves the key out,
    // an empty vector gives "words":[], and a filled one gives an array of objects. Whole floats
    // are expected without a fraction (4, not 4.0), and 0.8f as 0.8 rather than its widened value
    // of about 0.80000001.
    const struct {
        const char* name;
        TranscriptionSegment segment;
        const char* json;
    } cases[] = {
        {"no words", segment(3, 1.5f, 4, " Hi"),
         R"({"avgLogprob":-0.175,"compressionRatio":0.8,"end":4,"id":3,"noSpeechProb":0.1,"seek":0,"start":1.5,)"
         R"("temperature":0,"text":" Hi","tokenLogProbs":[{"50364":-0.25},{"2425":-0.1}],"tokens":[50364,2425]})"},
        {"empty words", emptyWords,
         R"({"avgLogprob":-0.175,"compressionRatio":0.8,"end":4,"id":1,"noSpeechProb":0.1,"seek":0,"start":2.5,)"
         R"("temperature":0,"text":" there","tokenLogProbs":[{"50364":-0.25},{"2425":-0.1}],"tokens":[50364,2425],)"
         R"("words":[]})"},
        {"words", withWords,
         R"({"avgLogprob":-0.175,"compressionRatio":0.8,"end":2.5,"id":0,"noSpeechProb":0.1,"seek":0,"start":0,)"
         R"("temperature":0,"text":" Hi","tokenLogProbs":[{"50364":-0.25},{"2425":-0.1}],"tokens":[50364,2425],)"
         R"("words":[{"end":2.4,"probability":0.5,"start":0.1,"tokens":[11],"word":" Hi"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sorting the keys fixes the member order, so the whole text can be compared; the expected
        // strings therefore list their keys in that order.
        EXPECT_EQ(writeJson(c.segment.toJson(), {.sortedKeys = true}), c.json);
        // Decoding starts from the literal text, not from the output of toJson(), so a mistake
        // made in both directions cannot cancel itself out.
        EXPECT_EQ(TranscriptionSegment::fromJson(parseJson(c.json)), c.segment);
    }
}

TEST(TranscriptionSegment, DecodingFailures) {
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        const char* description;
    } cases[] = {
        {"missing tokens", [](nlohmann::json& json) { json.erase("tokens"); },
         "No value associated with key \"tokens\"."},
        {"word without probability",
         [](nlohmann::json& json) {
             // The outer braces make an array and the next ones an object of key-value pairs,
             // giving one word that lacks its probability. The error has to name the element,
             // hence the "words[0]" prefix.
             json["words"] = {{{"word", "x"}, {"tokens", {1}}, {"start", 0}, {"end", 1}}};
         },
         "words[0]: No value associated with key \"probability\"."},
        {"token id that is no number",
         [](nlohmann::json& json) {
             // Token ids are map keys and so become JSON strings; "x1" cannot be turned back into
             // an integer, and the path ends with the offending key itself.
             json["tokenLogProbs"] = {{{"x1", -1.0}}};
         },
         "tokenLogProbs[0].x1: Expected Int key but found String key instead."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh valid object for each case keeps one edit from leaking into the next.
        nlohmann::json json = segment(0, 0, 1, "a").toJson();
        c.edit(json);
        try {
            (void)TranscriptionSegment::fromJson(json);
            // Without this line a decode that wrongly succeeds would pass unnoticed, since the
            // check on the message runs just in the handler.
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// -0.0f and 0.0f compare equal but differ in their sign bit, so a hash taken over the raw bits
// would break the rule that equal values hash alike.
TEST(TranscriptionSegment, EqualValuesHashAlike) {
    TranscriptionSegment negativeZero = segment(0, -0.0f, 1, "a");
    TranscriptionSegment positiveZero = segment(0, 0.0f, 1, "a");
    EXPECT_EQ(negativeZero, positiveZero);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(negativeZero),
              std::hash<TranscriptionSegment>{}(positiveZero));

    TranscriptionSegment withWords = positiveZero;
    withWords.words = std::vector<WordTiming>{};
    EXPECT_NE(withWords, positiveZero);

    // The two zero variants collapse into one element, and the segment with an empty word list
    // stays apart from the one with none: three insertions, two elements.
    const std::unordered_set<TranscriptionSegment> set{positiveZero, negativeZero, withWords};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(std::hash<WordTiming>{}(word("a", -0.0f, 1)), std::hash<WordTiming>{}(word("a", 0.0f, 1)));
    EXPECT_FLOAT_EQ(segment(0, 1.5f, 4.0f, "a").duration(), 2.5f);
}

// Here an absent seek time is written as an explicit null and the key is required when decoding,
// unlike TranscriptionResultStruct, which leaves the key out.
TEST(TranscriptionResult, JsonNeedsSeekTimeEvenWhenAbsent) {
    const TranscriptionResult result(" Hi", {segment(0, 0, 2.5f, " Hi")}, "en", TranscriptionTimings{},
                                     std::nullopt);
    const nlohmann::json json = result.toJson();
    ASSERT_TRUE(json.contains("seekTime"));
    EXPECT_TRUE(json.at("seekTime").is_null());

    const auto back = TranscriptionResult::fromJson(parseJson(writeJson(json)));
    EXPECT_EQ(back.text(), " Hi");
    EXPECT_EQ(back.segments(), result.segments());
    EXPECT_EQ(back.language(), "en");
    EXPECT_EQ(back.timings(), TranscriptionTimings{});
    EXPECT_FALSE(back.seekTime());

    nlohmann::json withoutSeek = json;
    withoutSeek.erase("seekTime");
    EXPECT_THROW((void)TranscriptionResult::fromJson(withoutSeek), JsonDecodingError);

    const TranscriptionResult empty("", {}, "ja", TranscriptionTimings{}, 30.0f);
    const auto emptyJson = empty.toJson();
    // An empty segment list has to be written as an array, not as null.
    EXPECT_EQ(writeJson(emptyJson.at("segments")), "[]");
    EXPECT_EQ(TranscriptionResult::fromJson(emptyJson).seekTime(), 30.0f);
}

TEST(TranscriptionResultStruct, SeekTimeOnlyWhenPresent) {
    const TranscriptionResultStruct absent{.text = "a", .language = "en"};
    EXPECT_FALSE(absent.toJson().contains("seekTime"));
    EXPECT_FALSE(TranscriptionResultStruct::fromJson(absent.toJson()).seekTime);

    const TranscriptionResultStruct present{.text = "a", .language = "en", .seekTime = 2.5f};
    EXPECT_EQ(present.toJson().at("seekTime"), 2.5);
    EXPECT_EQ(TranscriptionResultStruct::fromJson(present.toJson()).seekTime, 2.5f);
}

// JSON has no notation for infinity. Both calls sit inside the macro, so the test pins the
// exception type but not which of the two raises it.
TEST(TranscriptionResult, NonFiniteNumbersCannotBeWritten) {
    TranscriptionSegment repetitive = segment(0, 0, 1, "a a a");
    repetitive.compressionRatio = std::numeric_limits<float>::infinity();
    const TranscriptionResult result("a a a", {repetitive}, "en", TranscriptionTimings{}, std::nullopt);
    EXPECT_THROW((void)writeJson(result.toJson()), platform::system::JsonEncodingError);
}

TEST(TranscriptionResult, AllWordsInSegmentOrder) {
    TranscriptionSegment first = segment(0, 0, 1, "a b");
    first.words = std::vector<WordTiming>{word("a", 0, 0.5f), word("b", 0.5f, 1)};
    TranscriptionSegment third = segment(2, 2, 3, "c");
    third.words = std::vector<WordTiming>{word("c", 2, 3)};
    // The middle segment has text but no word list. It adds nothing, and the words around it keep
    // their order.
    const TranscriptionResult result("", {first, segment(1, 1, 2, "-"), third}, "en", {}, std::nullopt);
    std::vector<std::string> texts;
    for (const auto& w : result.allWords()) texts.push_back(w.word);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TranscriptionResult, LogSegmentsWritesOneDebugLinePerSegment) {
    std::vector<std::string> lines;
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    // The callback holds a reference to the local vector, so it must be removed before the
    // function ends; otherwise a later log line would write to a destroyed object.
    Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
    TranscriptionResult(" Hi there", {segment(7, 0, 4.2f, " Hi"), segment(3, 4.2f, 61.255f, " there")}, "en",
                        {}, std::nullopt)
        .logSegments();
    TranscriptionResult("", {}, "en", {}, std::nullopt).logSegments();
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Logging::LogLevel::none);
    // The number printed is the position in the list, not the id: ids 7 and 3 appear as 0 and 1.
    // The float 61.255f is stored slightly above 61.255 and so rounds to 61.26, and times past a
    // minute stay in seconds. The double space is the separator plus the text's own leading space.
    // The result without segments adds no line.
    EXPECT_EQ(lines, (std::vector<std::string>{"[Segment 0] [0.00 --> 4.20]  Hi",
                                               "[Segment 1] [4.20 --> 61.26]  there"}));
}

// Each property changes in one critical section, so concurrent in-place changes all survive.
TEST(TranscriptionResult, ConcurrentModificationsLoseNothing) {
    auto result = std::make_shared<TranscriptionResult>("", std::vector<TranscriptionSegment>{}, "en",
                                                        TranscriptionTimings{}, std::nullopt);
    constexpr int kThreads = 4;
    constexpr int kChanges = 500;
    {
        // The jthreads join when this vector is destroyed at the end of the block, so the checks
        // below read the result after the last change.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing it while
            // the threads run.
            threads.emplace_back([&result, t] {
                for (int i = 0; i < kChanges; ++i) {
                    result->modifySegments([&](std::vector<TranscriptionSegment>& segments) {
                        segments.push_back(segment(t * kChanges + i, 0, 1, "x"));
                    });
                    result->modifyTimings(
                        [](TranscriptionTimings& timings) { timings.totalDecodingLoops += 1; });
                    result->modifyText([](std::string& text) { text += "x"; });
                }
            });
        }
    }
    // 4 threads times 500 changes gives 2000; a lost update would leave a smaller count in one of
    // the three properties.
    EXPECT_EQ(result->segments().size(), static_cast<std::size_t>(kThreads * kChanges));
    EXPECT_EQ(result->timings().totalDecodingLoops, kThreads * kChanges);
    EXPECT_EQ(result->text().size(), static_cast<std::size_t>(kThreads * kChanges));
}

// The last three members are tested as unset optionals or pointers would be, so a default-filled
// timing record in their place would fail.
TEST(DecodingResult, EmptyResultsCarryNothing) {
    const DecodingResult empty = DecodingResult::emptyResults();
    EXPECT_TRUE(empty.language.empty());
    EXPECT_TRUE(empty.text.empty());
    EXPECT_TRUE(empty.tokens.empty());
    EXPECT_TRUE(empty.languageProbs.empty());
    EXPECT_TRUE(empty.tokenLogProbs.empty());
    EXPECT_EQ(empty.avgLogProb, 0);
    EXPECT_EQ(empty.compressionRatio, 0);
    EXPECT_FALSE(empty.cache);
    EXPECT_FALSE(empty.timings);
    EXPECT_FALSE(empty.fallback);
}

} // namespace
} // namespace velonskrit
