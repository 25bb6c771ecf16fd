#pragma once

// The session's audio capture: the desktop's audio output and the microphone, each converted to
// mono float, resampled to 16 kHz and buffered per source. Whenever a buffer holds five seconds
// (80,000 samples) a chunk is cut and handed to the chunk handler; only the first four seconds
// (64,000 samples) are then removed, so consecutive chunks of one source share one second. Every
// resampled block also goes, before buffering, to the raw handler. A sample that is not a finite
// number (NaN, an infinity) is taken as silence.
//
// Rates: the system stream asks the sound server for 48 kHz mono, the microphone for its input's
// own rate and channels; each source's blocks then go through a filtering converter of their own
// (platform::audio::SpeechResampler), so nothing above 8 kHz folds into what is recorded and
// recognised. The converter holds back its last few hundredths of a second: they are handed out
// at a pause, at a stop, and before a stream that replaces the source's last one, so each track
// gets every sample of its run, in its place.
//
//   LiveAudioCaptureManager capture(makeSoundServerCaptureBackend());
//   capture.setMicEnabled(true);
//   capture.start(onChunk, onRaw);   // off the main thread: it waits for the streams
//   ...
//   capture.pause();                 // the streams stay open, delivering into nothing
//   capture.start(onChunk, onRaw);   // takes them on: the audio from the resume's first moment
//   ...
//   capture.stop();
//
// A new record stream of the sound server may get its first audio only seconds after it opened,
// and what was played meanwhile is lost; so a pause keeps the streams, and the start after it
// hands out their audio from the moment it returns.
// A source whose device goes away (the microphone unplugged with no other input left, the output
// removed or another one made the default) does not end the capture: the other source goes on, and
// the lost one records again as soon as a device is there (the chosen input, else the default
// one; the default output's monitor), told to the source handler both ways. Samples it left
// uncut are handed out as a last chunk, filled up with silence. Only when the sound server itself
// is gone does the capture end.
//
// Threads: start(), pause() and stop() may be called from any thread, one at a time (a second
// caller waits). The handlers run on the capture thread that produced the data, on the manager's
// own thread that attaches lost sources again, or on the thread of a pause or a stop, which hands
// out what the converters held back; never under a lock, so handlers of the two sources may run
// at the same time. Each must return quickly, and none may call start(), pause() or stop().

#include "app/core/SessionTypes.hpp"
#include "app/session/AudioCaptureBackend.hpp"
#include "app/session/SessionServices.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/audio/StreamResampler.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace sorabeni {

class AudioStreamOutput;

class LiveAudioCaptureManager : public AudioCaptureManager {
public:
    static constexpr double kBufferDuration = 5.0; // seconds per chunk
    static constexpr double kTargetSampleRate =
        platform::audio::kSpeechSampleRate;                 // Hz of everything buffered and delivered
    static constexpr int64_t kChunkSamples = 80'000;        // kBufferDuration × kTargetSampleRate
    static constexpr int64_t kChunkAdvanceSamples = 64'000; // removed per chunk: one second overlaps
    static constexpr int64_t kMicrophoneBufferFrames = 4'096;

    explicit LiveAudioCaptureManager(std::unique_ptr<AudioCaptureBackend> backend);
    ~LiveAudioCaptureManager() override; // stops; no handler runs
    LiveAudioCaptureManager(const LiveAudioCaptureManager&) = delete;
    LiveAudioCaptureManager& operator=(const LiveAudioCaptureManager&) = delete;

    // Whether start() also starts the microphone and whether microphone samples are cut.
    [[nodiscard]] bool micEnabled() const;
    void setMicEnabled(bool enabled) override;
    // The input device to make the default before the microphone starts; empty leaves the
    // default input as it is.
    [[nodiscard]] std::string selectedMicDeviceUID() const;
    void setSelectedMicDeviceUID(std::string uid) override;

    // Installs the handlers, empties both buffers, starts the system-audio stream and, when
    // micEnabled(), the microphone; returns once they run. A capture still running from an
    // earlier start is stopped first. After a pause() the streams it kept are taken on instead,
    // and the handlers get their audio from the moment this returns; only a stream that ended
    // meanwhile (or whose delivery failed) is replaced, the microphone's also when another input
    // is chosen, and it is started or let go when micEnabled() changed. Throws
    // CaptureError::noDisplay when the desktop's output has nothing to record, or the failure of
    // the sound server or the microphone; after a failure nothing that this call started (or
    // took on) keeps running and no handler is installed. Blocks: call it off the main thread.
    // An input that reports no sample rate counts as a lost microphone: capture goes on with
    // system audio and takes the microphone once one is there. When the sound server goes away,
    // `endHandler` gets the failure of the stream that ended first, once for the two sources.
    void start(ChunkHandler chunkHandler, RawHandler rawHandler = {}, EndHandler endHandler = {}) override;
    void setSourceHandler(SourceHandler handler) override;

    // Stops both sources, hands out what the converters held back (to the raw handler, and into a
    // last chunk where it fills one), removes the handlers and discards samples not yet cut. No
    // handler call runs after it returns. Rethrows a failure that a stream met while delivering,
    // once all is stopped. Safe to call when idle.
    void stop() override;
    // As stop(), but the streams stay open and what they record goes nowhere until the next
    // start(), which takes them on, its converters starting afresh. A source waiting for its
    // device waits no more; the next start looks for one. Rethrows a failure that a stream
    // replaced meanwhile had met while delivering.
    void pause() override;

private:
    // The handlers of one start; a device watch of an earlier start is told apart by them.
    struct Handlers {
        ChunkHandler chunk;
        RawHandler raw;
        EndHandler end;
        SourceHandler source;
        mutable std::atomic<bool> endReported{false}; // the two sources of a start end once
    };
    using HandlersPointer = std::shared_ptr<const Handlers>;

    // Where a source of the running start stands beside its stream.
    struct SourceState {
        std::exception_ptr ended; // its stream ended with this; not dealt with yet
        bool waiting = false;     // no device: looked for again at each device change
        bool returning = false;   // attached again: its first block tells the source handler
        std::chrono::steady_clock::time_point lostAt;
        bool cut = false; // a chunk was cut from its buffer since it began to fill
    };
    enum class Attach { attached, unavailable, serverGone };

    static constexpr std::size_t index(AudioSource source) { return source == AudioSource::system ? 0 : 1; }

    // The end handler of the next stream of `source`, which from now on is its stream; with
    // controlMutex_ held, once the last one is stopped.
    [[nodiscard]] CaptureEndHandler endedHandler(AudioSource source);
    // Starts the system-audio stream (and the output it feeds, when there is none); with
    // controlMutex_. Throws as start() does.
    void startSystemAudio();
    // Takes on the streams that a pause kept, replacing those start() says; with controlMutex_.
    void resumeStreams(bool withMicrophone, const std::string& uid, const HandlersPointer& handlers);
    void startMicrophone(const std::string& uid, const HandlersPointer& handlers);
    void startMicrophoneEngine(MicrophoneEngine& engine, double sampleRate);
    void handleMicrophoneBuffer(const platform::audio::PcmBuffer& buffer, int64_t& counter,
                                double sampleRate);
    // On a capture thread: stream number `stream` of `source` ended on its own.
    void sourceEnded(AudioSource source, uint64_t stream, std::exception_ptr error);
    // On a watch thread: a device came, went or changed.
    void devicesChanged(const Handlers* handlers);
    // The manager's own thread: deals with ended streams and lost sources whenever asked.
    void work(const std::stop_token& stop);
    // Lets go of ended streams, attaches lost sources again where a device is there, watches the
    // devices while one is missing, and ends the capture when the sound server is gone.
    void recover();
    // Starts a new stream of `source`; with controlMutex_ held.
    Attach attach(AudioSource source, const std::string& uid);
    // Marks `source` as waiting for a device and hands out its uncut samples; with controlMutex_.
    void noteLost(AudioSource source, const HandlersPointer& handlers, std::exception_ptr error);
    static void reportEnd(const Handlers& handlers, std::exception_ptr error);
    // On the capture thread of `source`: hands on a block of it.
    void processSamples(const std::vector<float>& samples, AudioSource source, double sampleRate);
    void deliverSamples(const std::vector<float>& samples, AudioSource source, double sampleRate);
    // Hands 16 kHz samples of `source` to the raw handler and its buffer, and cuts what is full.
    void handOn(const Handlers& handlers, const std::vector<float>& resampled, AudioSource source);
    // Hands out what the converter of `source` held back, once no block of it is under way; to
    // `handlers`, when there are any. Its next block starts afresh.
    void flushConverter(AudioSource source, const HandlersPointer& handlers);
    void flushChunks(const Handlers& handlers);
    // Stops what runs and empties the buffers; returns the first failure a stream reported.
    std::exception_ptr tearDown();

    std::unique_ptr<AudioCaptureBackend> backend_;

    // Serialises start(), pause(), stop() and the attaching of lost sources; guards systemStream_,
    // streamOutput_, microphone_, microphoneUID_, deviceWatch_, deliveryFailure_, paused_.
    std::mutex controlMutex_;
    std::unique_ptr<AudioStreamOutput> streamOutput_;
    std::unique_ptr<SystemAudioStream> systemStream_; // stopped before streamOutput_ goes
    std::unique_ptr<MicrophoneEngine> microphone_;
    std::string microphoneUID_;                // the chosen input when microphone_ started
    std::unique_ptr<DeviceWatch> deviceWatch_; // while a source waits for a device
    // What a stream that ended on its own had met while delivering; stop() rethrows it.
    std::exception_ptr deliveryFailure_;
    bool paused_ = false; // the streams run on for the next start

    // Guards handlers_, sources_, streams_, recheck_, systemBuffer_, micBuffer_, micEnabled_,
    // selectedMicDeviceUID_, sourceHandler_. Held only to read or swap the handlers, to read or
    // mark a source, to append, cut or empty a buffer, and for the settings.
    mutable std::mutex mutex_;
    HandlersPointer handlers_;
    std::array<SourceState, 2> sources_; // system, microphone
    // Each source's latest stream, whichever start it began in: its number, and why it records
    // nothing more (it ended, or its delivery failed), which a start after a pause replaces it for.
    struct StreamState {
        uint64_t number = 0;
        std::exception_ptr ended;
    };
    std::array<StreamState, 2> streams_;
    bool recheck_ = false; // the manager's thread has work
    std::vector<float> systemBuffer_;
    std::vector<float> micBuffer_;
    bool micEnabled_ = true;
    std::string selectedMicDeviceUID_;
    SourceHandler sourceHandler_;
    std::condition_variable_any recheckQueued_;
    // Held by each delivery of a source from before it reads the handlers until it is done with
    // them, so that pause() can wait for the one under way; guards converters_.
    std::array<std::mutex, 2> delivering_;
    // Each source's conversion to 16 kHz, carried from one block of its stream to the next. A
    // paused or stopped capture feeds it nothing; a pause, a stop and the end of a stream flush it,
    // and a new stream starts it afresh.
    std::array<platform::audio::SpeechResampler, 2> converters_;

    std::jthread worker_; // last: runs while every field above exists
};

} // namespace sorabeni
