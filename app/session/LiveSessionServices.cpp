#include "app/session/LiveSessionServices.hpp"

#include "app/session/LiveAudioCaptureManager.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sorabeni {

namespace {

// Live and offline speaker labels are not built yet: no line gets a speaker label.
class WithoutSpeakerLabels : public SpeakerDiarizationService {
public:
    [[nodiscard]] std::mutex& lock() override { return lock_; }
    void renameLabel(const std::string&, const std::string&) override {}
    [[nodiscard]] bool hasCachedModels() const override { return false; }
    void start(const std::string&) override {}
    void addAudio(std::span<const float>, double) override {}
    [[nodiscard]] std::optional<std::string>
    speakerLabel(std::chrono::system_clock::time_point, const std::optional<std::string>&, double) override {
        return std::nullopt;
    }
    void stop() override {}

private:
    std::mutex lock_;
};

class WithoutOfflineSpeakerLabels : public OfflineDiarizationService {
public:
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path&) override {
        return {};
    }
};

} // namespace

AppStateServices liveAppStateServices(TranscriberSettings& settings, TranscriptFileQueues& queues,
                                      std::filesystem::path recordingsRoot) {
    return {
        .makeAudioCapturer =
            [] { return std::make_unique<LiveAudioCaptureManager>(makeSoundServerCaptureBackend()); },
        .makeTranscriptionEngine = [] { return std::make_unique<TranscriptionEngine>(); },
        .makeCloudEngine = [] { return std::make_unique<CloudTranscriptionEngine>(); },
        .makeTextCorrector = [] { return std::make_unique<TextCorrector>(); },
        .makeTranscriptWriter =
            [&settings, &queues, recordingsRoot] {
                return std::make_unique<TranscriptWriter>(settings, queues, recordingsRoot);
            },
        .makeRecordingStorage =
            [recordingsRoot] { return std::make_unique<RecordingStorage>(recordingsRoot); },
        .makeSummaryService = [] { return std::make_unique<SummaryService>(); },
        .makeSpeakerDiarizationService = [] { return std::make_unique<WithoutSpeakerLabels>(); },
        .makeOfflineDiarizationService = [] { return std::make_unique<WithoutOfflineSpeakerLabels>(); },
        .rewriteTranscriptAfterRename =
            [&queues](const TranscriptRenameRewrite& rename) {
                rewriteTranscriptAfterRename(queues, rename);
            },
        .writeTranscriptSummary =
            [&queues](const std::string& summary, const std::filesystem::path& path) {
                TranscriptWriter::writeSummary(summary, path, queues);
            },
        .rewriteTranscript =
            [&queues](const std::filesystem::path& path,
                      const std::function<bool(TranscriptDocument&)>& change) {
                return queues.rewrite(path, change);
            },
    };
}

} // namespace sorabeni
