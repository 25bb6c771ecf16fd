#pragma once

// What the toolbar row shows, decided from the session object and the window's view model: the
// status item (loading, recording, paused or none), the capture control's face, whether the
// start button works, the speaker-labelling warning and whether the context toggle is present.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

class AppState;
class ContentViewModel;

class ToolbarModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    // Both enumerations have a "paused": QML reaches them by their enumeration's name only.
    Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")
    Q_PROPERTY(StatusItem statusItem READ statusItem NOTIFY changed)
    Q_PROPERTY(QString loadingText READ loadingText NOTIFY changed)
    Q_PROPERTY(CaptureFace captureFace READ captureFace NOTIFY changed)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
    Q_PROPERTY(bool showsDiarizationWarning READ showsDiarizationWarning NOTIFY changed)
    Q_PROPERTY(QString diarizationWarningTooltip READ diarizationWarningTooltip NOTIFY changed)
    Q_PROPERTY(bool showsContextToggle READ showsContextToggle NOTIFY changed)

public:
    // QML compares them by name: `ToolbarModel.StatusItem.loading`.
    enum class StatusItem { none, loading, recording, paused };
    Q_ENUM(StatusItem)
    // The capture control shows the start button, the pause button or the paused group.
    enum class CaptureFace { start, pause, paused };
    Q_ENUM(CaptureFace)

    // Both must outlive the model.
    ToolbarModel(AppState& appState, ContentViewModel& viewModel, QObject* parent = nullptr);

    [[nodiscard]] StatusItem statusItem() const;
    [[nodiscard]] QString loadingText() const;
    [[nodiscard]] CaptureFace captureFace() const;
    [[nodiscard]] bool startEnabled() const;
    [[nodiscard]] bool showsDiarizationWarning() const;
    [[nodiscard]] QString diarizationWarningTooltip() const;
    [[nodiscard]] bool showsContextToggle() const;

Q_SIGNALS:
    void changed();

private:
    AppState& appState_;
    ContentViewModel& viewModel_;
};

// The first of loading, recording, paused that holds.
[[nodiscard]] ToolbarModel::StatusItem toolbarStatusItem(bool isLoadingModel, bool isCapturing,
                                                         bool isPaused);
// Pause while capturing, the paused group while paused, otherwise start; the model load does
// not matter.
[[nodiscard]] ToolbarModel::CaptureFace captureFace(bool isCapturing, bool isPaused);

} // namespace sorabeni
