/*
 * Fills the table of factories and callbacks through which the session code gets its services. A
 * factory builds its object when it is called, so nothing is opened or loaded while the table is
 * made. The transcript writer and the four transcript callbacks share one set of file queues by
 * reference, and that is what keeps their writes to a file in one order.
 */
#include "app/session/LiveSessionServices.hpp"

#include "app/session/LiveAudioCaptureManager.hpp"
#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/OfflineSpeakerDiarizationService.hpp"

#include <filesystem>
#include <utility>

namespace sorabeni {

AppStateServices liveAppStateServices(TranscriberSettings& settings, TranscriptFileQueues& queues,
                                      std::filesystem::path recordingsRoot) {
    // Designated initializers must follow the order in which AppStateServices declares its fields;
    // an entry placed out of order does not compile.
    return {
        .makeAudioCapturer =
            [] { return std::make_unique<LiveAudioCaptureManager>(makeSoundServerCaptureBackend()); },
        .makeTranscriptionEngine = [] { return std::make_unique<TranscriptionEngine>(); },
        .makeCloudEngine = [] { return std::make_unique<CloudTranscriptionEngine>(); },
        .makeTextCorrector = [] { return std::make_unique<TextCorrector>(); },
        .makeTranscriptWriter =
            [&settings, &queues, recordingsRoot] {
                // The lambda holds its own copy of the root folder, since the parameter is gone
                // once this function has returned, while the settings and the queues stay the
                // caller's objects.
                return std::make_unique<TranscriptWriter>(settings, queues, recordingsRoot);
            },
        .makeRecordingStorage =
            [recordingsRoot] { return std::make_unique<RecordingStorage>(recordingsRoot); },
        .makeSummaryService = [] { return std::make_unique<SummaryService>(); },
        .makeSpeakerDiarizationService = [] { return std::make_unique<LiveSpeakerDiarizationService>(); },
        .makeOfflineDiarizationService = [] { return std::make_unique<OfflineSpeakerDiarizationService>(); },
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
                // The result goes back to the caller unchanged.
                return queues.rewriteWithHeldLines(path, change);
            },
        .watchKeptTranscriptRewrites =
            [&queues](TranscriptFileQueues::KeptRewritesHandler handler) {
                queues.setKeptRewritesHandler(std::move(handler));
            },
    };
}

} // namespace sorabeni
