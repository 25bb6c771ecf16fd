#include "app/ui/ToolbarModel.hpp"

#include "app/session/AppState.hpp"
#include "app/ui/ContentViewModel.hpp"

namespace sorabeni {

ToolbarStatusItem toolbarStatusItem(bool isLoadingModel, bool isCapturing, bool isPaused) {
    if (isLoadingModel) return ToolbarStatusItem::loading;
    if (isCapturing) return ToolbarStatusItem::recording;
    if (isPaused) return ToolbarStatusItem::paused;
    return ToolbarStatusItem::none;
}

CaptureFace captureFace(bool isCapturing, bool isPaused) {
    if (isCapturing) return CaptureFace::pause;
    if (isPaused) return CaptureFace::paused;
    return CaptureFace::start;
}

ToolbarModel::ToolbarModel(AppState& appState, ContentViewModel& viewModel, QObject* parent)
    : QObject(parent), appState_(appState), viewModel_(viewModel) {
    for (const auto signal :
         {&AppState::isLoadingModelChanged, &AppState::modelLoadStageChanged, &AppState::isCapturingChanged,
          &AppState::isPausedChanged, &AppState::isModelLoadedChanged, &AppState::diarizationStatusChanged}) {
        connect(&appState_, signal, this, &ToolbarModel::changed);
    }
    connect(&viewModel_, &ContentViewModel::contextChanged, this, &ToolbarModel::changed);
}

int ToolbarModel::statusItem() const {
    return static_cast<int>(
        toolbarStatusItem(appState_.isLoadingModel(), appState_.isCapturing(), appState_.isPaused()));
}

QString ToolbarModel::loadingText() const {
    const QString stage = appState_.modelLoadStage();
    return stage.isEmpty() ? qtTrId("status.loadingModel") : stage;
}

int ToolbarModel::captureFace() const {
    return static_cast<int>(sorabeni::captureFace(appState_.isCapturing(), appState_.isPaused()));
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
