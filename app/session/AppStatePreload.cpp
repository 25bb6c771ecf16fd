// Loading the live diarizer's models ahead of the first session.

#include "app/session/AppState.hpp"

#include "app/core/AppLog.hpp"
#include "app/session/AppStateSupport.hpp"

#include <string>

namespace sorabeni {

namespace {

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

void AppState::preloadSpeakerDiarization() {
    if (!settings().speakerDiarizationEnabled()) {
        setDiarizationStatus(DiarizationStatus::off());
        logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization skipped (setting OFF)");
        return;
    }
    if (diarizationStatus_.kind() == DiarizationStatus::Kind::ready) {
        logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization skipped (already ready)");
        return;
    }
    setDiarizationStatus(DiarizationStatus::loading());
    logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization start");
    const auto finish = [this] {
        // A session start or a settings change has decided the status meanwhile.
        if (diarizationStatus_.kind() != DiarizationStatus::Kind::loading) return;
        const bool cached = speakerDiarizationService_->hasCachedModels();
        const auto status = cached ? DiarizationStatus::ready() : DiarizationStatus::failed(kPreloadFailed);
        setDiarizationStatus(status);
        logMessage(detail::kAppStateCategory, "preloadSpeakerDiarization done -> " + statusText(status));
    };
    runOnQueue(
        diarizationQueue_, [service = speakerDiarizationService_] { service->preloadModels(); }, finish,
        [finish](const std::exception_ptr& error) {
            detail::logAppStateFailure("preloadSpeakerDiarization failed", error);
            finish();
        });
}

} // namespace sorabeni
