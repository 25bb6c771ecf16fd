#pragma once

// Do-nothing services for AppState, for tests and benchmarks, and the real pipeline on a model folder. The
// fakes that hold state are safe to inspect from the test's thread only.

#include "app/session/SessionServices.hpp"
#include "speech/config/VelonskritConfig.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorabeni {

class FakeAudioCaptureManager : public AudioCaptureManager {
public:
    void setMicEnabled(bool) override {}
    void setSelectedMicDeviceUID(std::string) override {}
    void start(ChunkHandler, RawHandler, EndHandler) override {}
    void stop() override {}
};
// Loads nothing and recognises nothing.
class FakeTranscriptionEngine : public TranscriptionEngine {
public:
    void loadModel(const std::string&, ModelLoadProgressReporter, std::stop_token) override {}
    [[nodiscard]] Recognition recognize(std::span<const float>, std::string_view, std::stop_token) override {
        return {};
    }
};
// Finds no speaker.
class FakeOfflineDiarizationService : public OfflineDiarizationService {
public:
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path&,
                                                          std::stop_token) override {
        return {};
    }
};

// The backend clients without an account, answering without a request.
class FakeCloudTranscriptionEngine : public CloudTranscriptionEngine {
public:
    FakeCloudTranscriptionEngine() : CloudTranscriptionEngine(BackendConfig{}, BackendAccount{}) {}
    [[nodiscard]] std::optional<std::string> transcribe(std::span<const float>, std::string_view, double,
                                                        std::stop_token = {}) override {
        return std::nullopt;
    }
};
class FakeTextCorrector : public TextCorrector {
public:
    FakeTextCorrector() : TextCorrector(BackendConfig{}, BackendAccount{}) {}
    [[nodiscard]] std::string correct(const std::string& text, std::stop_token = {}) override { return text; }
};
class FakeSummaryService : public SummaryService {
public:
    FakeSummaryService() : SummaryService(BackendConfig{}, BackendAccount{}) {}
    [[nodiscard]] SummaryResult summarize(std::string_view, std::stop_token = {}) override { return {}; }
};

// A writer that reports the file the test sets as the open session's file.
class FakeTranscriptWriter : public TranscriptWriter {
public:
    // `settings` and `queues` must outlive the writer.
    FakeTranscriptWriter(TranscriberSettings& settings, TranscriptFileQueues& queues)
        : TranscriptWriter(settings, queues, {}) {}
    [[nodiscard]] std::optional<std::filesystem::path> filePath() const override { return filePath_; }
    void setFilePath(std::optional<std::filesystem::path> path) { filePath_ = std::move(path); }

private:
    std::optional<std::filesystem::path> filePath_;
};

// Holds no models and labels nobody; records the renames and counts the session calls. Safe to
// inspect from any thread.
class FakeSpeakerDiarizationService : public SpeakerDiarizationService {
public:
    struct Rename {
        std::string oldLabel;
        std::string newLabel;
        bool operator==(const Rename&) const = default;
    };

    void renameLabel(const std::string& oldLabel, const std::string& newLabel) override {
        std::scoped_lock lock(lock_);
        renames_.push_back({oldLabel, newLabel});
    }
    [[nodiscard]] bool hasCachedModels() const override { return cachedModels_; }
    // As on a machine that has downloaded the models: after a meeting labelling stays ready.
    void setCachedModels(bool cached) { cachedModels_ = cached; }
    void start(const std::string&, std::stop_token) override {
        std::scoped_lock lock(lock_);
        ++starts_;
    }
    void addAudio(std::span<const float>, double) override {}
    void skipAudio(double seconds) override {
        std::scoped_lock lock(lock_);
        skippedSeconds_ += seconds;
    }
    [[nodiscard]] std::optional<std::string> speakerLabel(std::chrono::system_clock::time_point,
                                                          const std::optional<std::string>&, double,
                                                          const SessionAudioTimeline&) override {
        return std::nullopt;
    }
    void stop(std::stop_token) override {
        std::scoped_lock lock(lock_);
        ++stops_;
    }

    [[nodiscard]] std::vector<Rename> renames() {
        std::scoped_lock lock(lock_);
        return renames_;
    }
    [[nodiscard]] int starts() {
        std::scoped_lock lock(lock_);
        return starts_;
    }
    [[nodiscard]] int stops() {
        std::scoped_lock lock(lock_);
        return stops_;
    }
    // The seconds of system audio that capture told were missing.
    [[nodiscard]] double skippedSeconds() {
        std::scoped_lock lock(lock_);
        return skippedSeconds_;
    }

private:
    std::mutex lock_;
    // Guarded by lock_.
    std::vector<Rename> renames_;
    int starts_ = 0;
    int stops_ = 0;
    double skippedSeconds_ = 0;
    std::atomic<bool> cachedModels_ = false;
};

// Services that all do nothing; renames, summaries and relabelling leave the saved transcript as
// it is. The recording store is the real one over `recordingsRoot`, idle as long as nothing
// starts a session. `settings` and `queues` must outlive the services.
[[nodiscard]] AppStateServices fakeAppStateServices(TranscriberSettings& settings,
                                                    TranscriptFileQueues& queues,
                                                    std::filesystem::path recordingsRoot);

namespace testing {

// The real on-device pipeline, taking its models from `folder` instead of the model hub.
inline TranscriptionEngine::PipelineFactory pipelineOnModels(std::filesystem::path folder) {
    return [folder = std::move(folder)](velonskrit::VelonskritConfig config, std::stop_token stop) {
        config.modelFolder = folder.string();
        config.load = false;
        return TranscriptionEngine::makeVelonskritPipeline(config, std::move(stop));
    };
}

} // namespace testing
} // namespace sorabeni
