// Model loading: the local engine loads the model the settings name, in the background, and its
// progress and outcome become the model-load fields.

#include "app/session/AppState.hpp"

#include "app/core/MainThread.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppStateSupport.hpp"
#include "app/session/ModelLoadError.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/ExceptionText.hpp"

#include <QCoreApplication>

#include <string>
#include <utility>

namespace sorabeni {

namespace {

constexpr const char* kTimeoutMessage =
    "ダウンロードがタイムアウトしました。インターネット接続を確認してください。";

// The cause in the catalogue's words, with the model's name and its folder on this computer.
QString modelLoadFailureText(const ModelLoadError& error) {
    const char* id = "model.loadFailed.filesDamaged";
    switch (error.kind()) {
    case ModelLoadError::Kind::noNetwork:
        id = "model.loadFailed.noNetwork";
        break;
    case ModelLoadError::Kind::timedOut:
        id = "model.loadFailed.timedOut";
        break;
    case ModelLoadError::Kind::hubRefused:
        id = "model.loadFailed.hubRefused";
        break;
    case ModelLoadError::Kind::filesMissing:
        id = "model.loadFailed.filesMissing";
        break;
    case ModelLoadError::Kind::filesDamaged:
        break;
    }
    // The detail is the library's English; it goes to the log with the error.
    return catalogueFormat(
        id, {QString::fromStdString(error.model()), QString::fromStdString(error.folder().string())});
}

// What the window shows for a failed load.
std::string failureMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ModelLoadError& e) {
        return modelLoadFailureText(e).toStdString();
    } catch (const platform::net::NetError& e) {
        if (e.kind() == platform::net::NetError::Kind::timedOut) return kTimeoutMessage;
        return e.description();
    } catch (...) {
        return platform::system::exceptionText(std::current_exception());
    }
}

} // namespace

void AppState::loadModel() {
    if (isLoadingModel_) {
        modelReloadPending_ = true;
        return;
    }
    setIsLoadingModel(true);
    setModelLoadProgress(0);
    setModelLoadStage({});
    setModelLoadFailed(false);
    setModelLoadFailureMessage({});
    setStatusCondition(StatusCondition::model, qtTrId("status.loadingModel"));
    const std::string folder(toRaw(settings().whisperModel()));

    static_cast<void>(transcriptionEngine()); // made on first use
    ModelLoadProgressReporter report = [target = QPointer<AppState>(this)](const std::string& stage,
                                                                           double progress) {
        postToMainThread(QCoreApplication::instance(), [target, stage, progress] {
            if (!target) return;
            target->setModelLoadProgress(progress);
            target->setModelLoadStage(QString::fromStdString(stage));
        });
    };
    runInBackground(
        this, [engine = transcriptionEngine_, folder, report] { engine->loadModel(folder, report); },
        [this, folder] { applyModelLoadSuccess(folder); },
        [this, folder](const std::exception_ptr& error) {
            detail::logAppStateFailure("model load failed", error);
            applyModelLoadFailure(folder, failureMessage(error));
        });
}

void AppState::reportModelLoadProgress(const std::string& stage, double progress) {
    postToMainThread(this, [this, stage, progress] {
        setModelLoadProgress(progress);
        setModelLoadStage(QString::fromStdString(stage));
    });
}

void AppState::applyModelLoadSuccess(const std::string& folder) {
    loadedModelFolder_ = folder;
    setIsModelLoaded(true);
    setIsLoadingModel(false);
    setModelLoadProgress(1.0);
    setStatusCondition(StatusCondition::model, {});
    if (std::exchange(modelLoadFailures_, 0) != 0) Q_EMIT modelLoadFailuresChanged();
    runPendingModelReload(folder);
    // What an earlier quit or kill left untranscribed needs the model.
    transcribeUntranscribedAudio();
}

void AppState::applyModelLoadFailure(const std::string& folder, const std::string& message) {
    setIsLoadingModel(false);
    if (isModelLoaded_) {
        // The engine keeps the model it had: meetings go on with it, and the line says why the
        // chosen one is not in use.
        setModelLoadProgress(1.0);
        setStatusCondition(
            StatusCondition::model,
            catalogueFormat("model.loadFailed.keptLoaded",
                            {QString::fromStdString(message), QString::fromStdString(loadedModelFolder_)}));
        runPendingModelReload(folder);
        return;
    }
    setModelLoadProgress(0);
    setModelLoadFailed(true);
    setModelLoadFailureMessage(QString::fromStdString(message));
    ++modelLoadFailures_;
    modelLoadFailedAt_ = std::chrono::system_clock::now();
    Q_EMIT modelLoadFailuresChanged();
    // The pane shows the failure with its reason; the status line no longer says it loads.
    setStatusCondition(StatusCondition::model, {});
    runPendingModelReload(folder);
}

void AppState::runPendingModelReload(const std::string& loadedFolder) {
    if (!std::exchange(modelReloadPending_, false)) return;
    // A second request for the model just loaded (the start-up task and the window both ask)
    // would only load it again.
    if (toRaw(settings().whisperModel()) == loadedFolder) return;
    loadModel();
}

} // namespace sorabeni
