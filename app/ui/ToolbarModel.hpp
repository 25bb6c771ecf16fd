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

enum class ToolbarStatusItem { none, loading, recording, paused };
// The first of loading, recording, paused that holds.
[[nodiscard]] ToolbarStatusItem toolbarStatusItem(bool isLoadingModel, bool isCapturing, bool isPaused);

enum class CaptureFace { start, pause, paused };
// Pause while capturing, the paused group while paused, otherwise start; the model load does
// not matter.
[[nodiscard]] CaptureFace captureFace(bool isCapturing, bool isPaused);

class ToolbarModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    // 0 none, 1 loading, 2 recording, 3 paused.
    Q_PROPERTY(int statusItem READ statusItem NOTIFY changed)
    Q_PROPERTY(QString loadingText READ loadingText NOTIFY changed)
    // 0 start, 1 pause, 2 the paused group.
    Q_PROPERTY(int captureFace READ captureFace NOTIFY changed)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
    Q_PROPERTY(bool showsDiarizationWarning READ showsDiarizationWarning NOTIFY changed)
    Q_PROPERTY(QString diarizationWarningTooltip READ diarizationWarningTooltip NOTIFY changed)
    Q_PROPERTY(bool showsContextToggle READ showsContextToggle NOTIFY changed)

public:
    // Both must outlive the model.
    ToolbarModel(AppState& appState, ContentViewModel& viewModel, QObject* parent = nullptr);

    [[nodiscard]] int statusItem() const;
    [[nodiscard]] QString loadingText() const;
    [[nodiscard]] int captureFace() const;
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

} // namespace sorabeni
