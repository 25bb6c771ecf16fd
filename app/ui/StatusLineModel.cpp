#include "app/ui/StatusLineModel.hpp"

#include "app/session/AppState.hpp"

namespace sorabeni {

StatusLineModel::StatusLineModel(AppState& appState, QObject* parent) : QObject(parent), appState_(appState) {
    // The joined text changes whenever a condition's text does.
    connect(&appState_, &AppState::statusMessageChanged, this, &StatusLineModel::changed);
}

bool StatusLineModel::isShown() const {
    return !appState_.statusMessage().isEmpty();
}

QString StatusLineModel::failureText() const {
    return appState_.sessionStatus().text(StatusKind::failure);
}

QString StatusLineModel::informationText() const {
    return appState_.sessionStatus().text(StatusKind::information);
}

} // namespace sorabeni
