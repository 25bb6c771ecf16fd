#pragma once

// The services that AppState owns and how it makes them. The services not built yet are
// interfaces here, with the operations the session core uses of them so far; the others are the
// real classes of app/services and app/transcripts. FakeSessionServices.hpp has do-nothing
// stand-ins.

#include "app/core/SessionTypes.hpp"
#include "app/services/CloudTranscriptionEngine.hpp"
#include "app/services/SummaryService.hpp"
#include "app/services/TextCorrector.hpp"
#include "app/transcripts/RecordingStorage.hpp"
#include "app/transcripts/TranscriptWriter.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorabeni {

// System-audio and microphone capture into 5-second 16 kHz chunks.
class AudioCaptureManager {
public:
    using ChunkHandler = std::function<void(std::vector<float> samples, AudioSource source,
                                            std::chrono::system_clock::time_point timestamp)>;
    using RawHandler = std::function<void(const std::vector<float>& samples, AudioSource source)>;

    virtual ~AudioCaptureManager() = default;
    virtual void setMicEnabled(bool enabled) = 0;
    virtual void setSelectedMicDeviceUID(std::string uid) = 0;
    // Blocks until both sources run; throws when capture cannot start, with nothing left running.
    virtual void start(ChunkHandler chunkHandler, RawHandler rawHandler) = 0;
    // No handler runs after it returns.
    virtual void stop() = 0;
};

// Local recognition.
class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;
};

// Live speaker labels.
class SpeakerDiarizationService {
public:
    virtual ~SpeakerDiarizationService() = default;
    // Guards the service's fields; callers hold it around renameLabel.
    [[nodiscard]] virtual std::mutex& lock() = 0;
    // Every diarizer speaker shown as `oldLabel` is shown as `newLabel` from now on. The caller
    // holds lock().
    virtual void renameLabel(const std::string& oldLabel, const std::string& newLabel) = 0;
};

// Offline re-diarization of finished sessions.
class OfflineDiarizationService {
public:
    virtual ~OfflineDiarizationService() = default;
};

// How AppState makes its services, called in field order: the capture manager and the
// recognition engine on first use, the others at construction. `rewriteTranscriptAfterRename`
// rewrites the saved transcript after a rename; it runs on the thread pool and must not touch
// AppState.
struct AppStateServices {
    std::function<std::unique_ptr<AudioCaptureManager>()> makeAudioCapturer;
    std::function<std::unique_ptr<TranscriptionEngine>()> makeTranscriptionEngine;
    std::function<std::unique_ptr<CloudTranscriptionEngine>()> makeCloudEngine;
    std::function<std::unique_ptr<TextCorrector>()> makeTextCorrector;
    std::function<std::unique_ptr<TranscriptWriter>()> makeTranscriptWriter;
    std::function<std::unique_ptr<RecordingStorage>()> makeRecordingStorage;
    std::function<std::unique_ptr<SummaryService>()> makeSummaryService;
    std::function<std::unique_ptr<SpeakerDiarizationService>()> makeSpeakerDiarizationService;
    std::function<std::unique_ptr<OfflineDiarizationService>()> makeOfflineDiarizationService;
    std::function<void(const TranscriptRenameRewrite&)> rewriteTranscriptAfterRename;
};

} // namespace sorabeni
