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
#include <QTimer>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The model's name in the catalogue's words, or the folder name for a folder that is no choice.
QString modelShownName(const std::string& folder) {
    if (const auto model = fromRaw<WhisperModel>(folder)) return QString::fromStdString(displayName(*model));
    return QString::fromStdString(folder);
}

} // namespace

void AppState::loadModel() {
    if (isLoadingModel_) {
        modelReloadPending_ = true;
        return;
    }
    // A load asked for now is for the chosen model: what stood in for it is told afresh.
    modelStandIn_.reset();
    startModelLoad(std::string(toRaw(settings().whisperModel())));
}

void AppState::startModelLoad(const std::string& folder) {
    // The program ends: nothing more is loaded, let alone downloaded.
    if (preloadStop_.stop_requested()) return;
    setIsLoadingModel(true);
    setModelLoadProgress(0);
    setModelLoadStage({});
    setModelLoadFailed(false);
    setModelLoadFailureMessage({});
    if (!modelStandIn_) setStatusCondition(StatusCondition::modelChoice, {});
    if (modelInUseTimer_ != nullptr) modelInUseTimer_->stop();
    setStatusCondition(StatusCondition::modelInUse, {});
    setStatusCondition(StatusCondition::model, qtTrId("status.loadingModel"));
    modelLoadTarget_ = folder;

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
        this,
        [engine = transcriptionEngine_, folder, report, stop = preloadStop_.get_token()] {
            engine->loadModel(folder, report, stop);
        },
        [this, folder] { applyModelLoadSuccess(folder); },
        [this, folder](const std::exception_ptr& error) {
            if (preloadStop_.stop_requested()) {
                // The program ends: no failure to show, no other model to try.
                if (isCancellation(error)) {
                    logMessage(detail::kAppStateCategory,
                               "model load stopped: the program ends (" + folder + ")");
                } else {
                    detail::logAppStateFailure("model load failed", error);
                }
                setIsLoadingModel(false);
                setStatusCondition(StatusCondition::model, {});
                return;
            }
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
    // News only where the window shows nothing else: another model in place of the one in use.
    // The first load of a start, and one after a failure, end in the pane's own view.
    const bool replacedTheModelInUse = !loadedModelFolder_.empty() && loadedModelFolder_ != folder;
    loadedModelFolder_ = folder;
    setIsModelLoaded(true);
    setIsLoadingModel(false);
    setModelLoadProgress(1.0);
    setStatusCondition(StatusCondition::model, {});
    if (std::exchange(modelLoadFailures_, 0) != 0) Q_EMIT modelLoadFailuresChanged();
    const auto standIn = std::exchange(modelStandIn_, std::nullopt);
    if (standIn) {
        // The model that runs becomes the choice, as after a failed switch: the settings name it,
        // and the next start loads it instead of failing and standing in again. A choice made
        // meanwhile is the user's and stays. The line's word on why stays for this start.
        const auto inUse = fromRaw<WhisperModel>(folder);
        if (inUse && toRaw(settings().whisperModel()) == standIn->failedFolder)
            settings().setWhisperModel(*inUse);
    } else {
        setStatusCondition(StatusCondition::modelChoice, {});
        if (replacedTheModelInUse) showModelInUse(folder);
    }
    runPendingModelReload(folder);
    // What an earlier quit or kill left untranscribed needs the model.
    transcribeUntranscribedAudio();
    if (!isLoadingModel_) Q_EMIT modelLoadSettled();
}

void AppState::applyModelLoadFailure(const std::string& folder, const std::string& message) {
    setIsLoadingModel(false);
    if (isModelLoaded_ && !modelStandIn_) {
        // The engine keeps the model it had: meetings go on with it, and the line says why the
        // chosen one is not in use. A choice that never loaded is not kept for the next start.
        setModelLoadProgress(1.0);
        setStatusCondition(StatusCondition::model, {});
        setStatusCondition(
            StatusCondition::modelChoice,
            catalogueFormat("model.loadFailed.keptLoaded",
                            {QString::fromStdString(message), modelShownName(loadedModelFolder_)}));
        const auto inUse = fromRaw<WhisperModel>(loadedModelFolder_);
        if (inUse && toRaw(settings().whisperModel()) == folder) settings().setWhisperModel(*inUse);
        runPendingModelReload(folder);
        if (!isLoadingModel_) Q_EMIT modelLoadSettled();
        return;
    }
    // Nothing in use: a complete copy of another model on disk lets meetings start, and the
    // line says which stands in and why.
    if (!modelStandIn_) {
        if (const auto other = completeModelCopyOtherThan(folder)) {
            logMessage(detail::kAppStateCategory, "loading " + *other + " in place of " + folder);
            modelStandIn_ = ModelStandIn{.failedFolder = folder, .message = message};
            setStatusCondition(StatusCondition::modelChoice,
                               catalogueFormat("model.loadFailed.standIn",
                                               {QString::fromStdString(message), modelShownName(*other)}));
            startModelLoad(*other);
            return;
        }
    }
    // The chosen model's failure is the one to tell, also when the one standing in failed too.
    const auto standIn = std::exchange(modelStandIn_, std::nullopt);
    const std::string told = standIn ? standIn->message : message;
    setStatusCondition(StatusCondition::modelChoice, {});
    setModelLoadProgress(0);
    setModelLoadFailed(true);
    setModelLoadFailureMessage(QString::fromStdString(told));
    ++modelLoadFailures_;
    modelLoadFailedAt_ = std::chrono::system_clock::now();
    Q_EMIT modelLoadFailuresChanged();
    // The pane shows the failure with its reason; the status line no longer says it loads.
    setStatusCondition(StatusCondition::model, {});
    runPendingModelReload(standIn ? standIn->failedFolder : folder);
    if (!isLoadingModel_) Q_EMIT modelLoadSettled();
}

void AppState::runPendingModelReload(const std::string& loadedFolder) {
    if (!std::exchange(modelReloadPending_, false)) return;
    // A second request for the model just loaded (the start-up task and the window both ask)
    // would only load it again; so would one for the model in use.
    const std::string_view chosen = toRaw(settings().whisperModel());
    if (chosen == loadedFolder) return;
    if (isModelLoaded_ && !modelStandIn_ && chosen == loadedModelFolder_) return;
    loadModel();
}

std::optional<std::string> AppState::completeModelCopyOtherThan(const std::string& folder) {
    // The default model keeps up with a meeting live on a CPU; a larger one falls further behind
    // every minute. allCases runs from the fastest.
    std::vector<WhisperModel> choices{kDefaultWhisperModel};
    for (const WhisperModel choice : allCases<WhisperModel>) {
        if (choice != kDefaultWhisperModel) choices.push_back(choice);
    }
    for (const WhisperModel choice : choices) {
        const std::string raw(toRaw(choice));
        if (raw != folder && transcriptionEngine().hasCompleteModelCopy(raw)) return raw;
    }
    return std::nullopt;
}

void AppState::showModelInUse(const std::string& folder) {
    if (modelInUseTimer_ == nullptr) {
        modelInUseTimer_ = new QTimer(this);
        modelInUseTimer_->setObjectName(QStringLiteral("modelInUseTimer"));
        modelInUseTimer_->setSingleShot(true);
        modelInUseTimer_->setInterval(kModelInUseShown);
        connect(modelInUseTimer_, &QTimer::timeout, this,
                [this] { setStatusCondition(StatusCondition::modelInUse, {}); });
    }
    setStatusCondition(StatusCondition::modelInUse,
                       catalogueFormat("status.modelInUse", {modelShownName(folder)}));
    modelInUseTimer_->start();
}

} // namespace sorabeni
