/*
 * Turns the session's model-load and capture state into the values the live pane binds to. The
 * model stores nothing but two references: each getter reads the session or the view model afresh,
 * and one shared signal tells QML to read them again. Free functions hold the status choice and
 * the progress arithmetic, so the bar and its percentage clamp alike.
 */
#include "app/ui/LiveTranscriptPaneModel.hpp"

#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppState.hpp"
#include "app/ui/ContentViewModel.hpp"

#include <QDateTime>

#include <chrono>
#include <cmath>

namespace sorabeni {

// Failure wins over loaded: with both flags true the result is failure, and loading is what
// remains when neither is set.
LiveTranscriptPaneModel::StatusBlock liveStatusBlock(bool modelLoadFailed, bool isModelLoaded) {
    if (modelLoadFailed) return LiveTranscriptPaneModel::StatusBlock::failure;
    if (isModelLoaded) return LiveTranscriptPaneModel::StatusBlock::ready;
    return LiveTranscriptPaneModel::StatusBlock::loading;
}

double clampedProgress(double progress) {
    // Comparisons with NaN are false, so std::clamp would hand it back unchanged and the integer
    // conversion in wholePercent would be undefined.
    if (std::isnan(progress)) return 0;
    return std::clamp(progress, 0.0, 1.0);
}

// Truncation keeps 100 for a finished load: 0.999 gives 99. Binary rounding can cost a point, as
// 0.29 * 100 falls just below 29 and gives 28.
int wholePercent(double progress) {
    // Clamped before the conversion, so a huge or infinite value never overflows the integer.
    return static_cast<int>(std::trunc(clampedProgress(progress) * 100));
}

QString percentageText(double progress) {
    return catalogueFormat("%d%%", {wholePercent(progress)});
}

LiveTranscriptPaneModel::LiveTranscriptPaneModel(AppState& appState, ContentViewModel& viewModel,
                                                 QObject* parent)
    : QObject(parent), appState_(appState), viewModel_(viewModel) {
    // A getter that reads further session state needs its signal in this list, or its bindings go
    // stale.
    for (const auto signal : {&AppState::transcriptLinesChanged, &AppState::modelLoadFailedChanged,
                              &AppState::modelLoadFailureMessageChanged, &AppState::isModelLoadedChanged,
                              &AppState::isCapturingChanged, &AppState::modelLoadStageChanged,
                              &AppState::modelLoadProgressChanged, &AppState::modelLoadFailuresChanged}) {
        connect(&appState_, signal, this, &LiveTranscriptPaneModel::changed);
    }
    connect(&viewModel_, &ContentViewModel::contextChanged, this, &LiveTranscriptPaneModel::changed);
}

bool LiveTranscriptPaneModel::hasLines() const {
    return !appState_.transcriptLines().empty();
}

LiveTranscriptPaneModel::StatusBlock LiveTranscriptPaneModel::statusBlock() const {
    return liveStatusBlock(appState_.modelLoadFailed(), appState_.isModelLoaded());
}

QString LiveTranscriptPaneModel::failureMessage() const {
    return appState_.modelLoadFailureMessage();
}

QString LiveTranscriptPaneModel::retryFailureText() const {
    const int64_t failures = appState_.modelLoadFailures();
    // One failure is told by failureMessage alone; from the second on, the count and time are
    // added.
    if (failures < 2) return {};
    const QDateTime failedAt =
        QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           appState_.modelLoadFailedAt().time_since_epoch())
                                           .count());
    return catalogueFormat("model.retryFailed",
                           {QVariant(static_cast<qlonglong>(failures)),
                            failedAt.toLocalTime().toString(QStringLiteral("HH:mm:ss"))});
}

QString LiveTranscriptPaneModel::readyText() const {
    return appState_.isCapturing() ? qtTrId("transcript.listening") : qtTrId("transcript.pressStart");
}

QString LiveTranscriptPaneModel::stageText() const {
    const QString stage = appState_.modelLoadStage();
    return stage.isEmpty() ? qtTrId("transcript.loadingModel") : stage;
}

double LiveTranscriptPaneModel::progress() const {
    return clampedProgress(appState_.modelLoadProgress());
}

QString LiveTranscriptPaneModel::percentageText() const {
    // Qualified because the member of the same name hides the free function here.
    return sorabeni::percentageText(appState_.modelLoadProgress());
}

int LiveTranscriptPaneModel::listBottomPadding() const {
    return viewModel_.latestContext() ? 120 : 60;
}

} // namespace sorabeni
