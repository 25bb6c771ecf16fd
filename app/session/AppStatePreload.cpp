// Loading the diarizers' models ahead of the first session, and stopping those loads when the
// program ends.

#include "app/session/AppState.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/Tasks.hpp"
#include "app/session/AppStateSupport.hpp"

#include <string>

namespace sorabeni {

namespace {

// Shown for whatever cause left the cache empty; an exception's own text goes only to the log.
// AppStatePreload_test.cpp compares this wording.
constexpr const char* kPreloadFailed = "モデルのロードに失敗しました";

std::string statusText(const DiarizationStatus& status) {
    switch (status.kind()) {
    case DiarizationStatus::Kind::off:
        return "off";
    case DiarizationStatus::Kind::loading:
        return "loading";
    case DiarizationStatus::Kind::ready:
        return "ready";
    case DiarizationStatus::Kind::failed:
        return "failed(\"" + status.message() + "\")";
    }
    return {};
}

} // namespace

// Runs on the main thread: it sets the status, queues the load on diarizationQueue_, and `finish`
// sets the outcome back here. The live diarizer's start and stop share that queue, so they never
// overlap a load.
void AppState::preloadSpeakerDiarization() {
    if (!settings().speakerDiarizationEnabled()) {
        setDiarizationStatus(DiarizationStatus::off());
        logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization skipped (setting OFF)");
        return;
    }
    // Only ready is skipped: after a failed load, another call tries again.
    if (diarizationStatus_.kind() == DiarizationStatus::Kind::ready) {
        logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization skipped (already ready)");
        return;
    }
    if (preloadStop_.stop_requested()) return; // the program ends
    setDiarizationStatus(DiarizationStatus::loading());
    logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization start");
    const auto finish = [this] {
        // A session start or a settings change has decided the status meanwhile.
        if (diarizationStatus_.kind() != DiarizationStatus::Kind::loading) return;
        // The status stays loading, since a load cut short by the quit is no failure.
        if (preloadStop_.stop_requested()) {
            logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization stopped: the program ends");
            return;
        }
        // The cache decides, not how the load ended: a load that threw still ends ready if the
        // models are there.
        const bool cached = speakerDiarizationService_->hasCachedModels();
        const auto status = cached ? DiarizationStatus::ready() : DiarizationStatus::failed(kPreloadFailed);
        setDiarizationStatus(status);
        logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization done -> " + statusText(status));
    };
    runOnQueue(
        diarizationQueue_,
        [service = speakerDiarizationService_, stop = preloadStop_.get_token()] {
            service->preloadModels(stop);
        },
        finish,
        [finish](const std::exception_ptr& error) {
            detail::logAppStateFailure("preloadSpeakerDiarization failed", error);
            finish();
        });
}

// Uses neither diarizationQueue_ nor a status, so it can run beside the live preload.
void AppState::preloadOfflineDiarization() {
    if (preloadStop_.stop_requested()) return; // the program ends
    launchDetachedTask(
        [service = offlineDiarizationService_, stop = preloadStop_.get_token()] { service->preload(stop); });
}

// Final, as a stop source cannot be reset: later preloads return at once. The live diarizer's
// start and stop hold tokens of the same source, so this reaches them too.
void AppState::stopPreloads() {
    preloadStop_.request_stop();
}

} // namespace sorabeni
