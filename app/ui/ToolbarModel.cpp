/*
 * Derives the toolbar's state from AppState and ContentViewModel on each read and keeps no copy of
 * it. Signals of both objects are forwarded to the single `changed`, at which QML reads the
 * properties again. The two free functions hold the order of precedence apart from the session,
 * and the members of the model feed them its flags.
 */
#include "app/ui/ToolbarModel.hpp"

#include "app/session/AppState.hpp"
#include "app/ui/ContentViewModel.hpp"

namespace sorabeni {

// The order decides when several flags hold: loading while capturing shows loading here, though
// captureFace still gives pause for the same flags.
ToolbarModel::StatusItem toolbarStatusItem(bool isLoadingModel, bool isCapturing, bool isPaused) {
    if (isLoadingModel) return ToolbarModel::StatusItem::loading;
    if (isCapturing) return ToolbarModel::StatusItem::recording;
    if (isPaused) return ToolbarModel::StatusItem::paused;
    return ToolbarModel::StatusItem::none;
}

ToolbarModel::CaptureFace captureFace(bool isCapturing, bool isPaused) {
    if (isCapturing) return ToolbarModel::CaptureFace::pause;
    if (isPaused) return ToolbarModel::CaptureFace::paused;
    return ToolbarModel::CaptureFace::start;
}

ToolbarModel::ToolbarModel(AppState& appState, ContentViewModel& viewModel, QObject* parent)
    : QObject(parent), appState_(appState), viewModel_(viewModel) {
    // A getter that comes to read another AppState property needs that property's signal in this
    // list, or QML keeps the old value. The list compiles only while its signals share one
    // signature.
    for (const auto signal :
         {&AppState::isLoadingModelChanged, &AppState::modelLoadStageChanged, &AppState::isCapturingChanged,
          &AppState::isPausedChanged, &AppState::isModelLoadedChanged, &AppState::diarizationStatusChanged}) {
        connect(&appState_, signal, this, &ToolbarModel::changed);
    }
    connect(&viewModel_, &ContentViewModel::contextChanged, this, &ToolbarModel::changed);
}

ToolbarModel::StatusItem ToolbarModel::statusItem() const {
    return toolbarStatusItem(appState_.isLoadingModel(), appState_.isCapturing(), appState_.isPaused());
}

QString ToolbarModel::loadingText() const {
    const QString stage = appState_.modelLoadStage();
    return stage.isEmpty() ? qtTrId("status.loadingModel") : stage;
}

ToolbarModel::CaptureFace ToolbarModel::captureFace() const {
    // Qualified because the member of the same name, which takes no arguments, hides the free
    // function here.
    return sorabeni::captureFace(appState_.isCapturing(), appState_.isPaused());
}

bool ToolbarModel::startEnabled() const {
    return appState_.isModelLoaded();
}

bool ToolbarModel::showsDiarizationWarning() const {
    return appState_.diarizationStatus().kind() == DiarizationStatus::Kind::failed;
}

QString ToolbarModel::diarizationWarningTooltip() const {
    return QString::fromStdString(appState_.diarizationStatus().message());
}

bool ToolbarModel::showsContextToggle() const {
    return !viewModel_.contextHistory().empty() || viewModel_.latestContext().has_value();
}

} // namespace sorabeni
