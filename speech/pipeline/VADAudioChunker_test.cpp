/*
 * Checks where long audio is cut into chunks and how the results of those chunks return to the
 * whole audio's time line. Made-up audio from voiced() goes through chunkAll(), and spans()
 * reduces the chunks to offsets and lengths that are compared with expected lists. HalfHopVAD puts
 * overlapping frames in place of the default detector's. The shifting tests build their outcomes
 * by hand, so no model runs. The fixture points the process-wide logger at its own list, so these
 * tests must not overlap within one process.
 */
#include "speech/pipeline/VADAudioChunker.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace velonskrit {
namespace {

using quorincore::Logging;

// 30 s at 16,000 samples per second, passed as maxChunkLength.
constexpr int64_t kWindow = 480'000;

// Captures the chunker's log lines for the length of one test. Messages with other beginnings are
// dropped, so unrelated logging can't upset the exact comparisons.
class VADAudioChunkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& text) {
            if (text.starts_with("Found chunk") || text.starts_with("Error transcribing"))
                lines.push_back(text);
        });
    }
    // The callback captures this, so it has to go before the fixture is destroyed; a later message
    // would otherwise write into a dead object.
    void TearDown() override {
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    // Filled by the callback without a lock, which relies on the messages being logged on the
    // test's own thread.
    std::vector<std::string> lines;
};

// A loud tone with the given sample ranges silent.
std::vector<float> voiced(int64_t length, const std::vector<std::pair<int64_t, int64_t>>& silences = {}) {
    // Samples alternate between 0.3 and -0.3, so even a short frame of voice is far from zero.
    // Each silence is half-open, {from, to}, and must lie within length because std::fill checks
    // no bounds.
    std::vector<float> samples(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) samples[static_cast<size_t>(i)] = (i % 2 == 0) ? 0.3f : -0.3f;
    for (const auto& [from, to] : silences) std::fill(samples.begin() + from, samples.begin() + to, 0.0f);
    return samples;
}

// A chunk without its samples, so that a failed comparison concerns two numbers and not hundreds
// of thousands of floats.
struct Span {
    int64_t offset;
    int64_t length;
    bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<AudioChunk>& chunks) {
    std::vector<Span> out;
    // std::ssize gives a signed length; the unsigned size() would be a narrowing conversion inside
    // the braces.
    for (const auto& chunk : chunks) out.push_back({chunk.seekOffsetIndex, std::ssize(chunk.audioSamples)});
    return out;
}

TEST_F(VADAudioChunkerTest, CutsAtTheMiddleOfTheLongestSilence) {
    // The numbers assume the default detector and padding. In "pause near the end" the silence
    // covers frames 297 and 298 of 1,600 samples, and the cut falls at 298 * 1,600 = 476,800. The
    // 11,200 samples left are fewer than the 16,000 of padding, so they form no chunk, while the
    // 20,000 left in "clip end past the audio" do. In "equal silences" the 197,600 samples after
    // the first cut fit one window, so the second silence is not cut.
    const struct {
        const char* name;
        std::vector<float> audio;
        std::vector<float> clipTimestamps;
        std::vector<Span> chunks;
    } cases[] = {
        {"one window", voiced(kWindow), {}, {{0, kWindow}}},
        {"continuous voice", voiced(640'000), {}, {{0, kWindow}, {kWindow, 160'000}}},
        // Silence from 29.7 s to 29.9 s: its middle frame starts at 29.8 s; the rest is padding.
        {"pause near the end", voiced(488'000, {{475'200, 478'400}}), {}, {{0, 476'800}}},
        // Two silences of 0.2 s in the second half: the earlier one wins.
        {"equal silences",
         voiced(500'000, {{300'800, 304'000}, {400'000, 403'200}}),
         {},
         {{0, 302'400}, {302'400, 197'600}}},
        {"clip start", voiced(960'000), {5.0f}, {{80'000, kWindow}, {560'000, 400'000}}},
        {"clip end past the audio", voiced(500'000), {0.0f, 40.0f}, {{0, kWindow}, {kWindow, 20'000}}},
        // As in a transcription without chunking, a clip from the audio's end holds nothing.
        {"clip start at the audio's end", voiced(960'000), {0.0f, 30.0f, 60.0f}, {{0, kWindow}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VADAudioChunker chunker;
        const auto chunks =
            chunker.chunkAll(c.audio, kWindow, DecodingOptions{.clipTimestamps = c.clipTimestamps});
        EXPECT_EQ(spans(chunks), c.chunks);
        // Equal spans alone would not show that the samples were copied from the right place, so
        // the content is compared with the source at each offset.
        for (const auto& chunk : chunks) {
            EXPECT_TRUE(std::equal(chunk.audioSamples.begin(), chunk.audioSamples.end(),
                                   c.audio.begin() + chunk.seekOffsetIndex));
        }
    }
}

// Frames of 1,600 samples every 800: twice as many entries as frames laid end to end. With
// `placesItsFrames` the detector maps its indices to samples itself; without, its entries
// overrun the base class's mapping.
class HalfHopVAD : public VoiceActivityDetector {
public:
    // The base class is told of 1,600-sample frames without overlap, so its own mapping steps by
    // 1,600 per index while the frames here step by 800.
    explicit HalfHopVAD(bool placesItsFrames)
        : VoiceActivityDetector(16'000, 1'600, 0), placesItsFrames_(placesItsFrames) {}
    [[nodiscard]] std::vector<bool> voiceActivity(std::span<const float> samples) const override {
        std::vector<bool> active;
        for (int64_t start = 0; start < std::ssize(samples); start += kHop) {
            // Frames near the end are cut short so that subspan() stays within the samples.
            const auto frame =
                samples.subspan(static_cast<size_t>(start),
                                static_cast<size_t>(std::min<int64_t>(1'600, std::ssize(samples) - start)));
            // One non-zero sample makes a frame active, so only a frame wholly inside a silence
            // counts as silent.
            active.push_back(std::any_of(frame.begin(), frame.end(), [](float s) { return s != 0.0f; }));
        }
        return active;
    }
    [[nodiscard]] int64_t voiceActivityIndexToAudioSampleIndex(int64_t index) const override {
        return placesItsFrames_ ? index * kHop
                                : VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(index);
    }

private:
    static constexpr int64_t kHop = 800;
    bool placesItsFrames_;
};

TEST_F(VADAudioChunkerTest, CutsWhereTheDetectorPlacesItsFramesAndNeverPastTheWindow) {
    // Silence from 460,000 to 470,000; frames wholly inside it start at 460,000 ... 468,000.
    const auto audio = voiced(500'000, {{460'000, 470'000}});
    // The search starts at 240,000, half a window in. Silent entries are 275 to 285, as (460,000 -
    // 240,000) / 800 = 275, and the middle one is 280. Placed by the detector it is 240,000 + 280
    // * 800 = 464,000; the base mapping gives 240,000 + 280 * 1,600 = 688,000, and the cut stays
    // at the window's end.
    const struct {
        const char* name;
        bool placesItsFrames;
        std::vector<Span> chunks;
    } cases[] = {
        {"detector's own mapping", true, {{0, 464'000}, {464'000, 36'000}}},
        // The middle silent entry, 280, would map to 688,000: past the window and the audio.
        {"entries beyond the window", false, {{0, kWindow}, {kWindow, 20'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VADAudioChunker chunker(16'000, std::make_shared<const HalfHopVAD>(c.placesItsFrames));
        EXPECT_EQ(spans(chunker.chunkAll(audio, kWindow, std::nullopt)), c.chunks);
    }
}

TEST_F(VADAudioChunkerTest, LogsEachChunk) {
    VADAudioChunker chunker;
    (void)chunker.chunkAll(voiced(640'000), kWindow, std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{"Found chunk from 0.00 to 30.00",
                                               "Found chunk from 30.00 to 40.00"}));
}

TEST_F(VADAudioChunkerTest, ClipStartOutsideTheAudioFails) {
    VADAudioChunker chunker;
    // 70 s lies past the 60 s of audio and -1 s before it. A start exactly at 60 s is no error and
    // gives no chunk.
    for (const float start : {70.0f, -1.0f}) {
        SCOPED_TRACE(start);
        try {
            (void)chunker.chunkAll(voiced(960'000), kWindow, DecodingOptions{.clipTimestamps = {start}});
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::audioProcessingFailed);
            EXPECT_STREQ(error.what(), "startIndex is outside the buffer size");
        }
    }
}

// Builds a new object at each call, because the shift changes results in place and a shared one
// would be moved twice.
std::shared_ptr<TranscriptionResult> resultWithSegment() {
    TranscriptionSegment segment{.id = 0, .seek = 0, .start = 1.0f, .end = 2.0f, .text = "hi"};
    segment.words = std::vector<WordTiming>{{.word = "hi", .start = 1.0f, .end = 1.5f}};
    return std::make_shared<TranscriptionResult>("hi", std::vector<TranscriptionSegment>{segment}, "en",
                                                 TranscriptionTimings{}, std::nullopt);
}

TEST_F(VADAudioChunkerTest, ShiftsResultsOntoTheWholeTimeLine) {
    const auto r1 = resultWithSegment();
    const auto r2 = resultWithSegment();
    // The chunks carry no samples: the shift needs only their offsets.
    const std::vector<AudioChunk> chunks = {{0, {}}, {480'000, {}}, {960'000, {}}};
    const std::vector<ChunkTranscriptionOutcome> outcomes = {
        std::make_exception_ptr(std::runtime_error("decoder broke")),
        std::vector<std::shared_ptr<TranscriptionResult>>{r1},
        std::vector<std::shared_ptr<TranscriptionResult>>{r2},
    };
    const auto results = AudioChunking::updateSeekOffsetsForResults(outcomes, chunks);
    // Compares pointers, so it also shows that the very same objects come back, not copies. The
    // failed first chunk takes up an outcome but no place in the list.
    ASSERT_EQ(results, (std::vector<std::shared_ptr<TranscriptionResult>>{r1, r2}));
    const struct {
        std::shared_ptr<TranscriptionResult> result;
        float shift;
        // Outcomes pair with chunks by position, so r1 gets chunk 1's offset, 480,000 / 16,000 =
        // 30 s, although it is first in the returned list.
        int64_t seek;
    } cases[] = {{r1, 30.0f, 480'000}, {r2, 60.0f, 960'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        EXPECT_EQ(c.result->seekTime(), c.shift);
        const auto segment = c.result->segments().at(0);
        EXPECT_EQ(segment.seek, c.seek);
        // Exact comparison works because sums such as 31.0 and 61.5 have exact float values.
        EXPECT_EQ(segment.start, 1.0f + c.shift);
        EXPECT_EQ(segment.end, 2.0f + c.shift);
        EXPECT_EQ(segment.words->at(0).start, 1.0f + c.shift);
        EXPECT_EQ(segment.words->at(0).end, 1.5f + c.shift);
        EXPECT_EQ(c.result->text(), "hi");
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Error transcribing chunk 0: decoder broke"});
}

TEST_F(VADAudioChunkerTest, SeekShiftFollowsSinglePrecision) {
    const auto result = resultWithSegment();
    (void)AudioChunking::updateSeekOffsetsForResults(
        {std::vector<std::shared_ptr<TranscriptionResult>>{result}}, {{251, {}}});
    // 251 / 16,000 has no exact float value; multiplied back by 16,000 it lands just under 251,
    // and dropping the fraction leaves 250.
    EXPECT_EQ(result->segments().at(0).seek, 250);
}

TEST_F(VADAudioChunkerTest, MoreOutcomesThanChunksIsAnError) {
    // Both outcomes are successful but empty, so only their number, two against one chunk, can
    // cause the error.
    const std::vector<ChunkTranscriptionOutcome> outcomes(
        2, std::vector<std::shared_ptr<TranscriptionResult>>{});
    EXPECT_THROW((void)AudioChunking::updateSeekOffsetsForResults(outcomes, {{0, {}}}), WhisperError);
    EXPECT_TRUE(AudioChunking::updateSeekOffsetsForResults({}, {}).empty());
}

} // namespace
} // namespace velonskrit
