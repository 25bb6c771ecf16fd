#include "speech/pipeline/AudioStreamTranscriber.hpp"

#include "speech/config/TextUtilities.hpp"
#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/pipeline/TranscribeTask.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/SerialQueue.hpp"
#include "platform/text/Characters.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

using quorincore::Logging;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleWait = 100ms;
constexpr std::string_view kWaitingText = "Waiting for speech...";

std::string errorText(const std::exception& error) {
    if (const auto* whisper = dynamic_cast<const WhisperError*>(&error)) return whisper->errorDescription();
    return error.what();
}

// Whether a decoding report asks to stop: its newest tokens compress too well (the text repeats
// itself), or its average log-probability is too low. Absent thresholds disable their rule.
bool shouldStopEarly(const TranscriptionProgress& report, int64_t compressionCheckWindow,
                     std::optional<float> compressionRatioThreshold, std::optional<float> logProbThreshold) {
    if (compressionRatioThreshold && std::ssize(report.tokens) > compressionCheckWindow) {
        const auto newest =
            std::span<const int64_t>(report.tokens).last(static_cast<size_t>(compressionCheckWindow));
        if (TextUtilities::compressionRatio(newest) > *compressionRatioThreshold) return true;
    }
    return report.avgLogprob && logProbThreshold && *report.avgLogprob < *logProbThreshold;
}

} // namespace

void AudioStreamTranscriberConfig::validate() const {
    if (requiredSegmentsForConfirmation < 0) {
        throw WhisperError(WhisperError::Kind::initializationError,
                           "requiredSegmentsForConfirmation must not be negative");
    }
    if (compressionCheckWindow < 1) {
        throw WhisperError(WhisperError::Kind::initializationError,
                           "compressionCheckWindow must be at least 1");
    }
}

struct AudioStreamTranscriber::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::shared_ptr<AudioProcessing> processor, DecodingOptions options,
         AudioStreamTranscriberConfig tuning, StateChangeCallback callback,
         std::unique_ptr<TranscribeTask> task)
        : stateChangeCallback(std::move(callback)), config(tuning), transcribeTask(std::move(task)),
          audioProcessor(std::move(processor)), decodingOptions(std::move(options)) {}

    void start(std::stop_token stop);
    void stop();
    void refreshBufferEnergy();
    void applyProgress(const TranscriptionProgress& report);
    void transcribePendingAudio(const std::stop_token& stop);
    std::shared_ptr<TranscriptionResult>
    transcribeSamples(const std::vector<float>& samples, float clipStartSeconds, const std::stop_token& stop);

    // Changes the state under `mutex` and queues one report of it. Queuing under the lock keeps the
    // reports in the order of the changes; the callback itself runs unlocked on `notifier`.
    template <typename Change>
    void change(Change&& apply) {
        if (!stateChangeCallback) {
            apply(state);
            return;
        }
        State before = state;
        apply(state);
        notifier.async([callback = stateChangeCallback, before = std::move(before), after = state] {
            callback(before, after);
        });
    }

    // Waits for a new buffer, the end of recording or kIdleWait, whichever comes first.
    void idle(std::unique_lock<std::mutex>& lock, uint64_t seenGeneration, const std::stop_token& stop) {
        wake.wait_for(lock, stop, kIdleWait,
                      [&] { return !state.isRecording || bufferGeneration != seenGeneration; });
        platform::system::throwIfCancelled(stop);
    }

    // Waits until every queued report has been delivered (at once on the notification thread).
    void flushReports() {
        notifier.sync([] {});
    }

    const StateChangeCallback stateChangeCallback;
    const AudioStreamTranscriberConfig config;
    const std::unique_ptr<TranscribeTask> transcribeTask; // used by the running loop alone
    const std::shared_ptr<AudioProcessing> audioProcessor;
    const DecodingOptions decodingOptions;

    std::mutex mutex; // guards state, bufferGeneration, loopActive
    std::condition_variable_any wake;
    State state;
    uint64_t bufferGeneration = 0; // counts captured buffers, to end an idle wait early
    bool loopActive = false;       // a start call owns capture and the loop

    platform::system::SerialQueue notifier{"AudioStreamTranscriber"}; // last: drains before the rest dies
};

void AudioStreamTranscriber::Impl::start(std::stop_token stop) {
    {
        std::scoped_lock lock(mutex);
        if (state.isRecording) return;
    }
    if (!AudioProcessor::requestRecordPermission()) {
        Logging::error("Microphone access was not granted.");
        return;
    }
    {
        std::unique_lock lock(mutex);
        if (state.isRecording) return;
        // A loop stopped a moment ago may still be finishing its pass: it must end before this
        // one starts, or both would run the one task at once.
        if (!wake.wait(lock, stop, [&] { return !loopActive; })) return;
        loopActive = true;
        change([](State& s) { s.isRecording = true; });
        // Capture starts with an empty buffer: offsets into the previous run's buffer would hide
        // the new audio (and clip its start) until it outgrew the old one.
        if (state.lastBufferSize != 0) change([](State& s) { s.lastBufferSize = 0; });
        if (state.lastConfirmedSegmentEndSeconds != 0)
            change([](State& s) { s.lastConfirmedSegmentEndSeconds = 0; });
    }
    const auto endLoop = [this] {
        std::scoped_lock lock(mutex);
        loopActive = false;
        wake.notify_all();
    };

    std::weak_ptr<Impl> weak = weak_from_this();
    try {
        audioProcessor->startRecordingLive(std::nullopt, [weak](const std::vector<float>&) {
            if (const auto self = weak.lock()) self->refreshBufferEnergy();
        });
    } catch (...) {
        {
            std::scoped_lock lock(mutex);
            change([](State& s) { s.isRecording = false; });
        }
        endLoop();
        flushReports();
        throw;
    }
    bool stoppedMeanwhile = false;
    {
        std::scoped_lock lock(mutex);
        stoppedMeanwhile = !state.isRecording;
    }
    // A stop that came while capture was starting found no engine to stop: this one would run on.
    if (stoppedMeanwhile) audioProcessor->stopRecording();
    Logging::info("Realtime transcription has started");

    while (true) {
        {
            std::scoped_lock lock(mutex);
            if (!state.isRecording) break;
        }
        try {
            transcribePendingAudio(stop);
        } catch (const std::exception& error) {
            Logging::error("Error: " + errorText(error));
            break;
        }
    }
    endLoop();
    flushReports();
}

void AudioStreamTranscriber::Impl::stop() {
    {
        std::scoped_lock lock(mutex);
        change([](State& s) { s.isRecording = false; });
        wake.notify_all();
    }
    // Unlocked: stopping waits for a running capture callback, which takes the lock.
    audioProcessor->stopRecording();
    Logging::info("Realtime transcription has ended");
    flushReports();
}

void AudioStreamTranscriber::Impl::refreshBufferEnergy() {
    auto energy = audioProcessor->relativeEnergy();
    std::scoped_lock lock(mutex);
    change([&](State& s) { s.bufferEnergy = std::move(energy); });
    ++bufferGeneration;
    wake.notify_all();
}

void AudioStreamTranscriber::Impl::applyProgress(const TranscriptionProgress& report) {
    const auto fallbacks = static_cast<int64_t>(report.timings.totalDecodingFallbacks);
    const int64_t reportCharacters = platform::text::characterCount(report.text);
    bool fallbackOccurred = false;
    {
        std::scoped_lock lock(mutex);
        if (reportCharacters < platform::text::characterCount(state.currentText)) {
            if (fallbacks == state.currentFallbacks) {
                change([](State& s) { s.unconfirmedText.push_back(s.currentText); });
            } else {
                fallbackOccurred = true;
            }
        }
        change([&](State& s) { s.currentText = report.text; });
        change([&](State& s) { s.currentFallbacks = fallbacks; });
    }
    if (fallbackOccurred) Logging::info("Fallback occured: " + std::to_string(fallbacks));
}

void AudioStreamTranscriber::Impl::transcribePendingAudio(const std::stop_token& stop) {
    uint64_t generation = 0;
    {
        std::scoped_lock lock(mutex);
        generation = bufferGeneration;
    }
    const std::vector<float> buffer = audioProcessor->audioSamples();
    const int64_t bufferSize = std::ssize(buffer);

    std::unique_lock lock(mutex);
    const float newSeconds = static_cast<float>(bufferSize - state.lastBufferSize) / kSpeechSampleRate;
    if (newSeconds <= 1.0f) {
        if (state.currentText.empty()) change([](State& s) { s.currentText = kWaitingText; });
        idle(lock, generation, stop);
        return;
    }
    lock.unlock();

    const bool voice = !config.useVAD || AudioProcessor::isVoiceDetected(audioProcessor->relativeEnergy(),
                                                                         newSeconds, config.silenceThreshold);
    if (!voice) {
        // The stretch is kept: the next pass looks at it again, together with what follows.
        Logging::debug("No voice detected, skipping transcribe");
        lock.lock();
        if (state.currentText.empty()) change([](State& s) { s.currentText = kWaitingText; });
        idle(lock, generation, stop);
        return;
    }

    lock.lock();
    change([&](State& s) { s.lastBufferSize = bufferSize; });
    const float clipStart = state.lastConfirmedSegmentEndSeconds;
    lock.unlock();

    const auto result = transcribeSamples(buffer, clipStart, stop);
    const std::vector<TranscriptionSegment> segments = result->segments();

    lock.lock();
    change([](State& s) { s.currentText.clear(); });
    change([](State& s) { s.unconfirmedText.clear(); });
    const int64_t required = config.requiredSegmentsForConfirmation;
    if (std::ssize(segments) > required) {
        const auto split = segments.end() - required;
        std::vector<TranscriptionSegment> confirmed(segments.begin(), split);
        std::vector<TranscriptionSegment> remaining(split, segments.end());
        // A segment may end in the window's padding, past the audio; the next pass starts at this
        // end, and one past the buffer would fail and skip what is said until then.
        const float confirmedEnd =
            std::min(confirmed.back().end, static_cast<float>(bufferSize) / kSpeechSampleRate);
        if (confirmedEnd > state.lastConfirmedSegmentEndSeconds) {
            change([&](State& s) { s.lastConfirmedSegmentEndSeconds = confirmedEnd; });
            const auto& known = state.confirmedSegments;
            if (std::search(known.begin(), known.end(), confirmed.begin(), confirmed.end()) == known.end()) {
                change([&](State& s) {
                    s.confirmedSegments.insert(s.confirmedSegments.end(), confirmed.begin(), confirmed.end());
                });
            }
        }
        change([&](State& s) { s.unconfirmedSegments = std::move(remaining); });
    } else {
        change([&](State& s) { s.unconfirmedSegments = segments; });
    }
}

std::shared_ptr<TranscriptionResult>
AudioStreamTranscriber::Impl::transcribeSamples(const std::vector<float>& samples, float clipStartSeconds,
                                                const std::stop_token& stop) {
    DecodingOptions options = decodingOptions;
    options.clipTimestamps = {clipStartSeconds};
    // The early-stop answer comes from the report and these copies alone, never from the state.
    std::weak_ptr<Impl> weak = weak_from_this();
    TranscriptionCallback callback =
        [weak, window = config.compressionCheckWindow, compression = options.compressionRatioThreshold,
         logProb = options.logProbThreshold](const TranscriptionProgress& report) -> std::optional<bool> {
        if (const auto self = weak.lock()) self->applyProgress(report);
        if (shouldStopEarly(report, window, compression, logProb)) return false;
        return std::nullopt;
    };
    return transcribeTask->run(samples, options, std::move(callback), stop);
}

AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, AudioStreamTranscriberConfig config,
    StateChangeCallback stateChangeCallback) {
    config.validate();
    auto task = std::make_unique<TranscribeTask>(
        TranscriptionTimings{}, std::make_shared<Progress>(), audioProcessor, std::move(audioEncoder),
        std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer));
    impl_ = std::make_shared<Impl>(std::move(audioProcessor), std::move(decodingOptions), config,
                                   std::move(stateChangeCallback), std::move(task));
}

AudioStreamTranscriber::~AudioStreamTranscriber() = default;

void AudioStreamTranscriber::startStreamTranscription(std::stop_token stop) {
    impl_->start(std::move(stop));
}

void AudioStreamTranscriber::stopStreamTranscription() {
    impl_->stop();
}

} // namespace velonskrit
