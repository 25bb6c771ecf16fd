#pragma once

// The session's audio capture: the desktop's audio output and the microphone, each converted to
// mono float, resampled to 16 kHz and buffered per source. Whenever a buffer holds five seconds
// (80,000 samples) a chunk is cut and handed to the chunk handler; only the first four seconds
// (64,000 samples) are then removed, so consecutive chunks of one source share one second. Every
// resampled block also goes, before buffering, to the raw handler. A sample that is not a finite
// number (NaN, an infinity) is taken as silence.
//
//   LiveAudioCaptureManager capture(makeSoundServerCaptureBackend());
//   capture.setMicEnabled(true);
//   capture.start(onChunk, onRaw);   // off the main thread: it waits for the streams
//   ...
//   capture.stop();
//
// Threads: start() and stop() may be called from any thread, one at a time (a second caller
// waits). The handlers run on the capture thread that produced the data, never under a lock, so
// handlers of the two sources may run at the same time; each must return quickly, and neither may
// call start() or stop().

#include "app/core/SessionTypes.hpp"
#include "app/session/AudioCaptureBackend.hpp"
#include "app/session/SessionServices.hpp"

#include "platform/audio/SampleRate.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
    ~LiveAudioCaptureManager() override; // stops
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
    // earlier start is stopped first. Throws CaptureError::noDisplay when the desktop's output has
    // nothing to record, or the failure of the sound server or the microphone; after a failure
    // nothing that this call started keeps running and no handler is installed. Blocks: call it
    // off the main thread. An input that reports no sample rate is logged and skipped, and capture
    // goes on with system audio alone. When a running stream ends on its own (the sound server
    // went away), `endHandler` gets its failure, once for the two sources; a microphone whose
    // input went away with no other input left ends alone, and capture goes on with system audio.
    void start(ChunkHandler chunkHandler, RawHandler rawHandler = {}, EndHandler endHandler = {}) override;

    // Stops both sources, removes the handlers and discards samples not yet cut. No handler call
    // runs after it returns. Rethrows a failure that a stream met while delivering, once all is
    // stopped. Safe to call when idle.
    void stop() override;

private:
    struct Handlers {
        ChunkHandler chunk;
        RawHandler raw;
        EndHandler end;
        mutable std::atomic<bool> endReported{false}; // the two sources of a start end once
    };

    void startMicrophone(const std::string& uid, const CaptureEndHandler& ended);
    void handleMicrophoneBuffer(const platform::audio::PcmBuffer& buffer, int64_t& counter,
                                double sampleRate);
    // Called on a capture thread with the handlers of the start whose stream ended.
    static void streamEnded(const Handlers& handlers, std::exception_ptr error);
    void processSamples(const std::vector<float>& samples, AudioSource source, double sampleRate);
    void flushChunks(const Handlers& handlers);
    // Stops what runs and empties the buffers; returns the first failure a stream reported.
    std::exception_ptr tearDown();

    std::unique_ptr<AudioCaptureBackend> backend_;

    // Serialises start() and stop(); guards systemStream_, streamOutput_, microphone_.
    std::mutex controlMutex_;
    std::unique_ptr<AudioStreamOutput> streamOutput_;
    std::unique_ptr<SystemAudioStream> systemStream_; // stopped before streamOutput_ goes
    std::unique_ptr<MicrophoneEngine> microphone_;

    // Guards handlers_, systemBuffer_, micBuffer_, micEnabled_, selectedMicDeviceUID_. Held only
    // to read or swap the handlers, to append, cut or empty a buffer, and for the two settings.
    mutable std::mutex mutex_;
    std::shared_ptr<const Handlers> handlers_;
    std::vector<float> systemBuffer_;
    std::vector<float> micBuffer_;
    bool micEnabled_ = true;
    std::string selectedMicDeviceUID_;
};

} // namespace sorabeni
