/*
 * Checks a whole transcription run without a model. A scripted decoder hands out prepared results
 * and records its calls, a fake seeker turns each window into one segment, and a small tokenizer
 * maps a few ids to text. The fixture builds tasks around one shared decoder and captures the log,
 * so a test fills the script, runs a task, then compares the result, the recorded calls, the log
 * lines and the progress. Tests that loop over cases reset the decoder's state for each row,
 * because events and unused script entries would otherwise carry over.
 */
#include "speech/pipeline/TranscribeTask.hpp"

#include "speech/pipeline/testing/PipelineTestSupport.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/stages/SegmentSeeker.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

using testsupport::PassThroughStages;

using platform::dsp::Half;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using quorincore::Logging;

// The result text is built from these ids and not from the text a scripted result carries, so
// tests expecting "hello" or "world" depend on the tokens.
constexpr int64_t kHello = 1;
constexpr int64_t kWorld = 2;

class FakeTokenizer : public WhisperTokenizer {
public:
    std::vector<int64_t> encode(std::string_view) const override { return {}; }
    // An id without a name becomes "?", so a token that should not reach the text shows up in a
    // failed comparison instead of vanishing.
    std::string decode(std::span<const int64_t> tokens) const override {
        std::string text;
        for (const int64_t token : tokens) text += convertIdToToken(token).value_or("?");
        return text;
    }
    std::optional<int64_t> convertTokenToId(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> convertIdToToken(int64_t id) const override {
        // The leading spaces and the trailing tab are deliberate input for the trimming of the
        // final text: " hello" followed by " world\t" has to come out as "hello world".
        static const std::map<int64_t, std::string> names = {
            {kHello, " hello"}, {kWorld, " world\t"},      {50258, "<|startoftranscript|>"},
            {50259, "<|en|>"},  {50359, "<|transcribe|>"}, {50257, "<|endoftext|>"}};
        const auto it = names.find(id);
        return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    const SpecialTokens& specialTokens() const override { return special_; }
    const std::set<int64_t>& allLanguageTokens() const override { return languages_; }
    WordTokens splitToWordTokens(std::span<const int64_t>) const override { return {}; }

private:
    SpecialTokens special_;
    std::set<int64_t> languages_{50259};
};

// Returns a reference into the array's storage, so the same helper reads the length and sets it,
// even though the inputs are passed as const.
int32_t& cacheLengthOf(const DecodingInputsType& inputs) {
    return inputs.cacheLength().data<int32_t>()[0];
}

// Plays back scripted results and writes down what it was asked, one line per call.
class FakeDecoder : public testsupport::ModelFreeDecoder {
public:
    // Writes a prompt of three tokens and a cache length of 3, the value each later decode should
    // start from. A missing language is recorded as "-", which tells a first prefill from one made
    // after detection.
    DecodingInputsType& prefillDecoderInputs(DecodingInputsType& inputs,
                                             const std::optional<DecodingOptions>& options,
                                             std::stop_token) const override {
        const std::string language = options && options->language ? *options->language : "-";
        events.push_back("prefill " + language);
        inputs.setInitialPrompt({50258, 50259, 50359});
        cacheLengthOf(inputs) = 3;
        return inputs;
    }
    // Records the temperature, cache length and language as they are on entry, then plays back the
    // next scripted result. With an empty script it returns a default result, so extra windows do
    // not fail here but show up in the count of events. The cast is unchecked: the task has to
    // pass a GreedyTokenSampler.
    DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType& inputs,
                              TokenSampling& sampler, const DecodingOptions& options,
                              const DecodingCallback& callback, std::stop_token) override {
        events.push_back("decode t=" + halfText(static_cast<GreedyTokenSampler&>(sampler).temperature) +
                         " cache=" + std::to_string(cacheLengthOf(inputs)) +
                         " lang=" + options.language.value_or("-"));
        if (callback) (void)callback(TranscriptionProgress{});
        // Stands for the cache growing while decoding. If the task did not rewind it, the next
        // event would read cache=8 instead of cache=3.
        cacheLengthOf(inputs) += 5;
        DecodingResult result = script.empty() ? DecodingResult{} : script.front();
        if (!script.empty()) script.pop_front();
        return result;
    }
    // Answers "ja" because the scripted results say "en"; a test can then tell which of the two
    // languages reached the result.
    DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                                  const DecodingOptions&, Half, std::stop_token) override {
        events.push_back("detect");
        return DecodingResult{.language = "ja"};
    }

    // Mutable because prefillDecoderInputs is const but still has to record its call.
    mutable std::vector<std::string> events;
    std::deque<DecodingResult> script;
};

// Every window becomes one segment holding the decoded tokens; the text "skip" is judged silent.
class FakeSeeker : public SegmentSeeking {
public:
    // Moves the seek point to the end of the window in both cases. A skipped window returns no
    // list at all, which differs from an empty list: the task then neither keeps the window nor
    // reports it. Times are samples divided by the rate, so a window from 0 to 80,000 ends at 5.0
    // s.
    SeekResult findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions&, int64_t count,
                                        int64_t seek, int64_t segmentSize, int64_t, int64_t, int64_t,
                                        const WhisperTokenizer&) const override {
        if (result.text == "skip") return {.seek = seek + segmentSize, .segments = std::nullopt};
        TranscriptionSegment segment{.id = count,
                                     .seek = seek,
                                     .start = static_cast<float>(seek) / kSpeechSampleRate,
                                     .end = static_cast<float>(seek + segmentSize) / kSpeechSampleRate,
                                     .text = result.text,
                                     .tokens = result.tokens};
        return {.seek = seek + segmentSize, .segments = std::vector<TranscriptionSegment>{segment}};
    }
    std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments, const MLMultiArray&,
                      const WhisperTokenizer&, int64_t, int64_t, std::string_view, std::string_view, float,
                      const DecodingOptions&, const TranscriptionTimings&) const override {
        return segments;
    }
};

// Builds one script entry. Without a fallback argument the result is accepted at the first
// attempt.
DecodingResult decoded(std::vector<int64_t> tokens, std::string text,
                       std::optional<DecodingFallback> fallback = {}) {
    return DecodingResult{
        .language = "en", .tokens = std::move(tokens), .text = std::move(text), .fallback = fallback};
}

// Captures every log line at debug level for the length of one test. The logger is shared by the
// whole process, so both settings are undone afterwards.
class TranscribeTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& text) { lines.push_back(text); });
    }
    void TearDown() override {
        // The callback holds a pointer to this fixture, so it has to be removed before the fixture
        // is destroyed; a later log line would write to a dead object.
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    // Each call builds a new task, as a task serves one run, but all of them share the fixture's
    // decoder. The seeker can be replaced by tests that need other seek points. One
    // PassThroughStages object serves as both encoder and feature extractor.
    std::unique_ptr<TranscribeTask>
    makeTask(std::shared_ptr<SegmentSeeking> seeker = std::make_shared<FakeSeeker>()) {
        auto stages = std::make_shared<PassThroughStages>();
        return std::make_unique<TranscribeTask>(TranscriptionTimings{}, nullptr, nullptr, stages, stages,
                                                std::move(seeker), decoder,
                                                std::make_shared<FakeTokenizer>());
    }
    // Compares whole lines, so a change in the wording of a log message makes the tests that use
    // this fail.
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::shared_ptr<FakeDecoder> decoder = std::make_shared<FakeDecoder>();
    std::vector<std::string> lines;
};

TEST_F(TranscribeTaskTest, TranscribesOneChunkToTheDecodedText) {
    // The ids 50258 and 50257 have names in the tokenizer, so their absence from the expected text
    // shows that special tokens are filtered out.
    decoder->script = {decoded({50258, kHello, kWorld, 50257}, " hello world")};
    auto task = makeTask();
    std::vector<std::vector<TranscriptionSegment>> discovered;
    task->setSegmentDiscoveryCallback([&](const auto& segments) { discovered.push_back(segments); });
    const auto result = task->run(std::vector<float>(80'000, 0.1f), std::nullopt, nullptr);
    EXPECT_EQ(result->text(), "hello world");
    EXPECT_EQ(result->language(), "en");
    EXPECT_EQ(result->segments().size(), 1u);
    ASSERT_EQ(discovered.size(), 1u);
    // 80,000 samples at 16,000 a second are 5 s, and progress below is counted in the same
    // samples.
    EXPECT_EQ(discovered[0][0].end, 5.0f);
    EXPECT_EQ(task->progress()->completedUnitCount(), 80'000);
    EXPECT_EQ(task->progress()->totalUnitCount(), 80'000);
    // The single prefill comes before the window, and both events show "-" because no options were
    // given.
    EXPECT_EQ(decoder->events, (std::vector<std::string>{"prefill -", "decode t=0.0 cache=3 lang=-"}));
    EXPECT_TRUE(logged("Decoding seek clips: [(0, 80000)]"));
    EXPECT_TRUE(logged(R"(Prefill prompt: ["<|startoftranscript|>", "<|en|>", "<|transcribe|>"])"));
}

TEST_F(TranscribeTaskTest, SkippedWindowIsNotCollectedAndTheCacheIsRewound) {
    // The skipped result carries the same token as the last one. If it were collected, "world"
    // would appear twice in the text.
    decoder->script = {decoded({kHello}, " hello"), decoded({kWorld}, "skip"), decoded({kWorld}, " world")};
    auto task = makeTask();
    int64_t callbacks = 0;
    task->setSegmentDiscoveryCallback([&](const auto&) { ++callbacks; });
    std::vector<int64_t> windowIds;
    // 1,000,000 samples are 62.5 s, which gives windows at 0, 480,000 and 960,000; the last holds
    // 40,000 samples.
    const auto result = task->run(std::vector<float>(1'000'000, 0.1f), std::nullopt,
                                  [&](const TranscriptionProgress& progress) -> std::optional<bool> {
                                      windowIds.push_back(progress.windowId);
                                      return std::nullopt;
                                  });
    EXPECT_EQ(result->text(), "hello world");
    EXPECT_EQ(callbacks, 2);
    // The id counts the windows kept so far, and the callback runs before the seeker judges the
    // window. The second window reports 1 and is skipped, so the third reports 1 again.
    EXPECT_EQ(windowIds, (std::vector<int64_t>{0, 1, 1}));
    EXPECT_EQ(task->timings().totalDecodingWindows, 2.0);
    // Every window starts right after the prefilled prompt, the one after the skipped window too.
    EXPECT_EQ(decoder->events,
              (std::vector<std::string>{"prefill -", "decode t=0.0 cache=3 lang=-",
                                        "decode t=0.0 cache=3 lang=-", "decode t=0.0 cache=3 lang=-"}));
}

TEST_F(TranscribeTaskTest, AWindowWhoseLastTimestampsStayAtItsStartIsPassedOver) {
    // "<|0.00|> hello<|0.00|><|0.00|>": the seek point the window's timestamps give does not move.
    // Decoding goes on after the window instead of ending, or the rest of the audio is lost.
    constexpr int64_t kZero = 50'364; // "<|0.00|>"
    // Both results have an empty text, as the expected words come from the tokens. The third
    // window finds the script empty and gets a default result, which adds no words.
    decoder->script = {decoded({50258, 50259, 50359, kZero, kHello, kZero, kZero, 50257}, ""),
                       decoded({kWorld}, "")};
    // The real seeker is needed here, because the fake one moves forward by a full window whatever
    // the timestamps say.
    auto task = makeTask(std::make_shared<SegmentSeeker>());
    const auto result = task->run(std::vector<float>(1'000'000, 0.1f), std::nullopt, nullptr);
    EXPECT_EQ(result->text(), "hello world");
    // Windows at 0 s, 30 s and 60 s (the last 2.5 s long).
    EXPECT_EQ(std::ssize(decoder->events), 1 + 3);
}

TEST_F(TranscribeTaskTest, ShortAudioAndClipsOutsideTheAudio) {
    auto task = makeTask();
    // Half a second of audio is too short for a window. The empty segment list proves that none
    // was decoded, since the fake seeker would have made a segment even from a default result.
    // Progress still reaches the full length.
    const auto result = task->run(std::vector<float>(8'000, 0.1f), std::nullopt, nullptr);
    EXPECT_EQ(result->text(), "");
    EXPECT_EQ(result->language(), "en");
    EXPECT_TRUE(result->segments().empty());
    EXPECT_EQ(task->progress()->completedUnitCount(), 8'000);

    try {
        (void)makeTask()->run(std::vector<float>(160'000), DecodingOptions{.clipTimestamps = {20.0f}},
                              nullptr);
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::audioProcessingFailed);
    }
    // An end past the audio is taken as its end.
    decoder->events.clear();
    decoder->script = {decoded({kHello}, " hello")};
    auto clipped = makeTask();
    EXPECT_EQ(
        clipped->run(std::vector<float>(160'000), DecodingOptions{.clipTimestamps = {5.0f, 99.0f}}, nullptr)
            ->text(),
        "hello");
    // The clip from 5 s to 99 s is cut to the 10 s of audio, which leaves 5 s of input.
    EXPECT_EQ(clipped->timings().inputAudioSeconds, 5.0);
}

// The clip runs from 1 s to the end at 4 s. The fake seeker asks to move to the end of the window
// each time, so more than one window can only come from the limit.
TEST_F(TranscribeTaskTest, MaxWindowSeekLimitsTheAdvanceOfEveryWindow) {
    const struct {
        const char* name;
        std::optional<int64_t> maxWindowSeek;
        int64_t windows;
    } cases[] = {
        {"no limit: one window from the clip start to the end", std::nullopt, 1},
        // Windows at 1 and 2 s; the one at 3 s would be within the last second.
        {"one second at most", 16'000, 2},
        {"a limit beyond any audio", std::numeric_limits<int64_t>::max(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoder->events.clear();
        decoder->script.clear();
        auto task = makeTask();
        (void)task->run(std::vector<float>(64'000, 0.1f),
                        DecodingOptions{.maxWindowSeek = c.maxWindowSeek, .clipTimestamps = {1.0f}}, nullptr);
        // The one extra event is the prefill, which is recorded once for the run and not per
        // window.
        EXPECT_EQ(std::ssize(decoder->events), 1 + c.windows);
    }
}

// Moves the seek point `overshoot` samples past the end of each window.
class OvershootingSeeker : public FakeSeeker {
public:
    explicit OvershootingSeeker(int64_t overshoot) : overshoot_(overshoot) {}
    SeekResult findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions& options,
                                        int64_t count, int64_t seek, int64_t segmentSize, int64_t rate,
                                        int64_t timeToken, int64_t specialToken,
                                        const WhisperTokenizer& tokenizer) const override {
        // The segment keeps the times of the real window; only the seek point is moved.
        auto found = FakeSeeker::findSeekPointAndSegments(result, options, count, seek, segmentSize, rate,
                                                          timeToken, specialToken, tokenizer);
        found.seek += overshoot_;
        return found;
    }

private:
    int64_t overshoot_;
};

TEST_F(TranscribeTaskTest, ANegativeClipTimeEndsTheClipWhenNoSamplesAreLeft) {
    // A negative windowClipTime lets the loop go on after the last sample: the seek point at the
    // end of the audio, or past it, leaves no window to decode.
    const struct {
        const char* name;
        int64_t overshoot;
    } cases[] = {{"seek at the end", 0}, {"seek past the end", 800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoder->events.clear();
        decoder->script = {decoded({kHello}, " hello")};
        auto task = makeTask(std::make_shared<OvershootingSeeker>(c.overshoot));
        const auto result =
            task->run(std::vector<float>(20'000, 0.1f), DecodingOptions{.windowClipTime = -1.0f}, nullptr);
        EXPECT_EQ(result->text(), "hello");
        EXPECT_EQ(std::ssize(decoder->events), 1 + 1);
        // Progress ends at the length of the audio even when the seek point went 800 samples past
        // it.
        EXPECT_EQ(task->progress()->completedUnitCount(), 20'000);
    }
}

// A time of 1e30 s is about 1.6e34 samples, far above the int64_t maximum of about 9.2e18.
// Converting such a float directly is undefined behaviour, so the value has to be held within
// range first.
TEST_F(TranscribeTaskTest, ClipTimesBeyondAnyAudioAreHeldAsSamplePositions) {
    const struct {
        const char* name;
        float windowClipTime;
        int64_t windows;
    } cases[] = {
        {"a tail longer than any clip: nothing is decoded", 1e30f, 0},
        {"a tail below any clip: decoded to the end", -1e30f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoder->events.clear();
        decoder->script = {decoded({kHello}, " hello")};
        auto task = makeTask();
        const auto result = task->run(std::vector<float>(64'000, 0.1f),
                                      DecodingOptions{.windowClipTime = c.windowClipTime}, nullptr);
        EXPECT_EQ(std::ssize(decoder->events), 1 + c.windows);
        EXPECT_EQ(result->text(), c.windows > 0 ? "hello" : "");
    }
}

TEST_F(TranscribeTaskTest, CancellationStopsTheRun) {
    std::stop_source stop;
    // The stop is requested before the run starts, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_THROW((void)makeTask()->run(std::vector<float>(80'000), std::nullopt, nullptr, stop.get_token()),
                 platform::system::CancellationError);
}

// Each row scripts the attempts for one window and lists the decodes, text and log lines they
// should cause. The texts "a" and "b" never show up in the result, which is made from the tokens.
TEST_F(TranscribeTaskTest, FallsBackToHigherTemperatures) {
    const DecodingFallback compression{.needsFallback = true, .fallbackReason = "compressionRatioThreshold"};
    const struct {
        const char* name;
        int64_t fallbackCount;
        std::deque<DecodingResult> script;
        std::vector<std::string> decodes;
        const char* text;
        std::vector<std::string> fallbackLines;
    } cases[] = {
        {"second attempt accepted",
         5,
         {decoded({kHello}, "a", compression), decoded({kWorld}, "b")},
         {"decode t=0.0 cache=3 lang=-", "decode t=0.2 cache=3 lang=-"},
         "world",
         {"Fallback #1 (compressionRatioThreshold)"}},
        {"no retry allowed",
         0,
         {decoded({kHello}, "a", compression), decoded({kWorld}, "b")},
         {"decode t=0.0 cache=3 lang=-"},
         "hello",
         {"Fallback #1 (compressionRatioThreshold)"}},
        {"silence ends the attempts",
         5,
         {decoded({kHello}, "a", DecodingFallback{false, "silence"})},
         {"decode t=0.0 cache=3 lang=-"},
         "hello",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoder->events.clear();
        decoder->script = c.script;
        lines.clear();
        auto task = makeTask();
        const auto result = task->run(std::vector<float>(80'000),
                                      DecodingOptions{.temperatureFallbackCount = c.fallbackCount}, nullptr);
        // Leaves out the first event, the prefill, which is the same in each row.
        EXPECT_EQ(std::vector<std::string>(decoder->events.begin() + 1, decoder->events.end()), c.decodes);
        EXPECT_EQ(result->text(), c.text);
        std::vector<std::string> fallbackLines;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(fallbackLines),
                     [](const std::string& line) { return line.starts_with("Fallback #"); });
        EXPECT_EQ(fallbackLines, c.fallbackLines);
        EXPECT_EQ(task->timings().totalDecodingFallbacks, 0.0);
    }
    // The lines are cleared for each row, so this reads the log of the last one. That row must
    // allow five retries to give six temperatures.
    EXPECT_TRUE(logged("Decoding with temperatures [0.0, 0.2, 0.4, 0.5996, 0.8, 1.0]"));
}

// For a multilingual model the prompt is prefilled again once the language is known, since the
// first prefill had none. The scripted result says "en", so "ja" in the first row shows that the
// detected language wins. The other model ignores the option.
TEST_F(TranscribeTaskTest, DetectsTheLanguageOnlyForMultilingualModels) {
    const struct {
        bool multilingual;
        std::vector<std::string> events;
        const char* language;
    } cases[] = {
        {true, {"prefill -", "detect", "prefill ja", "decode t=0.0 cache=3 lang=ja"}, "ja"},
        {false, {"prefill -", "decode t=0.0 cache=3 lang=-"}, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multilingual);
        decoder->events.clear();
        // Set in each row because the decoder, and with it this flag, outlives the task.
        decoder->setIsModelMultilingual(c.multilingual);
        decoder->script = {decoded({kHello}, " hello")};
        const auto result =
            makeTask()->run(std::vector<float>(80'000), DecodingOptions{.detectLanguage = true}, nullptr);
        EXPECT_EQ(decoder->events, c.events);
        EXPECT_EQ(result->language(), c.language);
    }
}

TEST(TemperatureSchedule, RoundsInHalfPrecision) {
    const auto schedule = temperatureSchedule(DecodingOptions{});
    ASSERT_EQ(schedule.size(), 6u);
    // In half precision 0.2 is stored as 0.199951171875. Three times that is 0.599853515625,
    // exactly between two half values, and the tie goes to the even one, 0.599609375.
    EXPECT_EQ(static_cast<float>(schedule[3]), 0.599609375f);
    const struct {
        // The text "0.6" would read back as 0.60009765625, the next half value up, so 0.599609375
        // needs the four digits of "0.5996".
        float value;
        const char* text;
    } cases[] = {{0.0f, "0.0"}, {0.2f, "0.2"}, {0.599609375f, "0.5996"}, {1.0f, "1.0"}, {12.5f, "12.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(halfText(static_cast<Half>(c.value)), c.text);
    }
    // A negative retry count still leaves the first temperature, so a window gets one attempt.
    EXPECT_EQ(temperatureSchedule(DecodingOptions{.temperatureFallbackCount = -3}).size(), 1u);
}

} // namespace
} // namespace velonskrit
