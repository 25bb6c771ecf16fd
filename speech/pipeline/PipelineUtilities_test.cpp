/*
 * Checks the clip, result and text helpers, and the appending of frames between audio buffers. The
 * cases are mostly tables whose loops name the failing row through SCOPED_TRACE. The buffer test
 * also compares log lines, which its fixture gathers through the shared logger, so the logger has
 * to be put back after each test.
 */
#include "speech/pipeline/PipelineUtilities.hpp"

#include "speech/pipeline/AudioBuffer.hpp"

#include "speech/core/Logging.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

using quorincore::Logging;

// Collects what the shared logger emits during a test. The callback captures this fixture, so
// TearDown replaces it before the fixture and its lines are destroyed; the level is raised to
// debug first so that the expected lines get through.
class LogLines : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& text) { lines.push_back(text); });
    }
    void TearDown() override {
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> lines;
};

// Gives a mono buffer in which sample i holds the value i, so a copied sample tells which source
// frame it came from.
AVAudioPCMBuffer rampBuffer(double rate, int64_t frames, int64_t capacity) {
    AVAudioPCMBuffer buffer({.sampleRate = rate, .channelCount = 1}, capacity);
    auto data = buffer.channelData(0);
    for (int64_t i = 0; i < frames; ++i) data[static_cast<size_t>(i)] = static_cast<float>(i);
    buffer.setFrameLength(frames);
    return buffer;
}

using AppendFramesTest = LogLines;

TEST_F(AppendFramesTest, AppendsWhatFitsAndRefusesWhatCannot) {
    AVAudioPCMBuffer destination({.sampleRate = kSpeechSampleRate, .channelCount = 1}, 4'096);
    const auto source = rampBuffer(kSpeechSampleRate, 3'000, 3'000);
    ASSERT_TRUE(destination.appendFrames(source, 0, 1'600));
    EXPECT_EQ(destination.frameLength(), 1'600);
    // 4,096 - 1,600 leaves room for 2,496 of the 3,000 frames. The append still succeeds, cut to
    // what fits.
    ASSERT_TRUE(destination.appendFrames(source, 0, 3'000));
    EXPECT_EQ(destination.frameLength(), 4'096);
    // The second append begins again at source frame 0, and the last slot holds frame 4,095 -
    // 1,600 = 2,495.
    EXPECT_EQ(destination.channelData(0)[1'600], 0.0f);
    EXPECT_EQ(destination.channelData(0)[4'095], 2'495.0f);
    // The exact list also shows that the first append, which fitted, logged nothing.
    EXPECT_EQ(lines, std::vector<std::string>{"Insufficient space in buffer, reducing frame count to fit"});

    // In the first row the range ends at frame 100 + 1,600 = 1,700 of a source that has 1,650. The
    // other rows keep the count small, so that the start or the rate alone causes the refusal.
    const struct {
        const char* name;
        AVAudioPCMBuffer source;
        int64_t start;
        uint32_t count;
        const char* line;
    } failures[] = {
        {"short source", rampBuffer(kSpeechSampleRate, 1'650, 1'650), 100, 1'600,
         "Insufficient audio in buffer"},
        {"negative start", rampBuffer(kSpeechSampleRate, 1'650, 1'650), -1, 10,
         "Insufficient audio in buffer"},
        {"other rate", rampBuffer(48'000, 1'650, 1'650), 0, 10, "Format mismatch"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        // Each row expects exactly one line, so those of the row before must go.
        lines.clear();
        AVAudioPCMBuffer target({.sampleRate = kSpeechSampleRate, .channelCount = 1}, 4'096);
        EXPECT_FALSE(target.appendFrames(c.source, c.start, c.count));
        // A refused append must leave the target empty, with no partial copy.
        EXPECT_EQ(target.frameLength(), 0);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST(MakeSeekClips, PairsRoundedClipTimes) {
    // The content length of 480,000 samples is 30 seconds at 16,000 per second. With an odd count
    // the last time runs to that length: 7 seconds gives 112,000 to 480,000.
    const struct {
        std::vector<float> times;
        std::vector<SeekClip> clips;
    } cases[] = {
        {{}, {{0, 480'000}}},
        {{1.5f}, {{24'000, 480'000}}},
        {{0, 10, 20, 25}, {{0, 160'000}, {320'000, 400'000}}},
        {{0.00003125f}, {{1, 480'000}}}, // half a sample rounds away from zero
        {{5.0f, 6.0f, 7.0f}, {{80'000, 96'000}, {112'000, 480'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.times.size());
        EXPECT_EQ(makeSeekClips(480'000, c.times), c.clips);
    }
}

// Times no audio reaches keep their side of it: an end past the audio is taken as its end by
// callers, a start past it or before it is refused.
TEST(MakeSeekClips, TimesBeyondAnyAudioStayOnTheirSide) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // The flags compare the held positions with the 480,000 samples of content. A lone start is
    // closed by the content length, which is why "huge start" and "not-a-number start" also expect
    // endAfter.
    const struct {
        const char* name;
        std::vector<float> times;
        bool startBefore;
        bool startAfter;
        bool endAfter;
    } cases[] = {
        {"infinite end", {0, kInfinity}, false, false, true},
        {"huge end", {0, 1e30f}, false, false, true},
        {"huge start", {1e30f}, false, true, true},
        {"minus infinite start", {-kInfinity, 10}, true, false, false},
        {"not-a-number start", {std::numeric_limits<float>::quiet_NaN()}, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clips = makeSeekClips(480'000, c.times);
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].start < 0, c.startBefore);
        EXPECT_EQ(clips[0].start > 480'000, c.startAfter);
        // Inclusive, unlike the start check, because an end supplied by the content length is
        // exactly 480,000.
        EXPECT_EQ(clips[0].end >= 480'000, c.endAfter);
    }
}

TEST(CollectOptionalResults, FailuresBecomeAbsentEntries) {
    // The failure sits between two values to show that it keeps its place and does not shift the 3
    // forward.
    const std::vector<ItemOutcome<int>> outcomes = {1, std::make_exception_ptr(std::runtime_error("x")), 3};
    EXPECT_EQ(collectOptionalResults(outcomes), (std::vector<std::optional<int>>{1, std::nullopt, 3}));
}

TEST(TextHelpers, NormaliseTrimAndFilter) {
    // The first row covers the comma, the double space, the hyphen and the final mark together.
    // The second has two-byte punctuation and a two-byte capital, which a bytewise walk would
    // break.
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"Hello,  World-wide!", "hello world wide"},
        {"  «Ça va?»\n", "ça va"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizedText(c.text), c.normalized);
    }
    // The set iterates in sorted order, which the expected list follows; "x//" loses one slash and
    // keeps the other.
    EXPECT_EQ(trimmedStringsFromSet({"base/", "tiny", "x//"}),
              (std::vector<std::string>{"base", "tiny", "x/"}));

    const std::map<std::string, std::string> entries = {{"a", "1"}, {"b", "skip"}, {"c", "3"}};
    // Three outcomes in one mapping: a number, an absent value that is left out, and an exception
    // that must reach the caller.
    const auto digits = [](const std::string&, const std::string& value) -> std::optional<int64_t> {
        if (value == "skip") return std::nullopt;
        if (value == "boom") throw std::runtime_error("boom");
        return std::stoll(value);
    };
    EXPECT_EQ(filterDictionaryKeys(entries, digits), (std::vector<int64_t>{1, 3}));
    EXPECT_THROW((void)filterDictionaryKeys({{"a", "boom"}}, digits), std::runtime_error);

    const std::vector<TranscriptionSegment> segments = {{.start = 1.0f, .end = 2.0f},
                                                        {.start = 2.0f, .end = 3.0f}};
    // The end differs (9 against 3) and the segment still counts as present. Below, 1.5 lies
    // inside the first segment and the end matches it, yet no start equals it.
    EXPECT_TRUE(contains(segments, TranscriptionSegment{.start = 2.0f, .end = 9.0f}));
    EXPECT_FALSE(contains(segments, TranscriptionSegment{.start = 1.5f, .end = 2.0f}));
}

} // namespace
} // namespace velonskrit
