/*
 * Runs the real transcriber and AudioProcessor on a fake capture backend and fake model stages, so
 * the outcome of a pass follows from the length of the audio delivered. The fixture runs the
 * blocking loop on its own thread, while the test delivers samples and waits for recorded state
 * changes or log lines. The recorded before/after pairs are then checked change by change. Fakes
 * must be chosen before make(), which hands them to the transcriber, and make() must come before
 * start(). The closing test swaps the fake stages for real ones on fixture models.
 */
#include "speech/pipeline/AudioStreamTranscriber.hpp"

#include "speech/pipeline/testing/PipelineTestSupport.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/stages/TokenizerLoader.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/testing/Tones.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

namespace {

using testsupport::PassThroughStages;

using namespace std::chrono_literals;
using platform::dsp::Half;
using platform::ml::MLMultiArray;
using quorincore::Logging;
using State = AudioStreamTranscriber::State;

constexpr auto kPatience = 20s; // guards against hangs only
// Must equal the idle text the transcriber writes: start() and the pass waits compare with it, and
// would run into kPatience if the two differed.
constexpr std::string_view kWaiting = "Waiting for speech...";

// ---- capture: a fake engine whose buffers the test delivers from its own thread

class FakeCapture : public AudioCaptureBackend {
public:
    // Engines keep no handler themselves. Each writes to the one slot in its owner and is told
    // apart there by its id, so deliver() reaches whichever engine installed its tap last.
    class Engine : public AudioCaptureEngine {
    public:
        Engine(FakeCapture& owner, int64_t id) : owner_(owner), id_(id) {}
        AVAudioFormat inputFormat() override { return owner_.format(); }
        void installTap(int64_t, BufferHandler handler) override {
            std::scoped_lock lock(owner_.mutex_);
            owner_.handler_ = std::move(handler);
            owner_.tappedEngine_ = id_;
        }
        void start() override {}
        void pause() override {}
        void stop() override {
            std::scoped_lock lock(owner_.mutex_);
            // An older engine may stop after a newer one has installed its tap. With ids 1 and 2,
            // stopping 1 while tappedEngine_ is 2 leaves the handler of 2 in place.
            if (owner_.tappedEngine_ == id_) owner_.handler_ = nullptr;
            // Counts every stop call, also one from an engine whose tap has been replaced or was
            // never installed.
            ++owner_.stoppedEngines_;
        }

    private:
        FakeCapture& owner_;
        int64_t id_;
    };

    std::vector<AudioDevice> audioDevices() override { return {{1, "Fake"}}; }
    // Takes the hook out under the lock, runs it, and then builds the engine, so whatever the hook
    // does happens before the new engine exists.
    std::unique_ptr<AudioCaptureEngine> makeEngine(std::optional<uint32_t>) override {
        std::function<void()> hook;
        {
            std::scoped_lock lock(mutex_);
            ++madeEngines_;
            // The exchange empties the slot, so the hook fires for one engine and a later start is
            // undisturbed.
            hook = std::exchange(onMakeEngine_, nullptr);
        }
        // Runs unlocked because the hook may stop the transcriber and so lead back into this
        // object, whose mutex is not recursive.
        if (hook) hook();
        std::scoped_lock lock(mutex_);
        // The count was raised above, so ids begin at 1 and the initial tappedEngine_ of 0 matches
        // no engine.
        return std::make_unique<Engine>(*this, madeEngines_);
    }
    // Runs `hook` once, on the starting thread, while the next engine is being made.
    void setOnMakeEngine(std::function<void()> hook) {
        std::scoped_lock lock(mutex_);
        onMakeEngine_ = std::move(hook);
    }
    // The slot is filled by installTap() and emptied when that same engine stops, so a handler in
    // it means an open capture.
    bool isCapturing() {
        std::scoped_lock lock(mutex_);
        return handler_ != nullptr;
    }

    // Read through inputFormat() when an engine is asked for its format. A sample rate of 0 set
    // here is how a test makes the start of capture fail.
    void setFormat(AVAudioFormat format) {
        std::scoped_lock lock(mutex_);
        format_ = format;
    }
    AVAudioFormat format() {
        std::scoped_lock lock(mutex_);
        return format_;
    }
    int64_t madeEngines() {
        std::scoped_lock lock(mutex_);
        return madeEngines_;
    }
    int64_t stoppedEngines() {
        std::scoped_lock lock(mutex_);
        return stoppedEngines_;
    }

    // Delivers `samples` as buffers of `bufferFrames` (one buffer when 0), as the capture thread would.
    void deliver(const std::vector<float>& samples, int64_t bufferFrames = 0) {
        // 32'000 samples with 1'600 frames per buffer give 20 buffers. An empty list with
        // bufferFrames 0 gives a step of 0, but the loop below does not run then.
        const int64_t step = bufferFrames > 0 ? bufferFrames : std::ssize(samples);
        for (int64_t at = 0; at < std::ssize(samples); at += step) {
            // The last buffer takes what is left: 2'500 samples in steps of 1'000 become buffers
            // of 1'000, 1'000 and 500.
            const int64_t frames = std::min(step, std::ssize(samples) - at);
            AVAudioPCMBuffer buffer({.sampleRate = kSpeechSampleRate, .channelCount = 1}, frames);
            std::copy_n(samples.begin() + at, frames, buffer.channelData(0).begin());
            buffer.setFrameLength(frames);
            AudioCaptureEngine::BufferHandler handler;
            {
                std::scoped_lock lock(mutex_);
                // Copied under the lock and called after it is released, so that an engine stop or
                // isCapturing() on another thread need not wait for the processor and transcriber
                // to handle the buffer.
                handler = handler_;
            }
            // A failed assertion returns from deliver() alone. The calling test goes on and
            // usually fails at its next wait.
            ASSERT_TRUE(handler) << "no capture running";
            handler(buffer);
        }
    }

private:
    std::mutex mutex_; // guards every field below
    AVAudioFormat format_{.sampleRate = kSpeechSampleRate, .channelCount = 1};
    AudioCaptureEngine::BufferHandler handler_; // the newest engine's, until it stops
    std::function<void()> onMakeEngine_;
    int64_t tappedEngine_ = 0;
    int64_t madeEngines_ = 0;
    int64_t stoppedEngines_ = 0;
};

// Rounding to the nearest sample keeps the lengths exact for fractions that binary cannot hold:
// 0.9 s gives 14'400 samples and 0.2 s gives 3'200, sums the tests rely on.
std::vector<float> tone(double seconds) {
    return platform::testing::sineTone(440.0, 0.5, kSpeechSampleRate,
                                       std::lround(seconds * kSpeechSampleRate));
}

std::vector<float> silence(double seconds) {
    return platform::testing::silence(std::lround(seconds * kSpeechSampleRate));
}

// ---- model components: every window is cut into one-second segments named by their second

class FakeTokenizer : public WhisperTokenizer {
public:
    std::vector<int64_t> encode(std::string_view) const override { return {}; }
    // Joins the ids as readable text, so tokens 1 and 7 give " t1 t7".
    std::string decode(std::span<const int64_t> tokens) const override {
        std::string text;
        for (const int64_t token : tokens) text += " t" + std::to_string(token);
        return text;
    }
    std::optional<int64_t> convertTokenToId(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> convertIdToToken(int64_t id) const override {
        return "t" + std::to_string(id);
    }
    const SpecialTokens& specialTokens() const override { return special_; }
    const std::set<int64_t>& allLanguageTokens() const override { return languages_; }
    WordTokens splitToWordTokens(std::span<const int64_t>) const override { return {}; }

private:
    SpecialTokens special_;
    std::set<int64_t> languages_{50259};
};

// Ignores the decoding result and cuts the window by its length alone. That makes the ends of all
// segments predictable from the samples delivered, whatever the scripted decoder returned.
class SecondsSeeker : public SegmentSeeking {
public:
    SeekResult findSeekPointAndSegments(const DecodingResult&, const DecodingOptions&, int64_t, int64_t seek,
                                        int64_t segmentSize, int64_t, int64_t, int64_t,
                                        const WhisperTokenizer&) const override {
        std::vector<TranscriptionSegment> segments;
        // For seek 48'000 and segmentSize 64'000 the starts are 48'000, 64'000, 80'000 and 96'000,
        // giving segments 3 to 6 with ends 4 to 7. A window that ends within a second gives a
        // shorter last segment: 40'000 samples from 0 end at 1, 2 and 2.5.
        for (int64_t start = seek; start < seek + segmentSize; start += kSpeechSampleRate) {
            // Counted from the start of the buffer, not of the window, so the same second gets the
            // same id, text and token in every pass.
            const int64_t second = start / kSpeechSampleRate;
            segments.push_back(
                {.id = second,
                 .seek = seek,
                 .start = static_cast<float>(start) / kSpeechSampleRate,
                 .end = static_cast<float>(std::min(start + kSpeechSampleRate, seek + segmentSize)) /
                        kSpeechSampleRate,
                 .text = " s" + std::to_string(second),
                 .tokens = {second}});
        }
        // Giving the window's end as the next seek position marks all of its audio as used up.
        return {.seek = seek + segmentSize, .segments = std::move(segments)};
    }
    std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments, const MLMultiArray&,
                      const WhisperTokenizer&, int64_t, int64_t, std::string_view, std::string_view, float,
                      const DecodingOptions&, const TranscriptionTimings&) const override {
        // Segments pass through unchanged, so word timing cannot move the ends the tests compare.
        return segments;
    }
};

// Stretches each window's last segment over the whole 30-second window, as a decoder that puts
// its last timestamp into the padding after the audio does.
class PaddingReachingSeeker : public SecondsSeeker {
public:
    SeekResult findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions& options,
                                        int64_t count, int64_t seek, int64_t segmentSize, int64_t rate,
                                        int64_t timeToken, int64_t specialToken,
                                        const WhisperTokenizer& tokenizer) const override {
        // The base class cuts the window first; just the last end is altered afterwards.
        auto found = SecondsSeeker::findSeekPointAndSegments(result, options, count, seek, segmentSize, rate,
                                                             timeToken, specialToken, tokenizer);
        // With seek 0 and 2 s of audio, the segments 0 to 1 and 1 to 2 become 0 to 1 and 1 to 30.
        // The list is optional, so it is checked before back() is used.
        if (found.segments && !found.segments->empty())
            found.segments->back().end = static_cast<float>(seek) / kSpeechSampleRate + 30.0f;
        return found;
    }
};

// Plays the same progress reports for every window, honouring a stop answer at once, and counts
// how many it played per decode.
class ScriptedDecoder : public testsupport::ModelFreeDecoder {
public:
    // Copies the script under the lock, plays it through the callback unlocked, then locks again
    // to note the count. The returned result is fixed, since the segments come from the seeker and
    // not from this text.
    DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                              const DecodingOptions&, const DecodingCallback& callback,
                              std::stop_token) override {
        std::vector<TranscriptionProgress> reports;
        {
            std::scoped_lock lock(mutex_);
            // A failing decode leaves before anything is played and adds no entry to played_.
            if (failure_) throw WhisperError(WhisperError::Kind::decodingFailed, *failure_);
            reports = reports_;
        }
        int64_t played = 0;
        for (const auto& report : reports) {
            // Raised before the callback is asked, so the report that draws the stop is counted
            // too: a stop on report 21 gives 21.
            ++played;
            // An answer of false ends the script. The transcriber's std::nullopt means it has no
            // objection, and the next report follows.
            if (callback && callback(report) == false) break;
        }
        std::scoped_lock lock(mutex_);
        // One entry per decode, so the length of the list also tells how many windows were
        // decoded.
        played_.push_back(played);
        return DecodingResult{.language = "en", .tokens = {1}, .text = " speech"};
    }
    DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                                  const DecodingOptions&, Half, std::stop_token) override {
        return DecodingResult{.language = "en"};
    }

    // A decode works on its own copy, so new reports take effect from the next decode on.
    void setReports(std::vector<TranscriptionProgress> reports) {
        std::scoped_lock lock(mutex_);
        reports_ = std::move(reports);
    }
    // The failure stays set and every later decode of this object throws. A test that needs
    // working decodes afterwards must make a new decoder.
    void setFailure(std::string message) {
        std::scoped_lock lock(mutex_);
        failure_ = std::move(message);
    }
    std::vector<int64_t> played() {
        std::scoped_lock lock(mutex_);
        return played_;
    }

private:
    std::mutex mutex_; // guards the fields below
    std::vector<TranscriptionProgress> reports_{{.text = " speech", .tokens = {1}}};
    std::optional<std::string> failure_;
    std::vector<int64_t> played_;
};

// ---- observers

struct Change {
    // Whole states rather than differences, so neighbouring changes can be compared for gaps.
    State before;
    State after;
};

// Names of the fields a change altered, "-" for an assignment of the same value.
std::string changedFields(const Change& c) {
    // Names are joined in the order of the checks below, so a change that touched two fields would
    // read "currentFallbacks,currentText". The "-" keeps assignments without effect visible, such
    // as a fallback count of 0 set to 0 again, because the transcriber reports those as well.
    std::string names;
    const auto add = [&](bool changed, const char* name) {
        if (!changed) return;
        names += names.empty() ? "" : ",";
        names += name;
    };
    add(c.before.isRecording != c.after.isRecording, "isRecording");
    add(c.before.currentFallbacks != c.after.currentFallbacks, "currentFallbacks");
    add(c.before.lastBufferSize != c.after.lastBufferSize, "lastBufferSize");
    add(c.before.lastConfirmedSegmentEndSeconds != c.after.lastConfirmedSegmentEndSeconds,
        "lastConfirmedSegmentEndSeconds");
    add(c.before.bufferEnergy != c.after.bufferEnergy, "bufferEnergy");
    add(c.before.currentText != c.after.currentText, "currentText");
    add(c.before.confirmedSegments != c.after.confirmedSegments, "confirmedSegments");
    add(c.before.unconfirmedSegments != c.after.unconfirmedSegments, "unconfirmedSegments");
    add(c.before.unconfirmedText != c.after.unconfirmedText, "unconfirmedText");
    return names.empty() ? "-" : names;
}

// The tests compare these values exactly. That works because whole and half seconds have exact
// float values.
std::vector<float> ends(const std::vector<TranscriptionSegment>& segments) {
    std::vector<float> values;
    for (const auto& segment : segments) values.push_back(segment.end);
    return values;
}

// Collects the reports from the transcriber's notification thread and lets the test thread wait
// for them. The callback holds a plain pointer to the recorder, so the recorder must outlive the
// transcriber it was given to.
class ChangeRecorder {
public:
    AudioStreamTranscriber::StateChangeCallback callback() {
        return [this](const State& before, const State& after) {
            std::scoped_lock lock(mutex_);
            changes_.push_back({before, after});
            changed_.notify_all();
        };
    }
    // The condition sees the whole history and is checked before the first wait, so a change that
    // has already arrived counts. It runs with the lock held and must not call back into the
    // recorder. The result is false when kPatience runs out.
    bool waitFor(const std::function<bool(const std::vector<Change>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return done(changes_); });
    }
    // Waits until a pass over a buffer of `samples` samples has ended and the loop gone idle.
    bool waitForPassOver(int64_t samples) {
        return waitForIdleAfterPass([samples](int64_t size) { return size == samples; });
    }
    // The same for a buffer whose size satisfies `size`: the idle text returns after the pass
    // cleared the text.
    bool waitForIdleAfterPass(const std::function<bool(int64_t)>& size) {
        // A pass clears the text before it stores its segments, and the idle text returns no
        // sooner than the following look at the buffer. Seeing the text go from empty to idle
        // therefore means that all changes of that pass have been recorded. The idle text set
        // after a start has lastBufferSize 0 and is told apart by that.
        return waitFor([&](const std::vector<Change>& changes) {
            return std::any_of(changes.begin(), changes.end(), [&](const Change& c) {
                return size(c.after.lastBufferSize) && c.before.currentText.empty() &&
                       c.after.currentText == kWaiting;
            });
        });
    }
    std::vector<Change> changes() {
        std::scoped_lock lock(mutex_);
        return changes_;
    }
    State latest() {
        std::scoped_lock lock(mutex_);
        // With nothing recorded yet the result is the initial state, which is also where a new
        // transcriber begins.
        return changes_.empty() ? State{} : changes_.back().after;
    }

private:
    std::mutex mutex_; // guards changes_
    std::condition_variable changed_;
    std::vector<Change> changes_;
};

// Collects log lines from any thread for the whole test, across every make() and restart. Checks
// for a new line must therefore compare with a count taken beforehand.
class LogRecorder {
public:
    void add(const std::string& line) {
        std::scoped_lock lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // Matches whole lines, not parts of them, so the expected text must be complete.
    int64_t count(const std::string& line) {
        std::scoped_lock lock(mutex_);
        return std::count(lines_.begin(), lines_.end(), line);
    }
    // Counts from the beginning of the test, which is why callers pass an earlier count plus the
    // number of new lines they expect.
    bool waitFor(const std::string& line, int64_t times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience,
                                 [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; });
    }

private:
    std::mutex mutex_; // guards lines_
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Owns one set of fakes and at most one transcriber at a time. A test may replace the seeker or
// decoder, then calls make() and start(), delivers audio, waits on the recorder and calls stop().
// TearDown() stops whatever is still running.
class AudioStreamTranscriberTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Debug level is needed for the line about skipped silence, which one test waits for.
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& line) { logs.add(line); });
    }
    void TearDown() override {
        // The loop and the transcriber must be gone before the log callback is taken away, so that
        // their closing lines still reach the recorder and none of their threads logs into a dying
        // fixture.
        finish();
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }

    // Voice detection is off by default, so any audio longer than a second leads to a pass. The
    // processor, capture and logs stay the same across calls, which is why tests that loop over
    // cases compare counts with earlier ones.
    void make(AudioStreamTranscriberConfig config = {.useVAD = false}, DecodingOptions options = {}) {
        // The old transcriber must go first: its callback points into the recorder that the next
        // line replaces.
        finish();
        recorder = std::make_unique<ChangeRecorder>();
        // One PassThroughStages object serves as both the audio encoder and the feature extractor.
        transcriber = std::make_unique<AudioStreamTranscriber>(stages, stages, seeker, decoder,
                                                               std::make_shared<FakeTokenizer>(), processor,
                                                               options, config, recorder->callback());
    }
    // Runs the stream on its own thread until capture is running and the loop has gone idle once.
    void start() {
        // Taken before the thread starts. After a restart the line of the first run is already
        // there, and waiting for a single occurrence would return too early.
        const int64_t started = logs.count("Realtime transcription has started");
        std::promise<void> ended;
        loopEnded = ended.get_future();
        // The jthread passes its own stop token on to the transcriber, so loop.request_stop() acts
        // as the cancellation of the stream.
        loop = std::jthread([this, ended = std::move(ended)](std::stop_token stop) mutable {
            try {
                transcriber->startStreamTranscription(stop);
                ended.set_value();
            } catch (...) {
                // An exception leaving the thread function would end the whole program, so it is
                // kept in the future. loopHasEnded() looks at whether the loop ended, not at how.
                ended.set_exception(std::current_exception());
            }
        });
        // This line is logged after capture has started, so the tap is installed and deliver()
        // finds a handler from here on.
        ASSERT_TRUE(logs.waitFor("Realtime transcription has started", started + 1));
        ASSERT_TRUE(recorder->waitFor([](const auto& changes) {
            return !changes.empty() && changes.back().after.currentText == kWaiting;
        }));
    }
    bool loopHasEnded() {
        // Gives false for a loop that was never started, whose future is not valid, and for one
        // that outlasts kPatience.
        return loopEnded.valid() && loopEnded.wait_for(kPatience) == std::future_status::ready;
    }
    void stop() {
        transcriber->stopStreamTranscription();
        // Waiting on the future has a time limit, while joining the thread below has none.
        // Checking first turns a hanging loop into a failure at this point.
        ASSERT_TRUE(loopHasEnded());
        loop = {};
    }
    // Works in any state, also without a transcriber or a running loop. The order matters: the
    // stop ends the loop, the assignment joins its thread, and the transcriber may be destroyed
    // after that, since its destructor must not run during startStreamTranscription().
    void finish() {
        if (transcriber) transcriber->stopStreamTranscription();
        loop = {};
        transcriber.reset();
    }

    LogRecorder logs;
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    // One processor lasts for the whole test, so the engine counters of the capture go on counting
    // through every make() and restart.
    std::shared_ptr<AudioProcessor> processor = std::make_shared<AudioProcessor>(capture);
    std::shared_ptr<PassThroughStages> stages = std::make_shared<PassThroughStages>();
    std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
    // Held by its interface so that a test can put in another seeker before make().
    std::shared_ptr<SegmentSeeking> seeker = std::make_shared<SecondsSeeker>();
    // Set from the beginning for the test that builds its transcriber without make().
    std::unique_ptr<ChangeRecorder> recorder = std::make_unique<ChangeRecorder>();
    // Declared after the recorder and so destroyed before it, which keeps the pointer inside the
    // callback valid.
    std::unique_ptr<AudioStreamTranscriber> transcriber;
    std::future<void> loopEnded;
    std::jthread loop; // last: joined before the rest goes
};

// The reported changes form one chain from the initial state: none lost, none out of order.
void expectChained(const std::vector<Change>& changes) {
    ASSERT_FALSE(changes.empty());
    // Holds if the recorder has listened since the transcriber was built; a history cut at the
    // front would fail here.
    EXPECT_EQ(changes.front().before, State{});
    for (size_t i = 1; i < changes.size(); ++i) {
        // Stops at the first gap, because one lost report would otherwise be followed by further
        // messages about the same cause.
        if (!(changes[i - 1].after == changes[i].before)) {
            ADD_FAILURE() << "change " << i << " does not start where change " << i - 1 << " ended";
            return;
        }
    }
}

// The fields each assignment of the last pass touched, from its lastBufferSize on; buffer energy
// arrives from the capture thread at any point and is left out.
std::vector<std::string> lastPassFields(const std::vector<Change>& changes) {
    // Searches backwards for the last change of lastBufferSize, the first thing a pass alters. The
    // base() of a reverse iterator points one past the element found, hence the step back in the
    // loop below. If none is found, base() is begin() and the whole history is used.
    auto first = std::find_if(changes.rbegin(), changes.rend(), [](const Change& c) {
                     return c.before.lastBufferSize != c.after.lastBufferSize;
                 }).base();
    std::vector<std::string> fields;
    for (auto it = first == changes.begin() ? first : first - 1; it != changes.end(); ++it) {
        const std::string names = changedFields(*it);
        if (names != "bufferEnergy") fields.push_back(names);
    }
    // Expects the idle text to be the last entry, so it must be called after waitForPassOver() and
    // before stop(), which adds a change of isRecording.
    if (!fields.empty()) fields.pop_back(); // back to the idle text
    return fields;
}

// The default script sends one report with the text " speech". Its 7 characters are fewer than the
// 21 of the idle text and the fallback count is still 0, so the idle text moves to unconfirmedText
// and currentText is replaced. Both are cleared when the decode returns, and then the segments are
// split.
TEST_F(AudioStreamTranscriberTest, PassesConfirmAllButTheNewestSegments) {
    // Every pass first replaces the idle text by the decoding's shorter text, which keeps the
    // idle text as replaced text until the pass ends.
    const struct {
        const char* name;
        // Segments are confirmed when a pass has more than this many. With 2, five segments
        // confirm three, while two segments confirm none and leave the confirmed end at 0.
        int64_t required;
        double seconds;
        std::vector<float> confirmedEnds;
        std::vector<float> unconfirmedEnds;
        // The fourth entry, "-", is the fallback count set from 0 to 0. In the case that keeps
        // nothing open, the last "-" is an empty unconfirmed list stored over an empty one.
        std::vector<std::string> passFields;
    } cases[] = {
        {"five segments, two kept open",
         2,
         5.0,
         {1, 2, 3},
         {4, 5},
         {"lastBufferSize", "unconfirmedText", "currentText", "-", "currentText", "unconfirmedText",
          "lastConfirmedSegmentEndSeconds", "confirmedSegments", "unconfirmedSegments"}},
        {"two segments, none confirmed",
         2,
         2.0,
         {},
         {1, 2},
         {"lastBufferSize", "unconfirmedText", "currentText", "-", "currentText", "unconfirmedText",
          "unconfirmedSegments"}},
        {"nothing kept open",
         0,
         3.0,
         {1, 2, 3},
         {},
         {"lastBufferSize", "unconfirmedText", "currentText", "-", "currentText", "unconfirmedText",
          "lastConfirmedSegmentEndSeconds", "confirmedSegments", "-"}},
        {"a part of a second at the end",
         1,
         2.5,
         {1, 2},
         {2.5f},
         {"lastBufferSize", "unconfirmedText", "currentText", "-", "currentText", "unconfirmedText",
          "lastConfirmedSegmentEndSeconds", "confirmedSegments", "unconfirmedSegments"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make({.requiredSegmentsForConfirmation = c.required, .useVAD = false});
        start();
        const auto audio = tone(c.seconds);
        capture->deliver(audio);
        ASSERT_TRUE(recorder->waitForPassOver(std::ssize(audio)));
        // Read before stop(), so that the idle text is still the last change other than buffer
        // energy.
        EXPECT_EQ(lastPassFields(recorder->changes()), c.passFields);
        stop();

        const auto changes = recorder->changes();
        expectChained(changes);
        // stop() returns after all reports have been delivered, so the last one holds the final
        // state.
        const State last = changes.back().after;
        EXPECT_FALSE(last.isRecording);
        EXPECT_EQ(ends(last.confirmedSegments), c.confirmedEnds);
        EXPECT_EQ(ends(last.unconfirmedSegments), c.unconfirmedEnds);
        EXPECT_EQ(last.lastConfirmedSegmentEndSeconds,
                  c.confirmedEnds.empty() ? 0.0f : c.confirmedEnds.back());
        // Each case delivers its audio as one buffer, and the processor keeps one energy per
        // buffer.
        EXPECT_EQ(last.bufferEnergy.size(), 1u);
        EXPECT_TRUE(last.unconfirmedText.empty());
    }
}

TEST_F(AudioStreamTranscriberTest, LaterPassesStartAtTheConfirmedEndAndAppendOnlyNewSegments) {
    make({.requiredSegmentsForConfirmation = 2, .useVAD = false});
    start();
    capture->deliver(tone(5.0));
    // 5 s at 16'000 samples per second. This pass confirms the ends 1, 2 and 3 and leaves 4 and 5
    // open.
    ASSERT_TRUE(recorder->waitForPassOver(80'000));
    capture->deliver(tone(2.0));
    // The buffer grows to 80'000 + 32'000 samples. The pass covers 3 s to 7 s and yields the ends
    // 4 to 7, of which the newest two stay open and 4 and 5 are added to the confirmed list.
    ASSERT_TRUE(recorder->waitForPassOver(112'000));
    stop();

    const State last = recorder->latest();
    EXPECT_EQ(ends(last.confirmedSegments), (std::vector<float>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ends(last.unconfirmedSegments), (std::vector<float>{6, 7}));
    // The second pass decoded from 3 s on: its window, and so its segments, began there.
    EXPECT_EQ(last.unconfirmedSegments.front().seek, 48'000);
}

TEST_F(AudioStreamTranscriberTest, SegmentsReachingPastTheAudioConfirmOnlyTheAudio) {
    // The next pass starts at the confirmed end: past the buffer, it would fail and end the loop,
    // and whatever was said up to that time would never be transcribed.
    seeker = std::make_shared<PaddingReachingSeeker>();
    // With nothing kept open, the stretched last segment itself is confirmed, which puts its end
    // in the padding to the test.
    make({.requiredSegmentsForConfirmation = 0, .useVAD = false});
    start();
    capture->deliver(tone(2.0));
    ASSERT_TRUE(recorder->waitForPassOver(32'000));
    // The segment claims an end of 30 s, but the buffer holds 32'000 samples, so the confirmed end
    // is limited to 2 s.
    EXPECT_EQ(recorder->latest().lastConfirmedSegmentEndSeconds, 2.0f);

    capture->deliver(tone(2.0));
    ASSERT_TRUE(recorder->waitForPassOver(64'000));
    stop();
    EXPECT_EQ(logs.count("Error: startIndex is outside the buffer size"), 0);
    const State last = recorder->latest();
    // Two segments from each pass. The second pass starts at 2 s, and its last segment claims to
    // end at 32 s, which is again limited to the audio, now 4 s.
    ASSERT_EQ(last.confirmedSegments.size(), 4u);
    EXPECT_EQ(last.confirmedSegments[2].seek, 32'000);
    EXPECT_EQ(last.confirmedSegments[2].start, 2.0f);
    EXPECT_EQ(last.lastConfirmedSegmentEndSeconds, 4.0f);
}

TEST_F(AudioStreamTranscriberTest, WaitsForMoreThanOneSecondOfNewAudio) {
    make();
    start();
    // 14'400 samples are less than a second, so the loop stays idle and leaves lastBufferSize
    // alone. The next 3'200 bring the total to 17'600, or 1.1 s.
    capture->deliver(tone(0.9));
    capture->deliver(tone(0.2));
    ASSERT_TRUE(recorder->waitForPassOver(17'600));
    stop();
    std::vector<int64_t> passSizes;
    for (const auto& c : recorder->changes())
        if (c.before.lastBufferSize != c.after.lastBufferSize) passSizes.push_back(c.after.lastBufferSize);
    // A pass over the first buffer alone would show up here as an extra entry of 14'400.
    EXPECT_EQ(passSizes, (std::vector<int64_t>{17'600}));
}

TEST_F(AudioStreamTranscriberTest, SilenceIsNotTranscribed) {
    make({.silenceThreshold = 0.3f, .useVAD = true});
    start();
    // Buffers of 1'600 samples give the processor 20 energy values to judge, one for each tenth of
    // a second.
    capture->deliver(silence(2.0), 1'600);
    // Two skips after the last buffer: the second one began after it had arrived.
    const int64_t skipped = logs.count("No voice detected, skipping transcribe");
    // Skipping does not move lastBufferSize, so after every idle wait the loop looks at the same
    // stretch again and logs again. That is what makes a count of two reachable without more
    // audio.
    ASSERT_TRUE(logs.waitFor("No voice detected, skipping transcribe", skipped + 2));
    ASSERT_TRUE(recorder->waitFor([](const auto& changes) {
        return changes.back().after.bufferEnergy == std::vector<float>(20, 0.0f);
    }));
    for (const auto& c : recorder->changes()) EXPECT_EQ(c.after.lastBufferSize, 0);
    EXPECT_EQ(recorder->latest().currentText, kWaiting);
    // The decoder was not asked at all, so the silence was dropped ahead of the model stages and
    // not merely ignored in their result.
    EXPECT_TRUE(decoder->played().empty());

    capture->deliver(tone(2.0), 1'600);
    // The tone arrives in 20 buffers, and the pass may start before all of them are there. The
    // exact size is open, so any size above 0 will do.
    ASSERT_TRUE(recorder->waitForIdleAfterPass([](int64_t size) { return size > 0; }));
    stop();
    const auto changes = recorder->changes();
    expectChained(changes);
    for (const auto& c : changes) {
        if (c.before.lastBufferSize != c.after.lastBufferSize) {
            // A pass needs a voiced buffer, and the first of those comes after the 32'000 samples
            // of silence.
            EXPECT_GT(c.after.lastBufferSize, 32'000);
        }
    }
    const State last = changes.back().after;
    // 20 buffers of silence and 20 of tone, whichever of them the pass itself has seen.
    ASSERT_EQ(last.bufferEnergy.size(), 40u);
    EXPECT_TRUE(std::all_of(last.bufferEnergy.begin() + 20, last.bufferEnergy.end(),
                            [](float rel) { return rel > 0.3f; }));
    // The silence stays in the transcribed stretch: the pass began at the start of the buffer.
    std::vector<TranscriptionSegment> segments = last.confirmedSegments;
    // How many segments there are, and how they are split, depends on how much of the tone the
    // pass saw, so the two lists are joined in time order.
    segments.insert(segments.end(), last.unconfirmedSegments.begin(), last.unconfirmedSegments.end());
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.front().start, 0.0f);
}

// Imitates a growing decode: report n carries the first n tokens, not just the newest one.
std::vector<TranscriptionProgress> tokenStream(int64_t count, bool repeating,
                                               std::optional<float> avgLogprob) {
    std::vector<TranscriptionProgress> reports;
    std::vector<int64_t> tokens;
    for (int64_t i = 0; i < count; ++i) {
        // 7'919 shares no factor with 50'000, so the varied ids do not repeat within the 100 used
        // here. They begin 13, 7'932, 15'851.
        tokens.push_back(repeating ? 7 : (i * 7'919 + 13) % 50'000);
        reports.push_back({.text = "x", .tokens = tokens, .avgLogprob = avgLogprob});
    }
    return reports;
}

// The compression rule needs more tokens than the window holds. With a window of 20, the first 20
// reports pass unchecked and report 21 is stopped, since its newest 20 tokens are all the same. An
// average of -2 is below the threshold of -1 on the very first report, so one is played. An absent
// average or threshold leaves its rule without effect.
TEST_F(AudioStreamTranscriberTest, StopsADegenerateDecodeEarly) {
    const struct {
        const char* name;
        bool repeating;
        int64_t window;
        std::optional<float> compressionThreshold;
        std::optional<float> avgLogprob;
        std::optional<float> logProbThreshold;
        // Out of 100 scripted reports; 100 means that no report was answered with a stop.
        int64_t played;
    } cases[] = {
        {"repeating tokens stop once the window is exceeded", true, 20, 2.4f, std::nullopt, -1.0f, 21},
        {"varied tokens run to the end", false, 20, 2.4f, std::nullopt, -1.0f, 100},
        {"no compression threshold disables the rule", true, 20, std::nullopt, std::nullopt, -1.0f, 100},
        {"a window longer than the decode is never checked", true, 200, 2.4f, std::nullopt, -1.0f, 100},
        {"a low average log-probability stops at once", false, 20, 2.4f, -2.0f, -1.0f, 1},
        {"no log-probability threshold", false, 20, 2.4f, -2.0f, std::nullopt, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder starts with an empty played list, so each case finds exactly its own
        // decode in it.
        decoder = std::make_shared<ScriptedDecoder>();
        decoder->setReports(tokenStream(100, c.repeating, c.avgLogprob));
        make({.compressionCheckWindow = c.window, .useVAD = false},
             DecodingOptions{.compressionRatioThreshold = c.compressionThreshold,
                             .logProbThreshold = c.logProbThreshold});
        start();
        capture->deliver(tone(2.0));
        ASSERT_TRUE(recorder->waitForPassOver(32'000));
        stop();
        // The single entry also shows that the 2 s were decoded as one window.
        EXPECT_EQ(decoder->played(), std::vector<int64_t>{c.played});
    }
}

// In the fallback case "ab" replaces the idle text, which is kept, and "abc" is longer, so nothing
// is added. Then "x" is shorter, but the count went from 0 to 1, so "abc" is not kept and one line
// is logged instead.
TEST_F(AudioStreamTranscriberTest, ReplacedTextsAreKeptUntilTheFallbackCountChanges) {
    struct Report {
        const char* text;
        double fallbacks;
    };
    const struct {
        const char* name;
        std::vector<Report> reports;
        std::vector<std::string> unconfirmedText;
        int64_t finalFallbacks;
        int64_t fallbackLines;
    } cases[] = {
        // The idle text is the first one replaced.
        {"a shorter text keeps the longer one",
         {{"ab", 0}, {"abc", 0}, {"x", 0}},
         {"Waiting for speech...", "abc"},
         0,
         0},
        {"a fallback drops it", {{"ab", 0}, {"abc", 0}, {"x", 1}}, {"Waiting for speech..."}, 1, 1},
        // Three characters replace two: fewer bytes, but not fewer characters.
        {"characters, not bytes", {{"日本", 0}, {"abc", 0}}, {"Waiting for speech..."}, 0, 0},
        {"every shortening", {{"abc", 0}, {"ab", 0}, {"a", 0}}, {"Waiting for speech...", "abc", "ab"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptionProgress> reports;
        for (const auto& r : c.reports) {
            TranscriptionProgress report{.text = r.text, .tokens = {1}};
            report.timings.totalDecodingFallbacks = r.fallbacks;
            reports.push_back(report);
        }
        // The decoder is shared by all cases; replacing the script while no loop is decoding gives
        // each case its own reports.
        decoder->setReports(reports);
        make();
        start();
        // The log goes on across cases, so just the lines added from here on belong to this one.
        const int64_t fallbackLogs = logs.count("Fallback occured: 1");
        capture->deliver(tone(2.0));
        ASSERT_TRUE(recorder->waitForPassOver(32'000));
        stop();

        // The state just before the pass cleared its text holds what the reports left.
        const auto changes = recorder->changes();
        const auto cleared = std::find_if(changes.begin(), changes.end(), [](const Change& change) {
            // The text is also empty right after the transcriber is made. Asking for a
            // lastBufferSize above 0 rules that out and finds the clearing at the end of the pass.
            return change.after.lastBufferSize > 0 && change.after.currentText.empty();
        });
        ASSERT_NE(cleared, changes.end());
        // The text is cleared first and unconfirmedText in the next change, so the state before
        // the clearing still holds both.
        EXPECT_EQ(cleared->before.unconfirmedText, c.unconfirmedText);
        EXPECT_EQ(cleared->before.currentText, c.reports.back().text);
        EXPECT_EQ(cleared->before.currentFallbacks, c.finalFallbacks);
        EXPECT_TRUE(changes.back().after.unconfirmedText.empty());
        EXPECT_EQ(logs.count("Fallback occured: 1") - fallbackLogs, c.fallbackLines);
    }
}

TEST_F(AudioStreamTranscriberTest, TheLoopEnds) {
    const struct {
        const char* name;
        std::function<void()> end;
        const char* line;
        // Just stopStreamTranscription() turns isRecording off. A loop that ends through an error
        // or a cancellation leaves it on.
        bool stillRecording;
    } cases[] = {
        {"by a stop", [this] { transcriber->stopStreamTranscription(); }, "Realtime transcription has ended",
         false},
        {"by a failing pass",
         [this] {
             // Set before the audio is delivered; the other way round, the pass could decode
             // before the failure is in place.
             decoder->setFailure("scripted failure");
             capture->deliver(tone(2.0));
         },
         "Error: scripted failure", true},
        {"by cancellation", [this] { loop.request_stop(); }, "Error: CancellationError", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted failure stays in a decoder for good, so the case after it needs a fresh
        // one.
        decoder = std::make_shared<ScriptedDecoder>();
        make();
        start();
        // Both counts are taken after make(), which stops the previous case's transcriber and so
        // may add a log line and an engine stop of its own.
        const int64_t before = logs.count(c.line);
        const int64_t stoppedBefore = capture->stoppedEngines();
        c.end();
        ASSERT_TRUE(loopHasEnded());
        EXPECT_EQ(logs.count(c.line), before + 1);
        // The loop delivers all queued reports before it returns, so the latest one is final here.
        EXPECT_EQ(recorder->latest().isRecording, c.stillRecording);
        // Capture keeps running after an error until the stream is stopped.
        EXPECT_EQ(capture->stoppedEngines() - stoppedBefore, c.stillRecording ? 0 : 1);
        loop = {};
    }
}

TEST_F(AudioStreamTranscriberTest, StartingWhileRecordingReturnsAtOnce) {
    make();
    start();
    // Called from another thread, so that a start that blocks shows up as a timeout of the wait
    // below.
    auto second = std::async(std::launch::async, [this] { transcriber->startStreamTranscription(); });
    ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
    // A single engine shows that the second call returned before it touched the capture.
    EXPECT_EQ(capture->madeEngines(), 1);
    EXPECT_TRUE(recorder->latest().isRecording);
}

TEST_F(AudioStreamTranscriberTest, AStopWhileCaptureStartsLeavesNoCaptureRunning) {
    make();
    // The hook runs inside the start of capture: isRecording is already on, but the new engine
    // does not exist yet. The stop can therefore only turn isRecording off, and start() has to
    // stop the engine itself when it finds the flag cleared.
    capture->setOnMakeEngine([this] { transcriber->stopStreamTranscription(); });
    transcriber->startStreamTranscription(); // returns once the loop has seen the stop
    EXPECT_FALSE(recorder->latest().isRecording);
    EXPECT_EQ(capture->madeEngines(), 1);
    EXPECT_FALSE(capture->isCapturing()) << "the microphone stays open";
    // The one stop is the one start() makes after the capture has come up.
    EXPECT_EQ(capture->stoppedEngines(), 1);

    start(); // and the next start captures again
    // The hook was used up by the first start, so nothing stops this one.
    EXPECT_TRUE(capture->isCapturing());
}

TEST_F(AudioStreamTranscriberTest, AFailedStartTurnsRecordingOffAgain) {
    make();
    // A sample rate of 0 makes the processor refuse the format, so the error comes out of
    // startRecordingLive() before the loop is entered.
    capture->setFormat({.sampleRate = 0, .channelCount = 1});
    try {
        transcriber->startStreamTranscription();
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::audioProcessingFailed);
        EXPECT_STREQ(error.what(), "Failed to create node format");
    }
    const auto changes = recorder->changes();
    // On, then off. A first start adds no resets, because lastBufferSize and the confirmed end are
    // already 0 and are changed just when they are not.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changedFields(changes[0]), "isRecording");
    EXPECT_TRUE(changes[0].after.isRecording);
    EXPECT_FALSE(changes[1].after.isRecording);

    // Not stuck: the next start captures.
    capture->setFormat({.sampleRate = kSpeechSampleRate, .channelCount = 1});
    // This start also shows that the failed one gave up its claim on the loop; otherwise it would
    // wait for that loop to end.
    start();
    EXPECT_TRUE(recorder->latest().isRecording);
}

TEST_F(AudioStreamTranscriberTest, ARestartTranscribesTheNewBufferFromItsStart) {
    make({.requiredSegmentsForConfirmation = 2, .useVAD = false});
    start();
    capture->deliver(tone(5.0));
    ASSERT_TRUE(recorder->waitForPassOver(80'000));
    stop();

    // Sets lastBufferSize from 80'000 and the confirmed end from 3 s back to 0. Without that,
    // 32'000 new samples would count as minus 48'000 and no pass would begin.
    start();
    capture->deliver(tone(2.0));
    ASSERT_TRUE(recorder->waitForPassOver(32'000));
    stop();
    const State last = recorder->latest();
    // The confirmed segments of the first run survive the restart. The unconfirmed ones, 4 and 5,
    // are replaced by those of the new pass, 1 and 2.
    EXPECT_EQ(ends(last.confirmedSegments), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(ends(last.unconfirmedSegments), (std::vector<float>{1, 2}));
    EXPECT_EQ(last.unconfirmedSegments.front().seek, 0);
    expectChained(recorder->changes());
}

TEST_F(AudioStreamTranscriberTest, ConfirmedSegmentsAlreadyHeldAreNotAppendedAgain) {
    // The same audio after a restart confirms the same segments: the confirmed end moves on
    // again, the list keeps one copy.
    make({.requiredSegmentsForConfirmation = 2, .useVAD = false});
    start();
    capture->deliver(tone(5.0));
    ASSERT_TRUE(recorder->waitForPassOver(80'000));
    stop();
    // Marks where the second run begins in the history, which the recorder keeps across the
    // restart.
    const size_t firstRun = recorder->changes().size();

    start();
    capture->deliver(tone(5.0));
    // waitForPassOver(80'000) would be satisfied by the first run, so the search starts at the
    // second. The offset stays valid because changes are only ever added.
    ASSERT_TRUE(recorder->waitFor([firstRun](const std::vector<Change>& changes) {
        return std::any_of(changes.begin() + static_cast<std::ptrdiff_t>(firstRun), changes.end(),
                           [](const Change& c) {
                               return c.after.lastBufferSize == 80'000 && c.before.currentText.empty() &&
                                      c.after.currentText == kWaiting;
                           });
    }));
    stop();

    const auto changes = recorder->changes();
    expectChained(changes);
    int64_t endMoves = 0;
    for (size_t i = firstRun; i < changes.size(); ++i) {
        // Holds for every single change of the second run, so the list is not even altered for a
        // moment.
        EXPECT_EQ(changes[i].before.confirmedSegments, changes[i].after.confirmedSegments) << "change " << i;
        // The restart puts the confirmed end back to 0 and the pass moves it to 3 s again, which
        // makes one move. The segments are the same in every field as those held, so the search
        // finds them and nothing is appended.
        if (changes[i].after.lastConfirmedSegmentEndSeconds == 3.0f &&
            changes[i].before.lastConfirmedSegmentEndSeconds != 3.0f)
            ++endMoves;
    }
    EXPECT_EQ(endMoves, 1);
    const State last = changes.back().after;
    EXPECT_EQ(ends(last.confirmedSegments), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(last.lastConfirmedSegmentEndSeconds, 3.0f);
}

TEST(AudioStreamTranscriberConfig, RejectsCountsOutOfRange) {
    const struct {
        AudioStreamTranscriberConfig config;
        const char* text;
    } cases[] = {
        {{.requiredSegmentsForConfirmation = -1}, "requiredSegmentsForConfirmation must not be negative"},
        {{.compressionCheckWindow = 0}, "compressionCheckWindow must be at least 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // Called directly, as the transcriber's constructor does before it builds anything
            // from the config.
            c.config.validate();
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::initializationError);
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    // Zero is the lowest count allowed and means that every segment is confirmed at once.
    EXPECT_NO_THROW(AudioStreamTranscriberConfig{.requiredSegmentsForConfirmation = 0}.validate());
}

// The real stages on the tiny fixture, whose decoder reads " Hello world." into any audio and
// reports its progress from its own thread.
TEST_F(AudioStreamTranscriberTest, TranscribesWithTheFixtureModels) {
    platform::ml::testing::TemporaryFolder folder;
    sorabeni::tools::writeWhisperFixture(folder.path(), sorabeni::tools::FixtureSize::tiny);
    const auto cpu = platform::ml::MLComputeUnits::cpuOnly;
    auto extractor = std::make_shared<FeatureExtractor>();
    extractor->loadModel(detectModelURL(folder.path(), "MelSpectrogram"), cpu, false);
    auto encoder = std::make_shared<AudioEncoder>();
    encoder->loadModel(detectModelURL(folder.path(), "AudioEncoder"), cpu, false);
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    prefill->loadModel(detectModelURL(folder.path(), "TextDecoderContextPrefill"), cpu, false);
    auto textDecoder = std::make_shared<TextDecoder>();
    textDecoder->loadModel(detectModelURL(folder.path(), "TextDecoder"), cpu, false);
    textDecoder->setPrefillData(prefill);
    textDecoder->setIsModelMultilingual(true);
    auto tokenizer = loadTokenizer(ModelVariant::tiny, folder.path(), false);
    textDecoder->setTokenizer(tokenizer);

    // Built by hand because make() would put in the fake stages and tokenizer. The processor, its
    // fake capture and the recorder are still those of the fixture, so start() and stop() work as
    // usual.
    transcriber = std::make_unique<AudioStreamTranscriber>(
        encoder, extractor, std::make_shared<SegmentSeeker>(), textDecoder, tokenizer, processor,
        DecodingOptions{.language = "en"}, AudioStreamTranscriberConfig{.useVAD = false},
        recorder->callback());
    start();
    capture->deliver(tone(2.0), 1'600);
    // start() has already seen a change, so back() is valid here. Unconfirmed segments are stored
    // in the last change of a pass, so finding some means that a pass has completed.
    ASSERT_TRUE(recorder->waitFor([](const auto& changes) {
        const State& s = changes.back().after;
        return s.lastBufferSize > 0 && !s.unconfirmedSegments.empty();
    }));
    stop();
    const State last = recorder->latest();
    std::string text;
    // Which list holds the words depends on how many segments the model returned, so both are
    // joined in time order before the search.
    for (const auto& segment : last.confirmedSegments) text += segment.text;
    for (const auto& segment : last.unconfirmedSegments) text += segment.text;
    // Looks for the words within the text, since the amount of audio in a pass, and with it the
    // text around them, can vary.
    EXPECT_NE(text.find("Hello world."), std::string::npos) << text;
    expectChained(recorder->changes());
}

} // namespace
} // namespace velonskrit
