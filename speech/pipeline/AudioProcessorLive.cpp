/*
 * Runs live capture and keeps its samples and energies in one shared state object. An engine's tap
 * converts each delivered buffer to 16 kHz mono samples, silences them when input is suppressed,
 * then measures and stores them and passes them to the current callback. Callers read, purge or
 * replace that state from their own threads while the tap writes it. Taps and streams hold the
 * state weakly, so neither keeps a destroyed processor's capture alive. Two locks divide the work:
 * one for captured data, one for the engine, and the tap takes only the first, which lets an
 * engine be stopped while a buffer is still being handled.
 */
#include "speech/pipeline/AudioProcessor.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/dsp/Vector.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

using quorincore::Logging;

// Capture state shared with the engine's tap and with streams, which hold it weakly.
struct AudioProcessor::Live {
    std::shared_ptr<AudioCaptureBackend> backend;

    mutable std::mutex mutex; // guards audioSamples, audioEnergy, callback, relativeEnergyWindow
    std::vector<float> audioSamples;
    // One entry per processed buffer. Purging samples leaves these in place, so after a purge the
    // entries no longer line up with the stored samples.
    std::vector<AudioEnergyEntry> audioEnergy;
    AudioBufferCallback callback;
    // Multiplied by kMinBufferLength this spaces the debug lines: 20 × 1,600 = 32,000 samples, or
    // two seconds at 16 kHz.
    int64_t relativeEnergyWindow = 20;
    static constexpr int64_t kMinBufferLength = 1'600;
    // Atomic because the capture thread reads it for each buffer without taking a lock.
    std::atomic<bool> isInputSuppressed{false};

    // Engine operations may wait for a running tap, which takes `mutex`; they use their own lock.
    std::mutex engineMutex; // guards engine, lastInputDevice
    std::unique_ptr<AudioCaptureEngine> engine;
    // An absent value means the default input, and is also the state before any capture. Resuming
    // compares against it to choose between restarting and replacing the engine.
    std::optional<uint32_t> lastInputDevice;

    AudioCaptureBackend& captureBackend() {
        if (!backend) backend = makeDefaultAudioCaptureBackend();
        return *backend;
    }

    void processBuffer(std::vector<float> samples) {
        const float rms = platform::dsp::rootMeanSquare(samples);
        AudioEnergyEntry entry{.rel = 0,
                               .avg = samples.empty() ? 0.0f : rms,
                               .max = platform::dsp::maximumMagnitude(samples),
                               .min = platform::dsp::minimumMagnitude(samples)};
        AudioBufferCallback handler;
        int64_t total = 0;
        int64_t logEvery = 0;
        {
            std::scoped_lock lock(mutex);
            audioSamples.insert(audioSamples.end(), samples.begin(), samples.end());
            float floor = std::numeric_limits<float>::infinity();
            // The floor is the quietest average among up to 20 earlier buffers. The current entry
            // is appended only afterwards, so a buffer is never measured against itself.
            const int64_t history = std::min<int64_t>(20, std::ssize(audioEnergy));
            for (auto it = audioEnergy.end() - history; it != audioEnergy.end(); ++it)
                floor = std::min(floor, it->avg);
            // The lower bound keeps the logarithm finite after pure silence: 1e-8 gives a floor of
            // -160 dB.
            const float floorLevel = std::max(floor, 1e-8f);
            const float floorDb = 20.0f * std::log10(floorLevel);
            // Position between the floor and full scale in decibels. With a floor of 0.001 (-60
            // dB) and an rms of 0.1 (-20 dB), this is (-20 + 60) / 60, about 0.67.
            const float rel = (20.0f * std::log10(rms) - floorDb) / (0.0f - floorDb);
            // The first buffer has an infinite floor, which makes the ratio NaN and so stores 0.
            // Silence and buffers quieter than the floor also end at 0.
            entry.rel = std::isnan(rel) || rel < 0.0f ? 0.0f : std::min(rel, 1.0f);
            audioEnergy.push_back(entry);
            // Copied under the lock but called after it is released, so a callback may read or
            // purge samples without deadlocking on this non-recursive mutex. A callback replaced
            // meanwhile can still receive this one buffer.
            handler = callback;
            total = std::ssize(audioSamples);
            // A product beyond 64 bits is a multiple no buffer count reaches: nothing is logged.
            if (__builtin_mul_overflow(kMinBufferLength, relativeEnergyWindow, &logEvery)) logEvery = 0;
        }
        if (handler) handler(samples);
        // The first test also protects the modulo from a zero window. A line appears only when the
        // total lands exactly on a multiple.
        if (logEvery > 0 && total % logEvery == 0) {
            Logging::debug({"Current audio size: ", total, " samples, most recent buffer: ",
                            std::ssize(samples), " samples, most recent energy: (", entry.rel, ", ",
                            entry.avg, ", ", entry.max, ", ", entry.min, ")"},
                           "");
        }
    }

    // Returns an engine that is already running; a failure throws before the caller has stored
    // anything, so the previous engine stays in place.
    std::unique_ptr<AudioCaptureEngine> setupEngine(const std::shared_ptr<Live>& self,
                                                    std::optional<uint32_t> inputDeviceID) {
        auto newEngine = captureBackend().makeEngine(inputDeviceID);
        const AVAudioFormat tapFormat = newEngine->inputFormat();
        // Written as a negated comparison so that a NaN rate is rejected too.
        if (!(tapFormat.sampleRate > 0) || tapFormat.channelCount == 0) {
            throw WhisperError(WhisperError::Kind::audioProcessingFailed, "Failed to create node format");
        }
        // The state owns the engine and the engine owns the tap; a strong pointer here would close
        // that cycle and the state would never be freed.
        std::weak_ptr<Live> weak = self;
        newEngine->installTap(kMinBufferLength, [weak](const AVAudioPCMBuffer& delivered) {
            const auto live = weak.lock();
            if (!live) return;
            try {
                std::vector<float> samples;
                if (delivered.format().sampleRate != kSpeechSampleRate) {
                    // From the buffer's own format: the source may have changed since the tap was
                    // installed (a resume reopens it), and the tap's format would misread it.
                    const AVAudioConverter converter{
                        .inputFormat = delivered.format(),
                        .outputFormat = {.sampleRate = kSpeechSampleRate, .channelCount = 1}};
                    auto converted = AudioProcessor::resampleBuffer(delivered, converter);
                    samples = AudioProcessor::convertBufferToArray(converted, 1024);
                } else {
                    // The conversion clears the blocks it reads, so it needs a mutable buffer and
                    // cannot take the const delivery itself.
                    AVAudioPCMBuffer copy = delivered;
                    samples = AudioProcessor::convertBufferToArray(copy, 1024);
                }
                // Done after conversion so the length is kept: suppressed buffers still add
                // samples, energy entries and callback calls.
                if (live->isInputSuppressed.load()) std::fill(samples.begin(), samples.end(), 0.0f);
                live->processBuffer(std::move(samples));
            } catch (const std::exception& error) {
                // The capture thread is an edge: drop the buffer, keep capturing.
                Logging::error(std::string("Failed to resample buffer: ") + error.what());
            }
        });
        newEngine->start();
        return newEngine;
    }

    // Stops the engine outside the lock, so that a tap waiting for `mutex` can finish.
    void stopRecording() {
        std::unique_ptr<AudioCaptureEngine> stopped;
        {
            std::scoped_lock lock(engineMutex);
            // Moving the engine out leaves null behind, so a repeated or concurrent stop finds
            // nothing to do.
            stopped = std::move(engine);
        }
        if (stopped) stopped->stop();
    }

    void setCallback(AudioBufferCallback handler) {
        std::scoped_lock lock(mutex);
        callback = std::move(handler);
    }
};

AudioProcessor::AudioProcessor(std::shared_ptr<AudioCaptureBackend> backend)
    : live_(std::make_shared<Live>()) {
    live_->backend = std::move(backend);
}

AudioProcessor::~AudioProcessor() {
    live_->stopRecording();
}

std::vector<float> AudioProcessor::audioSamples() const {
    std::scoped_lock lock(live_->mutex);
    return live_->audioSamples;
}

void AudioProcessor::purgeAudioSamples(int64_t keepingLast) {
    std::scoped_lock lock(live_->mutex);
    auto& samples = live_->audioSamples;
    const int64_t keep = std::max<int64_t>(keepingLast, 0);
    // Drops from the front: keeping 2 of 5 samples erases the first 3. A count at or above the
    // size changes nothing.
    if (keep < std::ssize(samples)) samples.erase(samples.begin(), samples.end() - keep);
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::scoped_lock lock(live_->mutex);
    std::vector<float> values;
    values.reserve(live_->audioEnergy.size());
    for (const auto& entry : live_->audioEnergy) values.push_back(entry.rel);
    return values;
}

std::vector<AudioEnergyEntry> AudioProcessor::audioEnergy() const {
    std::scoped_lock lock(live_->mutex);
    return live_->audioEnergy;
}

int64_t AudioProcessor::relativeEnergyWindow() const {
    std::scoped_lock lock(live_->mutex);
    return live_->relativeEnergyWindow;
}

void AudioProcessor::setRelativeEnergyWindow(int64_t window) {
    std::scoped_lock lock(live_->mutex);
    live_->relativeEnergyWindow = window;
}

void AudioProcessor::setInputSuppressed(bool suppressed) {
    live_->isInputSuppressed.store(suppressed);
}
bool AudioProcessor::isInputSuppressed() const {
    return live_->isInputSuppressed.load();
}

bool AudioProcessor::hasAudioEngine() const {
    std::scoped_lock lock(live_->engineMutex);
    return live_->engine != nullptr;
}

void AudioProcessor::startRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) {
    {
        // Cleared before the new engine starts, so its first buffers are not wiped. If the start
        // then fails, the earlier samples are already gone.
        std::scoped_lock lock(live_->mutex);
        live_->audioSamples.clear();
        live_->audioEnergy.clear();
    }
    auto engine = live_->setupEngine(live_, inputDeviceID);
    std::unique_ptr<AudioCaptureEngine> replaced;
    {
        std::scoped_lock lock(live_->engineMutex);
        replaced = std::exchange(live_->engine, std::move(engine));
        live_->lastInputDevice = inputDeviceID;
    }
    if (replaced) replaced->stop();
    live_->setCallback(std::move(callback));
}

AudioSampleStreamPair AudioProcessor::startStreamingRecordingLive(std::optional<uint32_t> inputDeviceID) {
    auto stream = std::make_shared<AudioSampleStream>();
    std::weak_ptr<Live> weakLive = live_;
    stream->setOnTermination([weakLive] {
        if (const auto live = weakLive.lock()) {
            // The callback goes first, so buffers arriving while the engine stops are no longer
            // forwarded to the ended stream.
            live->setCallback(nullptr);
            live->stopRecording();
        }
    });
    // The stream's handler refers weakly to the state and the state's callback refers weakly to
    // the stream, so neither keeps the other alive.
    std::weak_ptr<AudioSampleStream> weakStream = stream;
    try {
        startRecordingLive(inputDeviceID, [weakStream](const std::vector<float>& samples) {
            if (const auto continuation = weakStream.lock()) (void)continuation->yield(samples);
        });
    } catch (...) {
        stream->finish(std::current_exception());
    }
    return {.stream = stream, .continuation = stream};
}

void AudioProcessor::pauseRecording() {
    std::scoped_lock lock(live_->engineMutex);
    if (live_->engine) live_->engine->pause();
}

void AudioProcessor::stopRecording() {
    live_->stopRecording();
}

void AudioProcessor::resumeRecordingLive(std::optional<uint32_t> inputDeviceID,
                                         AudioBufferCallback callback) {
    std::unique_ptr<AudioCaptureEngine> replaced;
    {
        std::scoped_lock lock(live_->engineMutex);
        if (inputDeviceID == live_->lastInputDevice) {
            // Restarts a paused engine with its tap and callback intact. After a stop there is no
            // engine, and naming the same device starts nothing.
            if (live_->engine) live_->engine->start();
        } else {
            // If setup throws, the exchange has not happened: the old engine and the remembered
            // device both stay.
            replaced = std::exchange(live_->engine, live_->setupEngine(live_, inputDeviceID));
            live_->lastInputDevice = inputDeviceID;
        }
    }
    if (replaced) replaced->stop();
    if (callback) live_->setCallback(std::move(callback));
}

AudioProcessorOutputType AudioProcessor::padOrTrim(std::span<const float> array, int64_t startAt,
                                                   int64_t toLength) {
    auto window = padOrTrimAudio(array, startAt, toLength);
    // A rejected window becomes an empty result instead of an exception.
    if (!window) return {};
    return std::move(*window);
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
    try {
        // Being static, this asks a fresh default backend, not one passed to a processor's
        // constructor.
        return makeDefaultAudioCaptureBackend()->audioDevices();
    } catch (const std::exception& error) {
        Logging::error(std::string("Error: Unable to get the number of audio devices. ") + error.what());
        return {};
    }
}

} // namespace velonskrit
