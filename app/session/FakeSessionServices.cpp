/*
 * Fills every service slot that it sets with a factory for a do-nothing fake, so an AppState can
 * run without real services.
 */
#include "app/session/FakeSessionServices.hpp"

namespace sorabeni {

AppStateServices fakeAppStateServices() {
    // Each call of a factory makes a new fake, so states built from the same services share none.
    // The designated initialisers must keep the order in which AppStateServices declares its
    // fields.
    return {
        .makeAudioCapturer = [] { return std::make_unique<FakeAudioCaptureManager>(); },
        .makeTranscriptionEngine = [] { return std::make_unique<FakeTranscriptionEngine>(); },
        .makeCloudEngine = [] { return std::make_unique<FakeCloudTranscriptionEngine>(); },
        .makeTextCorrector = [] { return std::make_unique<FakeTextCorrector>(); },
        .makeTranscriptWriter = [] { return std::make_unique<FakeTranscriptWriter>(); },
        .makeRecordingStorage = [] { return std::make_unique<FakeRecordingStorage>(); },
        .makeSummaryService = [] { return std::make_unique<FakeSummaryService>(); },
        .makeSpeakerDiarizationService = [] { return std::make_unique<FakeSpeakerDiarizationService>(); },
        .makeOfflineDiarizationService = [] { return std::make_unique<FakeOfflineDiarizationService>(); },
        .rewriteTranscriptAfterRename = [](const TranscriptRenameRewrite&) {},
    };
}

} // namespace sorabeni
