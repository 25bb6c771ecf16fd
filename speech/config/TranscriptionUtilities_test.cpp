/*
 * Exercises the merging, shifting, formatting and comparing functions on small hand-built inputs.
 * Two builders supply results and words whose ids, seek times and starts differ from what the
 * functions should produce, so a value carried over by mistake shows up. Most checks run over
 * tables of named cases, and the trace scope puts the case name into a failure message.
 */
#include "speech/config/TranscriptionUtilities.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velonskrit {
namespace {

namespace TU = TranscriptionUtilities;

// Builds a result whose segment i runs from i to i + 1 seconds.
std::shared_ptr<TranscriptionResult> result(std::string text, std::vector<std::string> segmentTexts,
                                            std::string language, TranscriptionTimings timings = {}) {
    std::vector<TranscriptionSegment> segments;
    for (std::size_t i = 0; i < segmentTexts.size(); ++i) {
        // Ids start at 90, so the small ids expected after a merge can only come from renumbering.
        segments.push_back({.id = 90 + static_cast<int64_t>(i),
                            .seek = 16'000,
                            .start = static_cast<float>(i),
                            .end = static_cast<float>(i) + 1,
                            .text = segmentTexts[i]});
    }
    // The last argument gives every input a seek time, which makes its absence from the merged
    // result a real check.
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), std::move(language),
                                                 timings, 3.0f);
}

// A word lasts half a second from its start, which the shifting test relies on for its expected
// end.
WordTiming word(std::string text, float start = 0) {
    return {.word = std::move(text), .tokens = {1}, .start = start, .end = start + 0.5f, .probability = 0.9f};
}

std::vector<std::string> wordTexts(const std::vector<WordTiming>& words) {
    std::vector<std::string> texts;
    for (const auto& w : words) texts.push_back(w.word);
    return texts;
}

TEST(TranscriptionUtilities, MergeTextLanguageAndSegmentIds) {
    // The null in the middle takes part in the text but not in the numbering: the last result's
    // ids begin at 1, not 2.
    const std::vector<std::shared_ptr<TranscriptionResult>> threeWithGap{
        result("a", {"s0", "s1", "s2"}, "ja"), nullptr, result("b", {"t0", "t1"}, "en")};
    // Two absent entries still give one separator, hence the text " ". The confirmed words replace
    // only the text; language and ids match the case without them.
    const struct {
        const char* name;
        std::vector<std::shared_ptr<TranscriptionResult>> results;
        std::optional<std::vector<WordTiming>> confirmed;
        const char* text;
        const char* language;
        std::vector<int64_t> ids;
    } cases[] = {
        {"nothing", {}, std::nullopt, "", "en", {}},
        {"absent entry between two", threeWithGap, std::nullopt, "a  b", "ja", {0, 1, 2, 1, 2}},
        {"only absent entries", {nullptr, nullptr}, std::nullopt, " ", "en", {}},
        {"confirmed words win",
         threeWithGap,
         std::vector<WordTiming>{word(" Hello"), word(" world")},
         " Hello world",
         "ja",
         {0, 1, 2, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto merged = TU::mergeTranscriptionResults(c.results, c.confirmed);
        EXPECT_EQ(merged->text(), c.text);
        EXPECT_EQ(merged->language(), c.language);
        EXPECT_FALSE(merged->seekTime());
        std::vector<int64_t> ids;
        for (const auto& segment : merged->segments()) ids.push_back(segment.id);
        EXPECT_EQ(ids, c.ids);
    }
}

// The second segment is the one inspected because its start of 1 is not zero. The merge renumbers
// but does not shift, so start and seek come through as built.
TEST(TranscriptionUtilities, MergeKeepsSegmentTimes) {
    const auto merged = TU::mergeTranscriptionResults(
        std::vector<std::shared_ptr<TranscriptionResult>>{result("a", {"x", "y"}, "en")});
    const auto segments = merged->segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].start, 1.0f);
    EXPECT_EQ(segments[1].seek, 16'000);
    EXPECT_EQ(segments[1].text, "y");
}

// The first chunk runs from 100 to 105 and the second from 101 to 106, a span of 6 against a sum
// of 10. Moving the second to 200 stretches the span to 105, so the sum of 10 is expected instead.
TEST(TranscriptionUtilities, MergeTimings) {
    TranscriptionTimings first;
    first.pipelineStart = 100;
    first.firstTokenTime = 100.5;
    first.fullPipeline = 5;
    first.modelLoading = 2;
    // Set to a non-zero value so that the 0 expected after merging proves the field is dropped.
    first.encoderSpecializationTime = 7;
    first.inputAudioSeconds = 30;
    first.totalDecodingLoops = 10;
    TranscriptionTimings second;
    second.pipelineStart = 101;
    second.firstTokenTime = 101.2;
    second.fullPipeline = 5;
    second.modelLoading = 3;
    second.inputAudioSeconds = 20;
    second.totalDecodingLoops = 15;
    // Copying keeps the loading time, audio length and loop count equal to those of the second
    // chunk, so one set of expectations serves both cases.
    TranscriptionTimings later = second;
    later.pipelineStart = 200;
    later.firstTokenTime = 200.1;

    const struct {
        const char* name;
        std::vector<std::shared_ptr<TranscriptionResult>> results;
        double pipelineStart;
        double firstTokenTime;
        double fullPipeline;
    } cases[] = {
        {"overlapping chunks: the wall-clock span",
         {result("a", {}, "en", first), result("b", {}, "en", second)},
         100,
         100.5,
         6},
        {"chunks far apart: the sum",
         {result("a", {}, "en", first), nullptr, result("b", {}, "en", later)},
         100,
         100.5,
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto timings = TU::mergeTranscriptionResults(c.results)->timings();
        EXPECT_EQ(timings.pipelineStart, c.pipelineStart);
        EXPECT_EQ(timings.firstTokenTime, c.firstTokenTime);
        EXPECT_EQ(timings.fullPipeline, c.fullPipeline);
        // Loading takes the longer of 2 and 3, while audio length (30 + 20) and loops (10 + 15)
        // are added.
        EXPECT_EQ(timings.modelLoading, 3);
        EXPECT_EQ(timings.encoderSpecializationTime, 0);
        EXPECT_EQ(timings.inputAudioSeconds, 50);
        EXPECT_EQ(timings.totalDecodingLoops, 25);
    }

    const auto none = TU::mergeTranscriptionResults({})->timings();
    // The expected record is built with the same steps as the merge's own starting value, then
    // compared as a whole.
    TranscriptionTimings zeros = TranscriptionTimings::make({});
    zeros.pipelineStart = 0;
    zeros.firstTokenTime = 0;
    zeros.inputAudioSeconds = 0;
    EXPECT_EQ(none, zeros);
}

TEST(TranscriptionUtilities, UpdateSegmentTimingsMovesEverything) {
    const TranscriptionSegment segment{.id = 4,
                                       .seek = 100,
                                       .start = 1,
                                       .end = 2.5f,
                                       .text = " hi",
                                       .words = std::vector<WordTiming>{word(" hi", 1)}};
    const auto moved = TU::updateSegmentTimings(segment, 30);
    // 30 seconds at 16,000 samples each are 480,000, added to the old seek of 100. The times used
    // here are exact in binary floating point, so plain equality works.
    EXPECT_EQ(moved.seek, 480'100);
    EXPECT_EQ(moved.start, 31);
    EXPECT_EQ(moved.end, 32.5f);
    EXPECT_EQ(moved.words->front().start, 31);
    EXPECT_EQ(moved.words->front().end, 31.5f);
    EXPECT_EQ(moved.id, 4);
    EXPECT_EQ(moved.text, " hi");

    EXPECT_EQ(TU::updateSegmentTimings(segment, 0.00001f).seek, 100); // 0.16 samples: none whole
}

TEST(TranscriptionUtilities, FormatSegments) {
    const std::vector<TranscriptionSegment> segments{{.start = 0, .end = 4.2f, .text = " Hi"},
                                                     {.start = 4.2f, .end = 10.005f, .text = " there"}};
    // The two spaces after the bracket are the format's own and the one leading the text, which is
    // not trimmed. The float nearest 10.005 lies slightly above it, so it rounds to 10.01.
    EXPECT_EQ(TU::formatSegments(segments, true),
              (std::vector<std::string>{"[0.00 --> 4.20]  Hi", "[4.20 --> 10.01]  there"}));
    EXPECT_EQ(TU::formatSegments(segments, false), (std::vector<std::string>{" Hi", " there"}));
}

TEST(TranscriptionUtilities, CommonPrefixUnderNormalisedComparison) {
    // The expected prefix is spelled as in the second list. In " well - known" the hyphen becomes
    // a third space in a row, and the run shrinks to one.
    const struct {
        const char* name;
        std::vector<std::string> first;
        std::vector<std::string> second;
        std::vector<std::string> prefix;
    } cases[] = {
        {"punctuation, case and spaces", {" Hello,", " World!"}, {"hello", "  world"}, {"hello", "  world"}},
        {"stops at the first difference", {" a", " b", " c"}, {" a", " x", " c"}, {" a"}},
        {"hyphen becomes a space", {" well-known"}, {" well known"}, {" well known"}},
        {"hyphen and spaces collapse", {" well - known"}, {" Well known."}, {" Well known."}},
        {"full-width punctuation",
         {" \u3053\u3093\u306b\u3061\u306f\u3002"},
         {"\u3053\u3093\u306b\u3061\u306f"},
         {"\u3053\u3093\u306b\u3061\u306f"}},
        {"shorter second", {" a", " b"}, {" a"}, {" a"}},
        {"empty first", {}, {" a", " b"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WordTiming> first;
        std::vector<WordTiming> second;
        // The two lists get different start times, 1 and 2, so the start of a returned word tells
        // which list it came from.
        for (const auto& text : c.first) first.push_back(word(text, 1));
        for (const auto& text : c.second) second.push_back(word(text, 2));
        const auto prefix = TU::findLongestCommonPrefix(first, second);
        EXPECT_EQ(wordTexts(prefix), c.prefix);
        for (const auto& w : prefix) EXPECT_EQ(w.start, 2.0f); // taken from second
        // The suffix must be exactly what the prefix left of the second list. For "a b c" against
        // "a x c" that is "x c", although the last words agree.
        const auto suffix = TU::findLongestDifferentSuffix(first, second);
        EXPECT_EQ(wordTexts(suffix),
                  std::vector<std::string>(c.second.begin() + static_cast<std::ptrdiff_t>(c.prefix.size()),
                                           c.second.end()));
    }
}

} // namespace
} // namespace velonskrit
