/*
 * Builds the set of factories and callbacks that hands AppState its services, with fakes in every
 * place but the recording storage, which is the real class; each factory call makes a new object.
 */
#include "app/session/testing/FakeSessionServices.hpp"

namespace sorabeni {

AppStateServices fakeAppStateServices(TranscriberSettings& settings, TranscriptFileQueues& queues,
                                      std::filesystem::path recordingsRoot) {
    // Designated initialisers must keep the order in which AppStateServices declares its members.
    // The root path is moved into its lambda, which outlives this call, and every storage made
    // gets that same folder.
    return {
        .makeAudioCapturer = [] { return std::make_unique<FakeAudioCaptureManager>(); },
        .makeTranscriptionEngine = [] { return std::make_unique<FakeTranscriptionEngine>(); },
        .makeCloudEngine = [] { return std::make_unique<FakeCloudTranscriptionEngine>(); },
        .makeTextCorrector = [] { return std::make_unique<FakeTextCorrector>(); },
        .makeTranscriptWriter =
            [&settings, &queues] { return std::make_unique<FakeTranscriptWriter>(settings, queues); },
        .makeRecordingStorage =
            [root = std::move(recordingsRoot)] { return std::make_unique<RecordingStorage>(root); },
        .makeSummaryService = [] { return std::make_unique<FakeSummaryService>(); },
        .makeSpeakerDiarizationService = [] { return std::make_unique<FakeSpeakerDiarizationService>(); },
        .makeOfflineDiarizationService = [] { return std::make_unique<FakeOfflineDiarizationService>(); },
        .rewriteTranscriptAfterRename = [](const TranscriptRenameRewrite&) {},
        .writeTranscriptSummary = [](const std::string&, const std::filesystem::path&) {},
        .rewriteTranscript =
            [](const std::filesystem::path&, const std::function<bool(TranscriptDocument&)>&) {
                // The edit callback is dropped uncalled and no file is touched, so the caller is
                // told the transcript could not be read, not that an edit was saved.
                return TranscriptFileQueues::RewriteOutcome::unreadable;
            },
        .watchKeptTranscriptRewrites = {},
    };
}

} // namespace sorabeni
