#pragma once

// Do-nothing services for AppState, used by tests and by the program until the real services
// are built. The fakes that hold state are safe to inspect from the test's thread only.

#include "app/session/SessionServices.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace sorabeni {

class FakeAudioCaptureManager : public AudioCaptureManager {
public:
    void setMicEnabled(bool) override {}
    void setSelectedMicDeviceUID(std::string) override {}
    void start(ChunkHandler, RawHandler) override {}
    void stop() override {}
};
class FakeTranscriptionEngine : public TranscriptionEngine {};
class FakeCloudTranscriptionEngine : public CloudTranscriptionEngine {};
class FakeTextCorrector : public TextCorrector {};
class FakeRecordingStorage : public RecordingStorage {};
class FakeSummaryService : public SummaryService {};
class FakeOfflineDiarizationService : public OfflineDiarizationService {};

class FakeTranscriptWriter : public TranscriptWriter {
public:
    [[nodiscard]] std::optional<std::filesystem::path> filePath() const override { return filePath_; }
    void setFilePath(std::optional<std::filesystem::path> path) { filePath_ = std::move(path); }

private:
    std::optional<std::filesystem::path> filePath_;
};

class FakeSpeakerDiarizationService : public SpeakerDiarizationService {
public:
    struct Rename {
        std::string oldLabel;
        std::string newLabel;
        bool operator==(const Rename&) const = default;
    };

    [[nodiscard]] std::mutex& lock() override { return lock_; }
    void renameLabel(const std::string& oldLabel, const std::string& newLabel) override {
        renames_.push_back({oldLabel, newLabel});
    }
    [[nodiscard]] const std::vector<Rename>& renames() const { return renames_; }

private:
    std::mutex lock_;
    std::vector<Rename> renames_;
};

// Services that all do nothing; renames leave the saved transcript as it is.
[[nodiscard]] AppStateServices fakeAppStateServices();

} // namespace sorabeni
