#include "app/session/LiveAudioCaptureManager.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/SampleConversion.hpp"
#include "app/session/AudioCaptureLog.hpp"
#include "app/session/AudioStreamOutput.hpp"
#include "app/session/CaptureError.hpp"
#include "platform/audio/AudioCaptureError.hpp"
#include "platform/system/ExceptionText.hpp"
#include "platform/system/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

namespace sorabeni {

namespace {

using platform::system::swiftDescription;

constexpr int64_t kLoggedMicrophoneBuffers = 5;

std::string_view caseName(AudioSource source) {
    return source == AudioSource::system ? "system" : "mic";
}

// Cuts every full chunk from the front of `buffer`, keeping the overlap.
void cutChunks(std::vector<float>& buffer, AudioSource source,
               std::vector<std::pair<AudioSource, std::vector<float>>>& chunks) {
    int64_t start = 0;
    while (std::ssize(buffer) - start >= LiveAudioCaptureManager::kChunkSamples) {
        chunks.emplace_back(
            source, std::vector<float>(buffer.begin() + start,
                                       buffer.begin() + start + LiveAudioCaptureManager::kChunkSamples));
        start += LiveAudioCaptureManager::kChunkAdvanceSamples;
    }
    buffer.erase(buffer.begin(), buffer.begin() + start);
}

// A device or driver that hands out a NaN or an infinity would make the whole chunk around it
// read as silence to the recogniser (its level is not a number) and carry into the recording and
// the diarizer's state; such a sample is taken as silence.
bool isFinite(float sample) {
    return std::isfinite(sample);
}

bool isNoInputSource(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const platform::audio::AudioCaptureError& failure) {
        return failure.kind() == platform::audio::AudioCaptureError::Kind::noInputSource;
    } catch (...) {
    }
    return false;
}

std::vector<float> withNonFiniteAsSilence(const std::vector<float>& samples) {
    std::vector<float> cleaned(samples);
    std::replace_if(
        cleaned.begin(), cleaned.end(), [](float sample) { return !isFinite(sample); }, 0.0f);
    return cleaned;
}

} // namespace

LiveAudioCaptureManager::LiveAudioCaptureManager(std::unique_ptr<AudioCaptureBackend> backend)
    : backend_(std::move(backend)) {}

LiveAudioCaptureManager::~LiveAudioCaptureManager() {
    std::scoped_lock control(controlMutex_);
    if (const std::exception_ptr failure = tearDown()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            // Nobody is left to receive it.
            logError("AudioCapture", "capture failed while stopping", error);
        }
    }
}

bool LiveAudioCaptureManager::micEnabled() const {
    std::scoped_lock lock(mutex_);
    return micEnabled_;
}

void LiveAudioCaptureManager::setMicEnabled(bool enabled) {
    std::scoped_lock lock(mutex_);
    micEnabled_ = enabled;
}

std::string LiveAudioCaptureManager::selectedMicDeviceUID() const {
    std::scoped_lock lock(mutex_);
    return selectedMicDeviceUID_;
}

void LiveAudioCaptureManager::setSelectedMicDeviceUID(std::string uid) {
    std::scoped_lock lock(mutex_);
    selectedMicDeviceUID_ = std::move(uid);
}

void LiveAudioCaptureManager::start(ChunkHandler chunkHandler, RawHandler rawHandler, EndHandler endHandler) {
    std::scoped_lock control(controlMutex_);
    // An earlier capture must not go on feeding the buffers of this one.
    (void)tearDown();

    bool withMicrophone = false;
    std::string uid;
    auto handlers = std::make_shared<Handlers>();
    handlers->chunk = std::move(chunkHandler);
    handlers->raw = std::move(rawHandler);
    handlers->end = std::move(endHandler);
    // Holds this start's handlers: a stream of an earlier start never reports into this one.
    const auto ended = [handlers = std::shared_ptr<const Handlers>(handlers)](std::exception_ptr error) {
        streamEnded(*handlers, std::move(error));
    };
    {
        std::scoped_lock lock(mutex_);
        handlers_ = handlers;
        // Blocks that reached a buffer after the last cut must not leak into this session.
        systemBuffer_.clear();
        micBuffer_.clear();
        withMicrophone = micEnabled_;
        uid = selectedMicDeviceUID_;
    }

    try {
        // Screen-capture access needs no grant on this platform.
        streamOutput_ =
            std::make_unique<AudioStreamOutput>([this](std::vector<float> samples, double sampleRate) {
                processSamples(samples, AudioSource::system, sampleRate);
            });
        AudioStreamOutput* output = streamOutput_.get();
        try {
            systemStream_ = backend_->startSystemAudio(
                {.sampleRate = 48'000, .channelCount = 1},
                [output](const platform::audio::SampleBuffer& buffer) {
                    output->didOutputSampleBuffer(buffer);
                },
                ended);
        } catch (const platform::audio::AudioCaptureError& error) {
            if (error.kind() == platform::audio::AudioCaptureError::Kind::noMonitorSource) {
                throw CaptureError::noDisplay();
            }
            throw;
        }
        logAudioCapture("[AudioCapture] システム音声キャプチャ開始");

        if (withMicrophone) startMicrophone(uid, ended);
    } catch (...) {
        // The caller treats capture as failed: nothing it started may keep delivering.
        (void)tearDown();
        throw;
    }
}

void LiveAudioCaptureManager::startMicrophone(const std::string& uid, const CaptureEndHandler& ended) {
    // Microphone access needs no grant on this platform.
    logAudioCapture("[AudioCapture] マイク権限: 許可済み");
    if (!uid.empty()) {
        backend_->setSystemDefaultInputDevice(uid);
        logAudioCapture("[AudioCapture] マイクデバイス設定: " + uid);
    }

    auto engine = backend_->makeMicrophoneEngine();
    const platform::audio::AudioFormat format = engine->inputFormat();
    logAudioCapture("[AudioCapture] マイクフォーマット: rate=" + swiftDescription(format.sampleRate) +
                    " ch=" + std::to_string(format.channelsPerFrame));
    if (!(format.sampleRate > 0)) {
        logAudioCapture("[AudioCapture] マイクが利用できません (sampleRate=0)");
        return;
    }

    const double sampleRate = format.sampleRate;
    engine->start(
        kMicrophoneBufferFrames,
        [this, counter = int64_t{0}, sampleRate](const platform::audio::PcmBuffer& buffer) mutable {
            handleMicrophoneBuffer(buffer, counter, sampleRate);
        },
        [ended](std::exception_ptr error) {
            // An input that went away with none left to follow ends the microphone alone: the
            // session goes on with system audio, as one does that starts without an input.
            if (isNoInputSource(error)) {
                logAudioCapture("[AudioCapture] キャプチャが途切れました: " +
                                platform::system::exceptionText(error));
                return;
            }
            ended(std::move(error));
        });
    microphone_ = std::move(engine);
    logAudioCapture("[AudioCapture] マイクキャプチャ開始");
}

void LiveAudioCaptureManager::streamEnded(const Handlers& handlers, std::exception_ptr error) {
    logAudioCapture("[AudioCapture] キャプチャが途切れました: " + platform::system::exceptionText(error));
    if (handlers.end && !handlers.endReported.exchange(true)) handlers.end(std::move(error));
}

void LiveAudioCaptureManager::handleMicrophoneBuffer(const platform::audio::PcmBuffer& buffer,
                                                     int64_t& counter, double sampleRate) {
    if (buffer.frameLength <= 0 || buffer.samples.empty()) return;
    const auto channels = static_cast<int64_t>(buffer.format.channelsPerFrame);
    const int64_t stride = std::max<int64_t>(channels, 1);
    const int64_t frames = std::min(buffer.frameLength, std::ssize(buffer.samples) / stride);
    const std::span<const float> interleaved(buffer.samples.data(), static_cast<size_t>(frames * stride));
    std::vector<float> mono = channels <= 1 ? std::vector<float>(interleaved.begin(), interleaved.end())
                                            : downmixInterleavedToMono(interleaved, channels);

    ++counter;
    if (counter <= kLoggedMicrophoneBuffers) {
        logAudioCaptureDebug("[AudioCapture] マイクデータ受信 #" + std::to_string(counter) +
                             ": samples=" + std::to_string(mono.size()) + " ch=" + std::to_string(channels) +
                             " rate=" + swiftDescription(sampleRate) +
                             " rms=" + swiftDescription(rootMeanSquare(mono)));
    }
    processSamples(mono, AudioSource::mic, sampleRate);
}

void LiveAudioCaptureManager::processSamples(const std::vector<float>& samples, AudioSource source,
                                             double sampleRate) {
    // Before resampling, which would spread a bad sample into its neighbours.
    std::vector<float> resampled =
        std::all_of(samples.begin(), samples.end(), isFinite)
            ? resampleLinear(samples, sampleRate, kTargetSampleRate)
            : resampleLinear(withNonFiniteAsSilence(samples), sampleRate, kTargetSampleRate);
    std::shared_ptr<const Handlers> handlers;
    {
        std::scoped_lock lock(mutex_);
        handlers = handlers_;
    }
    // A stopped capture has no handlers: its last blocks are not buffered.
    if (!handlers) return;
    if (handlers->raw) handlers->raw(resampled, source);
    {
        std::scoped_lock lock(mutex_);
        auto& buffer = source == AudioSource::system ? systemBuffer_ : micBuffer_;
        buffer.insert(buffer.end(), resampled.begin(), resampled.end());
    }
    flushChunks(*handlers);
}

void LiveAudioCaptureManager::flushChunks(const Handlers& handlers) {
    std::vector<std::pair<AudioSource, std::vector<float>>> chunks;
    int64_t systemRemaining = 0;
    int64_t micRemaining = 0;
    {
        std::scoped_lock lock(mutex_);
        cutChunks(systemBuffer_, AudioSource::system, chunks);
        if (micEnabled_) cutChunks(micBuffer_, AudioSource::mic, chunks);
        systemRemaining = std::ssize(systemBuffer_);
        micRemaining = std::ssize(micBuffer_);
    }
    if (chunks.empty()) return;

    const auto timestamp = std::chrono::system_clock::now();
    for (auto& [source, chunk] : chunks) {
        logAudioCaptureDebug(
            "[AudioCapture] flush: source=" + std::string(caseName(source)) +
            " samples=" + std::to_string(chunk.size()) + " rms=" + swiftDescription(rootMeanSquare(chunk)) +
            " sysRemain=" + std::to_string(systemRemaining) + " micRemain=" + std::to_string(micRemaining));
        if (handlers.chunk) handlers.chunk(std::move(chunk), source, timestamp);
    }
}

std::exception_ptr LiveAudioCaptureManager::tearDown() {
    {
        std::scoped_lock lock(mutex_);
        handlers_.reset();
    }
    std::exception_ptr failure;
    // Each stop waits for a delivery in progress, so once both return nothing touches the
    // buffers or the output any more.
    if (microphone_) {
        try {
            microphone_->stop();
        } catch (...) {
            failure = std::current_exception();
        }
        microphone_.reset();
    }
    if (systemStream_) {
        try {
            systemStream_->stop();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        systemStream_.reset();
    }
    streamOutput_.reset();
    std::scoped_lock lock(mutex_);
    systemBuffer_.clear();
    micBuffer_.clear();
    return failure;
}

void LiveAudioCaptureManager::stop() {
    std::scoped_lock control(controlMutex_);
    if (const std::exception_ptr failure = tearDown()) std::rethrow_exception(failure);
}

} // namespace sorabeni
