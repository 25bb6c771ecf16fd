/*
 * Checks the timing report, the construction of timing records, their JSON round trip and the
 * state names. Report tests fill a record, wrap it in a result and capture what logTimings() sends
 * to the shared logger, so they cover the path from result to log line and not just the formatting
 * function. One test compares the complete text, and the others look for the parts that zero or
 * negative inputs affect. The remaining tests need no logger and use the records directly.
 */
#include "speech/config/TranscriptionTimings.hpp"

#include "speech/config/TranscriptionResult.hpp"
#include "speech/core/Logging.hpp"

#include "platform/system/Json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velonskrit {
namespace {

using quorincore::Logging;
using ::testing::HasSubstr;

// Routes the shared logger into a member vector for the length of one test. Setup and teardown
// have to mirror each other, because the logger outlives the fixture.
class TimingsReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::shared().setLogLevel(Logging::LogLevel::info);
        Logging::shared().setLoggingCallback([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override {
        // The callback captures this fixture, so it is removed before the object is destroyed.
        // GoogleTest runs this step even after a failed assertion in the test body.
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }

    // The report logTimings() writes for a result with segments of 3, 0 and 5 tokens.
    std::string reportOf(const TranscriptionTimings& timings) {
        // The middle segment keeps its default empty token list, so the total of 3 + 0 + 5 = 8
        // also covers a segment that contributes nothing.
        std::vector<TranscriptionSegment> segments(3);
        segments[0].tokens = {1, 2, 3};
        segments[2].tokens = {4, 5, 6, 7, 8};
        const TranscriptionResult result("text", segments, "en", timings, std::nullopt);
        // Clearing first lets a test ask for several reports and still expect exactly one line
        // from each call.
        lines.clear();
        result.logTimings();
        EXPECT_EQ(lines.size(), 1u);
        // The size check above does not stop the function, so an empty list has to be handled
        // here; calling front() on it would be undefined.
        return lines.empty() ? std::string() : lines.front();
    }

    std::vector<std::string> lines;
};

TEST_F(TimingsReportTest, WritesTheFixedLayout) {
    TranscriptionTimings timings;
    // The two instants matter through their difference alone: 100.75 - 100 prints as 0.75 seconds.
    timings.pipelineStart = 100;
    timings.firstTokenTime = 100.75;
    // With a pipeline of 2 s, 10 s of audio give a real time factor of 2 / 10 = 0.200 and a speed
    // factor of 5.000.
    timings.inputAudioSeconds = 10;
    timings.modelLoading = 3.25;
    timings.prewarmLoadTime = 1.5;
    timings.encoderLoadTime = 1;
    timings.decoderLoadTime = 0.75;
    timings.tokenizerLoadTime = 0.2;
    timings.audioLoading = 0.5;
    timings.audioProcessing = 0.25;
    timings.totalAudioProcessingRuns = 2;
    timings.logmels = 0.1;
    timings.totalLogmelRuns = 2;
    timings.encoding = 0.4;
    timings.totalEncodingRuns = 2;
    timings.decodingInit = 0.01;
    timings.prefill = 0.02;
    timings.decodingPredictions = 1;
    // This count is the divisor for five stage lines as well as the source of the token rate: 1 s
    // of predictions over 100 loops is 10.00 ms per run, and 100 loops in 2 s are 50.00 tok/s.
    timings.totalDecodingLoops = 100;
    timings.decodingNonPrediction = 0.5;
    timings.decodingFiltering = 0.2;
    timings.decodingSampling = 0.1;
    timings.decodingKvCaching = 0.05;
    timings.totalKVUpdateRuns = 100;
    // decodingWordTimestamps stays 0, so the windowing line shows the full 30 ms, or 15 ms for
    // each of the 2 windows.
    timings.decodingWindowing = 0.03;
    timings.totalDecodingWindows = 2;
    // The loop is shorter than the pipeline, so the pipeline's 2000 ms is the base of the
    // percentages and the loop itself shows 80%. Stages overlap, so the shares are not meant to
    // add up to 100.
    timings.decodingLoop = 1.6;
    timings.fullPipeline = 2;
    timings.totalDecodingFallbacks = 2;
    timings.decodingFallback = 0.3;

    // The comparison is exact, including column padding and the missing final line break. The
    // word-timestamp line also shows that zero runs print 0.00 ms/run instead of a not-a-number.
    const std::string expected = "---- Transcription Timings ----\n"
                                 "Audio Load:            500.00 ms /      1 runs (  500.00 ms/run) 25.00%\n"
                                 "Audio Processing:      250.00 ms /      2 runs (  125.00 ms/run) 12.50%\n"
                                 "Mels:                  100.00 ms /      2 runs (   50.00 ms/run)  5.00%\n"
                                 "Encoding:              400.00 ms /      2 runs (  200.00 ms/run) 20.00%\n"
                                 "Matrices Init:          10.00 ms /      1 runs (   10.00 ms/run)  0.50%\n"
                                 "Prefill:                20.00 ms /      1 runs (   20.00 ms/run)  1.00%\n"
                                 "Decoding:             1000.00 ms /    100 runs (   10.00 ms/run) 50.00%\n"
                                 "Non-inference:         500.00 ms /    100 runs (    5.00 ms/run) 25.00%\n"
                                 "- Logit Filtering:     200.00 ms /    100 runs (    2.00 ms/run) 10.00%\n"
                                 "- Sampling:            100.00 ms /    100 runs (    1.00 ms/run)  5.00%\n"
                                 "- Kv Caching:           50.00 ms /    100 runs (    0.50 ms/run)  2.50%\n"
                                 "- Word Timestamps:       0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
                                 "- Windowing:            30.00 ms /      2 runs (   15.00 ms/run)  1.50%\n"
                                 "Fallbacks:             300.00 ms /      2 runs (  150.00 ms/run) 15.00%\n"
                                 "Decoding Full Loop:   1600.00 ms /    100 runs (   16.00 ms/run) 80.00%\n"
                                 "-------------------------------\n"
                                 "Model Load Time:               3.25 seconds\n"
                                 "- Prewarm:                     1.50 seconds\n"
                                 "- Encoder:                     1.00 seconds\n"
                                 "- Decoder:                     0.75 seconds\n"
                                 "- Tokenizer:                   0.20 seconds\n"
                                 "Inference Duration (Global):   2.00 seconds\n"
                                 "- Decoding Loop (Avg/window):  0.80 seconds\n"
                                 "- Audio Windows:               2.00\n"
                                 "Time to first token:           0.75 seconds\n"
                                 "Total Tokens:                  8\n"
                                 "Tokens per Second:             50.00 tok/s\n"
                                 "Real Time Factor:              0.200\n"
                                 "Speed Factor:                  5.000\n"
                                 "Fallbacks:                     2.0";
    EXPECT_EQ(reportOf(timings), expected);
}

TEST_F(TimingsReportTest, NewRecordPrintsNonFiniteValuesAsPrintfDoes) {
    // A new record divides by zero in several places: 0 / 0 for the shares and the token rate, and
    // 1 / 0 for the speed factor. Time to first token is still 0.00, because both instants hold
    // the same notYet value and cancel out.
    const std::string report = reportOf(TranscriptionTimings{});
    const struct {
        const char* part;
    } cases[] = {
        {"Audio Load:              0.00 ms /      1 runs (    0.00 ms/run) "}, // then a not-a-number share
        {"Time to first token:           0.00 seconds\n"},
        {"Real Time Factor:              0.000\n"},
        {"Speed Factor:                  inf\n"},
        {"nan tok/s\n"},
        {"\nFallbacks:                     0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_THAT(report, HasSubstr(c.part));
    }
    EXPECT_THAT(report, HasSubstr("nan%"));
}

TEST_F(TimingsReportTest, WindowingExcludesWordTimestampsAndMayBeNegative) {
    TranscriptionTimings timings;
    timings.fullPipeline = 1;
    timings.decodingWindowing = 0.1;
    timings.decodingWordTimestamps = 0.3;
    // With zero runs the per-run figure has to be 0.00, not an infinity, while the total (0.1 -
    // 0.3) s = -200 ms and its share of 1000 ms keep their sign.
    timings.totalDecodingWindows = 0;
    EXPECT_THAT(reportOf(timings),
                HasSubstr("- Windowing:          -200.00 ms /      0 runs (    0.00 ms/run) -20.00%\n"));
}

TEST(TranscriptionTimings, NewRecordsAndMadeRecords) {
    const TranscriptionTimings fresh;
    // The literal is the largest finite double, spelled out so that a change to notYet itself is
    // noticed.
    EXPECT_EQ(fresh.pipelineStart, 1.7976931348623157e308);
    EXPECT_EQ(fresh.firstTokenTime, 1.7976931348623157e308);
    EXPECT_EQ(fresh.inputAudioSeconds, 0.001);
    EXPECT_EQ(fresh.fullPipeline, 0);

    // Designated initialisers must follow the order of the field list; members left out stay 0.
    // The word-timestamp time goes in under its other name and is read back below as
    // decodingWordTimestamps.
    const auto made =
        TranscriptionTimings::make({.modelLoading = 2, .decodingTimestampAlignment = 0.5, .fullPipeline = 4});
    EXPECT_EQ(made.modelLoading, 2);
    EXPECT_EQ(made.decodingWordTimestamps, 0.5);
    EXPECT_EQ(made.fullPipeline, 4);
    EXPECT_EQ(made.pipelineStart, TranscriptionTimings::notYet);
    EXPECT_EQ(made.inputAudioSeconds, 0.001);
    // 4 s of pipeline over the default 0.001 s of audio gives 4000, and the inverse 0.00025.
    EXPECT_EQ(made.realTimeFactor(), 4000);
    EXPECT_EQ(made.speedFactor(), 0.00025);
}

TEST(TranscriptionTimings, JsonNeedsEveryField) {
    TranscriptionTimings timings;
    timings.decodingKvCaching = 0.25;
    timings.totalDecodingFallbacks = 3;
    const nlohmann::json json = platform::system::parseJson(platform::system::writeJson(timings.toJson()));
    // Three fields declared outside the macro plus 31 from its list make 34 keys, so adding a
    // field means updating this number.
    EXPECT_EQ(json.size(), 34u);
    // The notYet value is finite and so can be written as JSON, but it needs all 17 significant
    // digits to come back unchanged.
    EXPECT_EQ(json.at("pipelineStart"), 1.7976931348623157e308);
    EXPECT_EQ(TranscriptionTimings::fromJson(json), timings);

    nlohmann::json incomplete = json;
    // The JSON key follows the record's member name, not the decodingTimestampAlignment name that
    // make() takes.
    incomplete.erase("decodingWordTimestamps");
    try {
        (void)TranscriptionTimings::fromJson(incomplete);
        ADD_FAILURE() << "decoded";
    } catch (const platform::system::JsonDecodingError& error) {
        EXPECT_EQ(error.description(), "No value associated with key \"decodingWordTimestamps\".");
    }
}

TEST(TranscriptionState, Descriptions) {
    const struct {
        TranscriptionState state;
        // A new state needs a row here by hand; without a case of its own in description() it
        // would be reported as "Finished".
        const char* text;
    } cases[] = {{TranscriptionState::convertingAudio, "Converting Audio"},
                 {TranscriptionState::transcribing, "Transcribing"},
                 {TranscriptionState::finished, "Finished"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(description(c.state), c.text);
    }
}

} // namespace
} // namespace velonskrit
