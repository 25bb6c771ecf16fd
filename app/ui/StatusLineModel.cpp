/*
 * Turns the session's status into what the status line shows, and an opener's result into a
 * sentence. The model stores only whether the line is expanded; every text is read afresh from
 * AppState, whose statusMessageChanged is passed on as `changed`, the one signal behind all the
 * properties. Closing news goes back to AppState.
 */
#include "app/ui/StatusLineModel.hpp"

#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppState.hpp"

#include <limits>

namespace sorabeni {

// The reason is chosen first, then set into the common "status.launchFailed" sentence. An opener
// that ran, left no detail and ended with exit code 3 gives the exitCode text with its program and
// 3.
QString launchFailureText(const LaunchResult& result) {
    if (result.succeeded()) return {};
    const QString program = QString::fromStdString(result.program);
    const QString detail = QString::fromStdString(result.detail);
    QString why;
    if (!result.ran) {
        why = catalogueFormat("status.launchFailed.notRun", {program, detail});
    } else if (!detail.isEmpty()) {
        why = detail;
    } else {
        why = catalogueFormat("status.launchFailed.exitCode",
                              {program, QVariant(static_cast<qlonglong>(result.exitCode))});
    }
    return catalogueFormat("status.launchFailed", {why});
}

StatusLineModel::StatusLineModel(AppState& appState, QObject* parent) : QObject(parent), appState_(appState) {
    // The joined text changes whenever a condition's text does.
    connect(&appState_, &AppState::statusMessageChanged, this, [this] {
        // Collapsed before `changed` goes out, so that bindings read the new limits and the next
        // message starts cut again.
        if (!isShown()) expanded_ = false;
        Q_EMIT changed();
    });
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

QString StatusLineModel::wholeText() const {
    return appState_.sessionStatus().text();
}

void StatusLineModel::toggleExpanded() {
    // With nothing shown this gives false, so an empty line cannot be left expanded.
    expanded_ = !expanded_ && isShown();
    Q_EMIT changed();
}

int StatusLineModel::failureLineLimit() const {
    constexpr int kFailureLines = 3;
    return expanded_ ? std::numeric_limits<int>::max() : kFailureLines;
}

int StatusLineModel::informationLineLimit() const {
    return expanded_ ? std::numeric_limits<int>::max() : 1;
}

bool StatusLineModel::canClose() const {
    return appState_.sessionStatus().holdsClosable();
}

void StatusLineModel::closeNews() {
    appState_.closeStatusNews();
}

} // namespace sorabeni
