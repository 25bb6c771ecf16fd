#pragma once

// What the live transcript pane shows, decided from the session object and the window's view
// model: the status block while no line exists (failure, ready or loading, with its texts and
// progress), and the list's bottom room for the meeting-context overlay.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

class AppState;
class ContentViewModel;

// The progress as a whole percentage, truncated toward zero: 0.427 gives 42. Values outside 0 to
// 1 are clamped; a value that is not a number counts as 0.
[[nodiscard]] int wholePercent(double progress);
// The catalogue format "%d%%" with `wholePercent(progress)`.
[[nodiscard]] QString percentageText(double progress);
// The progress clamped to 0 to 1 (0 for a value that is not a number), for the bar's fill.
[[nodiscard]] double clampedProgress(double progress);

class LiveTranscriptPaneModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(bool hasLines READ hasLines NOTIFY changed)
    Q_PROPERTY(StatusBlock statusBlock READ statusBlock NOTIFY changed)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
    Q_PROPERTY(QString retryFailureText READ retryFailureText NOTIFY changed)
    Q_PROPERTY(QString readyText READ readyText NOTIFY changed)
    Q_PROPERTY(QString stageText READ stageText NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString percentageText READ percentageText NOTIFY changed)
    Q_PROPERTY(int listBottomPadding READ listBottomPadding NOTIFY changed)

public:
    // Which block the empty pane shows; QML compares them by name
    // (`LiveTranscriptPaneModel.StatusBlock.ready`).
    enum class StatusBlock { failure, ready, loading };
    Q_ENUM(StatusBlock)

    // Both must outlive the model.
    LiveTranscriptPaneModel(AppState& appState, ContentViewModel& viewModel, QObject* parent = nullptr);

    [[nodiscard]] bool hasLines() const;
    [[nodiscard]] StatusBlock statusBlock() const;
    [[nodiscard]] QString failureMessage() const;
    // After a retry that failed too: which attempt it was and when it failed ("HH:mm:ss"), so a
    // retry that fails at once with the same reason visibly happened; empty otherwise.
    [[nodiscard]] QString retryFailureText() const;
    [[nodiscard]] QString readyText() const;
    [[nodiscard]] QString stageText() const;
    [[nodiscard]] double progress() const;
    [[nodiscard]] QString percentageText() const;
    // 60, or 120 while a meeting-context answer floats over the list.
    [[nodiscard]] int listBottomPadding() const;

Q_SIGNALS:
    void changed();

private:
    AppState& appState_;
    ContentViewModel& viewModel_;
};

// The order of the checks is the rule.
[[nodiscard]] LiveTranscriptPaneModel::StatusBlock liveStatusBlock(bool modelLoadFailed, bool isModelLoaded);

} // namespace sorabeni
