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
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace sorabeni {

namespace {

using platform::system::swiftDescription;

constexpr int64_t kLoggedMicrophoneBuffers = 5;
// What a cut leaves in a buffer: the start of the next chunk, already heard in the last one.
constexpr int64_t kOverlapSamples =
    LiveAudioCaptureManager::kChunkSamples - LiveAudioCaptureManager::kChunkAdvanceSamples;

std::string_view caseName(AudioSource source) {
    return source == AudioSource::system ? "system" : "mic";
}

// The source as the log names it.
std::string_view logName(AudioSource source) {
    return source == AudioSource::system ? "システム音声" : "マイク";
}

// Cuts every full chunk from the front of `buffer`, keeping the overlap; returns whether it cut.
bool cutChunks(std::vector<float>& buffer, AudioSource source,
               std::vector<std::pair<AudioSource, std::vector<float>>>& chunks) {
    int64_t start = 0;
    while (std::ssize(buffer) - start >= LiveAudioCaptureManager::kChunkSamples) {
        chunks.emplace_back(
            source, std::vector<float>(buffer.begin() + start,
                                       buffer.begin() + start + LiveAudioCaptureManager::kChunkSamples));
        start += LiveAudioCaptureManager::kChunkAdvanceSamples;
    }
    buffer.erase(buffer.begin(), buffer.begin() + start);
    return start > 0;
}

// A device or driver that hands out a NaN or an infinity would make the whole chunk around it
// read as silence to the recogniser (its level is not a number) and carry into the recording and
// the diarizer's state; such a sample is taken as silence.
bool isFinite(float sample) {
    return std::isfinite(sample);
}

std::vector<float> withNonFiniteAsSilence(const std::vector<float>& samples) {
    std::vector<float> cleaned(samples);
    std::replace_if(
        cleaned.begin(), cleaned.end(), [](float sample) { return !isFinite(sample); }, 0.0f);
    return cleaned;
}

double secondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

LiveAudioCaptureManager::LiveAudioCaptureManager(std::unique_ptr<AudioCaptureBackend> backend)
    : backend_(std::move(backend)), worker_([this](const std::stop_token& stop) { work(stop); }) {}

LiveAudioCaptureManager::~LiveAudioCaptureManager() {
    std::scoped_lock control(controlMutex_);
    {
        // Nobody stopped the capture: what its converters held back goes nowhere, as the objects
        // its handlers reach may be going too.
        std::scoped_lock lock(mutex_);
        handlers_.reset();
    }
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

void LiveAudioCaptureManager::setSourceHandler(SourceHandler handler) {
    std::scoped_lock lock(mutex_);
    sourceHandler_ = std::move(handler);
}

void LiveAudioCaptureManager::start(ChunkHandler chunkHandler, RawHandler rawHandler, EndHandler endHandler) {
    std::scoped_lock control(controlMutex_);
    // The streams of a pause are taken on; any other capture must not go on feeding the buffers
    // of this one.
    const bool resuming = std::exchange(paused_, false);
    if (!resuming) (void)tearDown();

    bool withMicrophone = false;
    std::string uid;
    auto made = std::make_shared<Handlers>();
    made->chunk = std::move(chunkHandler);
    made->raw = std::move(rawHandler);
    made->end = std::move(endHandler);
    {
        std::scoped_lock lock(mutex_);
        made->source = sourceHandler_;
        // Kept streams deliver into nothing until their streams are settled, so that both sources
        // begin at one moment.
        if (!resuming) handlers_ = made;
        sources_ = {};
        // Blocks that reached a buffer after the last cut must not leak into this session.
        systemBuffer_.clear();
        micBuffer_.clear();
        withMicrophone = micEnabled_;
        uid = selectedMicDeviceUID_;
    }
    const HandlersPointer handlers = made;

    try {
        if (resuming) {
            resumeStreams(withMicrophone, uid, handlers);
        } else {
            // Screen-capture access needs no grant on this platform.
            startSystemAudio();
            if (withMicrophone) startMicrophone(uid, handlers);
        }
    } catch (...) {
        // The caller treats capture as failed: nothing it started may keep delivering.
        (void)tearDown();
        throw;
    }
    if (!resuming) return;
    {
        std::scoped_lock lock(mutex_);
        handlers_ = made;
        // A stream that ended while nothing took its end.
        const bool running[] = {systemStream_ != nullptr, microphone_ != nullptr};
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            SourceState& state = sources_[i];
            if (!running[i] || !streams_[i].ended || state.ended || state.waiting) continue;
            state.ended = streams_[i].ended;
            state.lostAt = std::chrono::steady_clock::now();
            recheck_ = true;
        }
    }
    recheckQueued_.notify_one();
    logAudioCapture("[AudioCapture] キャプチャ再開");
}

void LiveAudioCaptureManager::resumeStreams(bool withMicrophone, const std::string& uid,
                                            const HandlersPointer& handlers) {
    std::array<bool, 2> ended{};
    {
        std::scoped_lock lock(mutex_);
        for (std::size_t i = 0; i < streams_.size(); ++i) ended[i] = streams_[i].ended != nullptr;
    }
    // A failure the stream met in its handler is kept for stop().
    const auto letGo = [this](auto& stream) {
        try {
            stream->stop();
        } catch (...) {
            if (!deliveryFailure_) deliveryFailure_ = std::current_exception();
        }
        stream.reset();
    };
    if (systemStream_ && ended[index(AudioSource::system)]) letGo(systemStream_);
    if (!systemStream_) startSystemAudio();
    const bool keepMicrophone =
        microphone_ && withMicrophone && !ended[index(AudioSource::mic)] && uid == microphoneUID_;
    if (microphone_ && !keepMicrophone) letGo(microphone_);
    if (withMicrophone && !microphone_) startMicrophone(uid, handlers);
}

void LiveAudioCaptureManager::pause() {
    std::scoped_lock control(controlMutex_);
    HandlersPointer paused;
    {
        std::scoped_lock lock(mutex_);
        paused = std::exchange(handlers_, nullptr);
        sources_ = {};
        recheck_ = false;
    }
    // No watch call runs once it is gone; the next start looks for the device itself.
    deviceWatch_.reset();
    // A delivery under way may still hold the handlers: once it is over, none does. What the
    // converters held back was played before the pause, so it ends this run of the tracks: the
    // run after the resume starts where the resume does, as the recording places it.
    for (const AudioSource source : {AudioSource::system, AudioSource::mic}) flushConverter(source, paused);
    {
        std::scoped_lock lock(mutex_);
        // As at a stop, what was not cut yet is not heard.
        systemBuffer_.clear();
        micBuffer_.clear();
    }
    paused_ = systemStream_ != nullptr || microphone_ != nullptr;
    logAudioCapture("[AudioCapture] キャプチャ一時停止 (ストリームは開いたまま)");
    if (const std::exception_ptr failure = std::exchange(deliveryFailure_, nullptr))
        std::rethrow_exception(failure);
}

void LiveAudioCaptureManager::startSystemAudio() {
    if (!streamOutput_) {
        streamOutput_ =
            std::make_unique<AudioStreamOutput>([this](std::vector<float> samples, double sampleRate) {
                processSamples(samples, AudioSource::system, sampleRate);
            });
    }
    AudioStreamOutput* output = streamOutput_.get();
    try {
        systemStream_ = backend_->startSystemAudio(
            {.sampleRate = 48'000, .channelCount = 1},
            [output](const platform::audio::SampleBuffer& buffer) { output->didOutputSampleBuffer(buffer); },
            endedHandler(AudioSource::system));
    } catch (const platform::audio::AudioCaptureError& error) {
        if (error.kind() == platform::audio::AudioCaptureError::Kind::noMonitorSource) {
            throw CaptureError::noDisplay();
        }
        throw;
    }
    logAudioCapture("[AudioCapture] システム音声キャプチャ開始");
}

CaptureEndHandler LiveAudioCaptureManager::endedHandler(AudioSource source) {
    {
        // Its samples do not continue those of the last stream, whose converter was flushed when
        // it was let go of.
        std::scoped_lock delivery(delivering_[index(source)]);
        converters_[index(source)] = {};
    }
    uint64_t stream = 0;
    {
        std::scoped_lock lock(mutex_);
        StreamState& state = streams_[index(source)];
        stream = ++state.number;
        state.ended = nullptr;
    }
    // Holds the stream's number: a stream let go of never reports into the one after it.
    return
        [this, source, stream](std::exception_ptr error) { sourceEnded(source, stream, std::move(error)); };
}

void LiveAudioCaptureManager::startMicrophone(const std::string& uid, const HandlersPointer& handlers) {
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
        // As one unplugged mid-meeting: taken as soon as one is there.
        noteLost(AudioSource::mic, handlers, nullptr);
        {
            std::scoped_lock lock(mutex_);
            recheck_ = true; // the manager's thread watches the devices
        }
        recheckQueued_.notify_one();
        return;
    }
    startMicrophoneEngine(*engine, format.sampleRate);
    microphone_ = std::move(engine);
    microphoneUID_ = uid;
    logAudioCapture("[AudioCapture] マイクキャプチャ開始");
}

void LiveAudioCaptureManager::startMicrophoneEngine(MicrophoneEngine& engine, double sampleRate) {
    engine.start(
        kMicrophoneBufferFrames,
        [this, counter = int64_t{0}, sampleRate](const platform::audio::PcmBuffer& buffer) mutable {
            handleMicrophoneBuffer(buffer, counter, sampleRate);
        },
        endedHandler(AudioSource::mic));
}

void LiveAudioCaptureManager::sourceEnded(AudioSource source, uint64_t stream, std::exception_ptr error) {
    {
        std::scoped_lock lock(mutex_);
        StreamState& current = streams_[index(source)];
        // A stream let go of since.
        if (current.number != stream) return;
        if (!error)
            error = std::make_exception_ptr(platform::audio::AudioCaptureError(
                platform::audio::AudioCaptureError::Kind::streamFailed, {}));
        if (!current.ended) current.ended = error;
        // Paused or stopped: the next start replaces it.
        if (!handlers_) return;
        SourceState& state = sources_[index(source)];
        if (state.ended || state.waiting) return;
        state.ended = std::move(error);
        state.lostAt = std::chrono::steady_clock::now();
        recheck_ = true;
    }
    // The stream cannot be stopped from its own thread: the manager's thread takes over.
    recheckQueued_.notify_one();
}

void LiveAudioCaptureManager::devicesChanged(const Handlers* handlers) {
    {
        std::scoped_lock lock(mutex_);
        if (handlers_.get() != handlers) return;
        recheck_ = true;
    }
    recheckQueued_.notify_one();
}

void LiveAudioCaptureManager::work(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (recheckQueued_.wait(lock, stop, [&] { return recheck_; })) {
        recheck_ = false;
        lock.unlock();
        recover();
        lock.lock();
    }
}

void LiveAudioCaptureManager::recover() {
    std::scoped_lock control(controlMutex_);
    HandlersPointer handlers;
    std::array<std::exception_ptr, 2> ended;
    std::array<bool, 2> waiting{};
    std::string uid;
    {
        std::scoped_lock lock(mutex_);
        handlers = handlers_;
        // Stopped, or the capture has ended: nothing to attach.
        if (!handlers || handlers->endReported) return;
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            ended[i] = std::exchange(sources_[i].ended, nullptr);
            waiting[i] = sources_[i].waiting;
            if (!ended[i] && !waiting[i]) continue;
            // Its first block after a new start tells that it is back; and a new stream that ends
            // at once must be seen to end.
            sources_[i].returning = true;
            sources_[i].waiting = false;
        }
        uid = selectedMicDeviceUID_;
    }

    for (const AudioSource source : {AudioSource::system, AudioSource::mic}) {
        const std::size_t i = index(source);
        if (!ended[i] && !waiting[i]) continue;
        if (ended[i]) {
            logAudioCapture("[AudioCapture] " + std::string(logName(source)) +
                            "のキャプチャが途切れました: " + platform::system::exceptionText(ended[i]));
            // The ended stream's last milliseconds go before the gap: into the track ahead of the
            // missing time, and into the last chunk should no device be there.
            flushConverter(source, handlers);
        }
        const Attach outcome = attach(source, uid);
        if (outcome == Attach::serverGone) {
            std::exception_ptr error = ended[i] ? ended[i] : ended[1 - i];
            if (!error)
                error = std::make_exception_ptr(platform::audio::AudioCaptureError(
                    platform::audio::AudioCaptureError::Kind::serverUnavailable, {}));
            reportEnd(*handlers, error);
            return;
        }
        if (outcome == Attach::attached) {
            logAudioCapture("[AudioCapture] " + std::string(logName(source)) + "を再接続しました");
            continue;
        }
        if (ended[i]) {
            noteLost(source, handlers, ended[i]);
            continue;
        }
        std::scoped_lock lock(mutex_);
        sources_[i].returning = false;
        sources_[i].waiting = true;
    }

    bool anyWaiting = false;
    {
        std::scoped_lock lock(mutex_);
        anyWaiting = sources_[0].waiting || sources_[1].waiting;
    }
    if (!anyWaiting) {
        deviceWatch_.reset();
        return;
    }
    if (deviceWatch_) return;
    try {
        deviceWatch_ = backend_->watchDevices([this, run = handlers.get()] { devicesChanged(run); });
    } catch (const platform::audio::AudioCaptureError& error) {
        if (error.kind() == platform::audio::AudioCaptureError::Kind::serverUnavailable) {
            reportEnd(*handlers, std::current_exception());
            return;
        }
        // The source waits for the next end or start; looking again now would only fail again.
        logError("AudioCapture", "device watch failed", error);
        return;
    } catch (const std::exception& error) {
        logError("AudioCapture", "device watch failed", error);
        return;
    }
    // A device that came between the last look and the start of the watch.
    {
        std::scoped_lock lock(mutex_);
        recheck_ = true;
    }
    recheckQueued_.notify_one();
}

LiveAudioCaptureManager::Attach LiveAudioCaptureManager::attach(AudioSource source, const std::string& uid) {
    // The stream that ended goes first: it delivers nothing more, and a failure it met in its
    // handler is kept for stop().
    const auto keepFailure = [this] {
        if (!deliveryFailure_) deliveryFailure_ = std::current_exception();
    };
    try {
        if (source == AudioSource::system) {
            if (systemStream_) {
                try {
                    systemStream_->stop();
                } catch (...) {
                    keepFailure();
                }
                systemStream_.reset();
            }
            AudioStreamOutput* output = streamOutput_.get();
            systemStream_ = backend_->startSystemAudio(
                {.sampleRate = 48'000, .channelCount = 1},
                [output](const platform::audio::SampleBuffer& buffer) {
                    output->didOutputSampleBuffer(buffer);
                },
                endedHandler(AudioSource::system));
            return Attach::attached;
        }
        if (microphone_) {
            try {
                microphone_->stop();
            } catch (...) {
                keepFailure();
            }
            microphone_.reset();
        }
        if (!uid.empty()) backend_->setSystemDefaultInputDevice(uid);
        auto engine = backend_->makeMicrophoneEngine();
        const platform::audio::AudioFormat format = engine->inputFormat();
        if (!(format.sampleRate > 0)) return Attach::unavailable;
        startMicrophoneEngine(*engine, format.sampleRate);
        microphone_ = std::move(engine);
        microphoneUID_ = uid;
        return Attach::attached;
    } catch (const platform::audio::AudioCaptureError& error) {
        if (error.kind() == platform::audio::AudioCaptureError::Kind::serverUnavailable)
            return Attach::serverGone;
    } catch (...) {
        // No usable device yet: the next change of devices tries again.
    }
    return Attach::unavailable;
}

void LiveAudioCaptureManager::noteLost(AudioSource source, const HandlersPointer& handlers,
                                       std::exception_ptr error) {
    std::vector<float> lastChunk;
    {
        std::scoped_lock lock(mutex_);
        SourceState& state = sources_[index(source)];
        state.waiting = true;
        state.returning = false;
        if (!error) state.lostAt = std::chrono::steady_clock::now();
        // What the source said since its last chunk would otherwise wait for its return, and be
        // heard with a later time, or never.
        auto& buffer = source == AudioSource::system ? systemBuffer_ : micBuffer_;
        const int64_t heard = state.cut ? kOverlapSamples : 0;
        const bool cuts = source == AudioSource::system || micEnabled_;
        if (cuts && std::ssize(buffer) > heard) {
            lastChunk = std::move(buffer);
            lastChunk.resize(static_cast<std::size_t>(kChunkSamples), 0.0f);
        }
        buffer.clear();
        state.cut = false;
    }
    logAudioCapture("[AudioCapture] " + std::string(logName(source)) +
                    (source == AudioSource::system ? "の出力を待っています" : "の入力を待っています"));
    if (!lastChunk.empty() && handlers->chunk)
        handlers->chunk(std::move(lastChunk), source, std::chrono::system_clock::now());
    if (handlers->source) handlers->source({.source = source, .lost = true, .missingSeconds = 0});
}

void LiveAudioCaptureManager::reportEnd(const Handlers& handlers, std::exception_ptr error) {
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
    std::scoped_lock delivery(delivering_[index(source)]);
    try {
        deliverSamples(samples, source, sampleRate);
    } catch (...) {
        // The stream hands out nothing more (its owner keeps the failure for its stop): a start
        // after a pause must not take it on.
        std::scoped_lock lock(mutex_);
        StreamState& stream = streams_[index(source)];
        if (!stream.ended) stream.ended = std::current_exception();
        throw;
    }
}

void LiveAudioCaptureManager::deliverSamples(const std::vector<float>& samples, AudioSource source,
                                             double sampleRate) {
    HandlersPointer handlers;
    std::optional<SourceChange> back;
    {
        std::scoped_lock lock(mutex_);
        handlers = handlers_;
        SourceState& state = sources_[index(source)];
        if (handlers && state.returning) {
            state.returning = false;
            back =
                SourceChange{.source = source, .lost = false, .missingSeconds = secondsSince(state.lostAt)};
        }
    }
    // A paused or stopped capture has no handlers: its blocks go nowhere, not even into the
    // converter, which the pause or stop flushed and the next run starts afresh.
    if (!handlers) return;
    // Before resampling, which would spread a bad sample into its neighbours.
    std::vector<float> resampled;
    auto& converter = converters_[index(source)];
    if (std::all_of(samples.begin(), samples.end(), isFinite)) {
        converter.process(samples, sampleRate, resampled);
    } else {
        converter.process(withNonFiniteAsSilence(samples), sampleRate, resampled);
    }
    // Before the block: the recording and the diarizer leave the missing time first.
    if (back && handlers->source) handlers->source(*back);
    handOn(*handlers, resampled, source);
}

void LiveAudioCaptureManager::handOn(const Handlers& handlers, const std::vector<float>& resampled,
                                     AudioSource source) {
    // The converter may hold back all of a short block.
    if (resampled.empty()) return;
    if (handlers.raw) handlers.raw(resampled, source);
    {
        std::scoped_lock lock(mutex_);
        auto& buffer = source == AudioSource::system ? systemBuffer_ : micBuffer_;
        buffer.insert(buffer.end(), resampled.begin(), resampled.end());
    }
    flushChunks(handlers);
}

void LiveAudioCaptureManager::flushConverter(AudioSource source, const HandlersPointer& handlers) {
    std::scoped_lock delivery(delivering_[index(source)]);
    try {
        std::vector<float> tail;
        converters_[index(source)].flush(tail);
        if (handlers) handOn(*handlers, tail, source);
    } catch (...) {
        // As a failure met while delivering: the stop or pause under way rethrows it.
        if (!deliveryFailure_) deliveryFailure_ = std::current_exception();
    }
}

void LiveAudioCaptureManager::flushChunks(const Handlers& handlers) {
    std::vector<std::pair<AudioSource, std::vector<float>>> chunks;
    int64_t systemRemaining = 0;
    int64_t micRemaining = 0;
    {
        std::scoped_lock lock(mutex_);
        if (cutChunks(systemBuffer_, AudioSource::system, chunks))
            sources_[index(AudioSource::system)].cut = true;
        if (micEnabled_ && cutChunks(micBuffer_, AudioSource::mic, chunks))
            sources_[index(AudioSource::mic)].cut = true;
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
    paused_ = false;
    HandlersPointer stopping;
    {
        std::scoped_lock lock(mutex_);
        stopping = std::exchange(handlers_, nullptr);
        sources_ = {};
        recheck_ = false;
    }
    // No watch call runs once it is gone; a late one finds no handlers.
    deviceWatch_.reset();
    // The last milliseconds of each source reach its track, and a last chunk where they fill one.
    for (const AudioSource source : {AudioSource::system, AudioSource::mic}) flushConverter(source, stopping);
    std::exception_ptr failure = std::exchange(deliveryFailure_, nullptr);
    // Each stop waits for a delivery in progress, so once both return nothing touches the
    // buffers or the output any more.
    if (microphone_) {
        try {
            microphone_->stop();
        } catch (...) {
            if (!failure) failure = std::current_exception();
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
