/*
 * Connects the settings window's sections to the objects that own the data: settings, session
 * state, account and dictionary. Most getters read the owner afresh, and a setter writes to the
 * owner, whose change signal is passed on as the model's own, so a change made elsewhere updates
 * the window in the same way. Pickers translate between rows and stored values through a choice
 * list. Owners are held by reference and must outlive the models. Device listing, the skill check
 * and the example name's clock depend on calls from outside to start or refresh them.
 */
#include "app/settingswindow/SettingsSectionModels.hpp"

#include "app/core/AppLog.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/settings/AssistantSkill.hpp"
#include "app/settingswindow/SettingsPalette.hpp"
#include "app/settingswindow/SettingsRules.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Uuid.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace sorabeni {

namespace {

// The length is passed along because a string view need not end in a null character.
QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The raw name is both value and caption. The value must keep the spelling that
// languageChoiceBinding returns as stored, or the current row is not found.
std::vector<SettingsChoiceModel::Choice> languageChoices() {
    std::vector<SettingsChoiceModel::Choice> choices;
    for (const Language language : allCases<Language>) {
        choices.push_back({.value = fromUtf8(toRaw(language)), .caption = fromUtf8(toRaw(language))});
    }
    return choices;
}

// The raw name is the value, because modelIndex looks it up and chooseModel parses it back; the
// display name is for reading only.
std::vector<SettingsChoiceModel::Choice> modelChoices() {
    std::vector<SettingsChoiceModel::Choice> choices;
    for (const WhisperModel model : allCases<WhisperModel>) {
        choices.push_back(
            {.value = fromUtf8(toRaw(model)), .caption = QString::fromStdString(displayName(model))});
    }
    return choices;
}

std::vector<SettingsChoiceModel::Choice> fileNamePresetChoices() {
    std::vector<SettingsChoiceModel::Choice> choices;
    for (const TextChoice& preset : fileNameFormatPresets) {
        choices.push_back({.value = fromUtf8(preset.value), .caption = fromUtf8(preset.caption)});
    }
    return choices;
}

// For the system's choice the caption is a catalogue id, copied into a std::string because qtTrId
// needs a null-terminated text.
std::vector<SettingsChoiceModel::Choice> editorChoiceList() {
    std::vector<SettingsChoiceModel::Choice> choices;
    for (const TextChoice& editor : editorChoices) {
        // Only the system's choice has a catalogue text; the editors are shown by name.
        const QString caption =
            editor.value.empty() ? qtTrId(std::string(editor.caption).c_str()) : fromUtf8(editor.caption);
        choices.push_back({.value = fromUtf8(editor.value), .caption = caption});
    }
    return choices;
}

std::string homeFolder() {
    return platform::system::standardFolder(platform::system::StandardFolder::home).string();
}

} // namespace

// The first look at the disk happens here, so the property is right before anything binds to it.
SettingsAssistantSkillModel::SettingsAssistantSkillModel(TranscriberSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings) {
    refresh();
}

void SettingsAssistantSkillModel::installSkill() {
    try {
        installAssistantSkill(settings_.outputDirectory().toStdString(), settings_.skillLocation());
    } catch (const std::exception& error) {
        // The error stops here, so a failed install does not throw into the QML call that started
        // it.
        logError("SettingsView", "Skill install failed", error);
    }
    // Runs after a failure as well, so the flag tells what is on disk and not what the install was
    // meant to do.
    refresh();
}

// The check is for SKILL.md itself, so an empty skill directory counts as not installed. With the
// error code overload, a path that cannot be examined gives false where the other overload would
// throw. The location is asked for anew each time, as it may differ since the last look.
void SettingsAssistantSkillModel::refresh() {
    std::error_code error;
    const bool installed =
        std::filesystem::exists(settings_.skillLocation().skillDirectory / "SKILL.md", error);
    if (installed == skillInstalled_) return;
    skillInstalled_ = installed;
    Q_EMIT skillInstalledChanged();
}

SettingsAccountModel::SettingsAccountModel(AuthManager& authManager, QObject* parent)
    : QObject(parent), authManager_(authManager) {
    // One signal covers all the account properties, since they are all derived from the current
    // user.
    connect(&authManager_, &AuthManager::currentUserChanged, this, &SettingsAccountModel::accountChanged);
}

bool SettingsAccountModel::signedIn() const {
    return authManager_.currentUser().has_value();
}

QString SettingsAccountModel::userName() const {
    const auto& user = authManager_.currentUser();
    return user ? QString::fromStdString(user->name) : QString();
}

QString SettingsAccountModel::userEmail() const {
    const auto& user = authManager_.currentUser();
    return user ? QString::fromStdString(user->email) : QString();
}

// No user and a user without a picture both give an empty address, which is what hasUserPicture
// tests for.
QUrl SettingsAccountModel::userPictureUrl() const {
    const auto& user = authManager_.currentUser();
    if (!user || !user->pictureURL) return {};
    return QUrl(QString::fromStdString(*user->pictureURL));
}

void SettingsAccountModel::signIn() {
    authManager_.signIn();
}

void SettingsAccountModel::signOut() {
    authManager_.signOut();
}

// The list is filled before watching begins, so a change signal finds rows to look up. Only the
// other three members are moved out of the binding; watch is called once here and not kept.
SettingsChoiceSectionModel::SettingsChoiceSectionModel(Binding binding, QObject* parent)
    : QObject(parent), stored_(std::move(binding.stored)), store_(std::move(binding.store)) {
    choices_.setChoices(std::move(binding.choices));
    binding.watch(this, [this] { Q_EMIT currentIndexChanged(); });
}

// The row is worked out on each read and not cached, so it cannot drift from the stored value.
int SettingsChoiceSectionModel::currentIndex() const {
    return choices_.indexOf(stored_());
}

// Emits nothing itself: the stored value's own change signal comes back through watch and moves
// the current row.
void SettingsChoiceSectionModel::choose(int row) {
    if (const QString* value = choices_.valueAt(row)) store_(*value);
}

// The lambdas keep a reference to the state, which must outlive the model built from this binding.
SettingsChoiceSectionModel::Binding languageChoiceBinding(AppState& appState) {
    return {.choices = languageChoices(),
            .stored = [&appState] { return fromUtf8(toRaw(appState.selectedLanguage())); },
            .store =
                [&appState](const QString& value) {
                    // A text that names no language is dropped, leaving the selection as it was.
                    if (const auto language = fromRaw<Language>(value.toStdString()))
                        appState.setSelectedLanguage(*language);
                },
            .watch =
                [&appState](QObject* receiver, std::function<void()> changed) {
                    // With the receiver as context, the connection ends when the model is
                    // destroyed, so the callback cannot run on a dead object.
                    QObject::connect(&appState, &AppState::selectedLanguageChanged, receiver,
                                     std::move(changed));
                }};
}

// The pattern is stored as plain text with no parsing, so a stored pattern outside the presets is
// kept and merely shows no current row.
SettingsChoiceSectionModel::Binding fileNamePresetChoiceBinding(TranscriberSettings& settings) {
    return {.choices = fileNamePresetChoices(),
            .stored = [&settings] { return settings.fileNameFormat(); },
            .store = [&settings](const QString& value) { settings.setFileNameFormat(value); },
            .watch =
                [&settings](QObject* receiver, std::function<void()> changed) {
                    QObject::connect(&settings, &TranscriberSettings::fileNameFormatChanged, receiver,
                                     std::move(changed));
                }};
}

// The stored text is compared with the choices' values, not their captions, so translating the
// system's caption does not affect the match.
SettingsChoiceSectionModel::Binding editorChoiceBinding(TranscriberSettings& settings) {
    return {.choices = editorChoiceList(),
            .stored = [&settings] { return settings.preferredEditor(); },
            .store = [&settings](const QString& value) { settings.setPreferredEditor(value); },
            .watch =
                [&settings](QObject* receiver, std::function<void()> changed) {
                    QObject::connect(&settings, &TranscriberSettings::preferredEditorChanged, receiver,
                                     std::move(changed));
                }};
}

SettingsMicrophoneModel::SettingsMicrophoneModel(TranscriberSettings& settings,
                                                 std::function<std::vector<MicDevice>()> listInputDevices,
                                                 QObject* parent)
    : QObject(parent), settings_(settings), listInputDevices_(std::move(listInputDevices)) {
    // Until readDevices runs, this is the only row, so a stored UID of a particular device has no
    // row yet.
    micDevices_.setChoices({{.value = {}, .caption = qtTrId("settings.mic.systemDefault")}});
    connect(&settings_, &TranscriberSettings::selectedMicDeviceUIDChanged, this,
            &SettingsMicrophoneModel::micDeviceIndexChanged);
    // The level signal drives the bar, its colour and the status text together; the button text
    // follows the testing state instead.
    connect(&micTester_, &MicTester::levelChanged, this, &SettingsMicrophoneModel::levelChanged);
    connect(&micTester_, &MicTester::isTestingChanged, this,
            &SettingsMicrophoneModel::micTestButtonTextChanged);
}

SettingsMicrophoneModel::~SettingsMicrophoneModel() {
    // Stopping here, in the destructor's body, means that signals sent by the stop still reach a
    // model whose members are intact.
    micTester_.stop();
}

int SettingsMicrophoneModel::micDeviceIndex() const {
    return micDevices_.indexOf(settings_.selectedMicDeviceUID());
}

QString SettingsMicrophoneModel::micTestButtonText() const {
    return micTester_.isTesting() ? qtTrId("settings.mic.stop") : qtTrId("settings.mic.test");
}

double SettingsMicrophoneModel::levelRatio() const {
    return micLevelRatio(micTester_.level());
}

// The tone is chosen from the ratio, not the raw level. Level 0.25 becomes about 0.83 and shows as
// clipping; passed in directly, 0.25 would fall in the normal band.
QColor SettingsMicrophoneModel::levelFillColor() const {
    return micLevelColor(micLevelTone(micLevelRatio(micTester_.level())));
}

// Uses the raw level, unlike the bar: its threshold of 0.001 is on that scale.
bool SettingsMicrophoneModel::micActive() const {
    return isMicLevelActive(micTester_.level());
}

QString SettingsMicrophoneModel::micStatusText() const {
    return micActive() ? qtTrId("settings.mic.active") : qtTrId("settings.mic.silent");
}

// The current row moves through the settings' change signal, so nothing is emitted here.
void SettingsMicrophoneModel::chooseMicDevice(int row) {
    const QString* uid = micDevices_.valueAt(row);
    if (uid == nullptr) return;
    settings_.setSelectedMicDeviceUID(*uid);
}

void SettingsMicrophoneModel::toggleMicTest() {
    if (micTester_.isTesting()) {
        micTester_.stop();
    } else {
        micTester_.start();
    }
}

// Builds the whole list anew, so devices that have gone disappear, and puts the system default
// back in front.
void SettingsMicrophoneModel::readDevices() {
    std::vector<SettingsChoiceModel::Choice> choices = {
        {.value = {}, .caption = qtTrId("settings.mic.systemDefault")}};
    for (const MicDevice& device : listInputDevices_()) {
        choices.push_back(
            {.value = QString::fromStdString(device.uid), .caption = QString::fromStdString(device.name)});
    }
    micDevices_.setChoices(std::move(choices));
    // The stored UID has not changed, so the settings send no signal, yet its row may have moved:
    // with rows default, A and B, a stored B is row 2, and row 1 once A is unplugged. It must
    // follow setChoices so that readers search the new list.
    Q_EMIT micDeviceIndexChanged();
}

SettingsRecognitionModel::SettingsRecognitionModel(AppState& appState, TranscriberSettings& settings,
                                                   QObject* parent)
    : QObject(parent), appState_(appState), settings_(settings) {
    models_.setChoices(modelChoices());
    connect(&settings_, &TranscriberSettings::boostModeChanged, this,
            &SettingsRecognitionModel::boostHelperTextChanged);
    // Also when the session object names the model in use again after a failed load.
    connect(&settings_, &TranscriberSettings::whisperModelChanged, this,
            &SettingsRecognitionModel::modelIndexChanged);
}

QString SettingsRecognitionModel::boostHelperText() const {
    return settings_.boostMode() ? qtTrId("settings.recognition.boostOnDescription")
                                 : qtTrId("settings.recognition.boostOffDescription");
}

int SettingsRecognitionModel::modelIndex() const {
    return models_.indexOf(fromUtf8(toRaw(settings_.whisperModel())));
}

// Only saves the choice and raises the flag; loading is left to reloadModel. The row's text is
// parsed back into a model, and one that does not parse changes nothing.
void SettingsRecognitionModel::chooseModel(int row) {
    const QString* raw = models_.valueAt(row);
    if (raw == nullptr) return;
    const auto model = fromRaw<WhisperModel>(raw->toStdString());
    // Choosing the model already set is no change.
    if (!model || *model == settings_.whisperModel()) return;
    settings_.setWhisperModel(*model);
    setModelChanged(true);
}

void SettingsRecognitionModel::reloadModel() {
    // Cleared on the request, not on success: a load that fails later does not raise the flag
    // again, only another choice does.
    setModelChanged(false);
    // The loaded model stays in use until the new one has loaded. A request during a running
    // load is remembered by the session object and runs after it. Its outcome is the main
    // window's to show.
    appState_.loadModel();
    Q_EMIT modelReloaded();
}

void SettingsRecognitionModel::setModelChanged(bool value) {
    if (value == modelChanged_) return;
    modelChanged_ = value;
    Q_EMIT modelChangedChanged();
}

// The clock is set up but not started, so an unseen window does no work each second. The refresh
// at the end fills the description before it is first read.
SettingsOutputModel::SettingsOutputModel(TranscriberSettings& settings,
                                         std::function<std::chrono::system_clock::time_point()> now,
                                         QObject* parent)
    : QObject(parent), settings_(settings), now_(std::move(now)) {
    connect(&settings_, &TranscriberSettings::outputDirectoryChanged, this,
            &SettingsOutputModel::outputFolderChanged);
    connect(&settings_, &TranscriberSettings::fileNameFormatChanged, this,
            &SettingsOutputModel::refreshOutputDescription);
    clock_.setInterval(std::chrono::seconds(1));
    connect(&clock_, &QTimer::timeout, this, &SettingsOutputModel::refreshOutputDescription);
    refreshOutputDescription();
}

// For display only: "/Users/name/Documents/Notes" with home "/Users/name" reads
// "~/Documents/Notes". Code that needs the real folder uses outputFolderUrl or the setting.
QString SettingsOutputModel::outputFolderText() const {
    return QString::fromStdString(
        homeAbbreviatedPath(settings_.outputDirectory().toStdString(), homeFolder()));
}

QUrl SettingsOutputModel::outputFolderUrl() const {
    return QUrl::fromLocalFile(settings_.outputDirectory());
}

void SettingsOutputModel::chooseOutputFolder(const QUrl& folder) {
    if (!folder.isLocalFile()) return;
    const QString path = folder.toLocalFile();
    // Keeps an address without a path from replacing the stored folder with an empty text.
    if (path.isEmpty()) return;
    settings_.setOutputDirectory(path);
}

void SettingsOutputModel::startClock() {
    // The first tick comes a second after the start, so without this the window could open with
    // the name from its last showing.
    refreshOutputDescription();
    clock_.start();
}

// Runs every second while the clock is on, but signals only when the finished text differs, so
// bindings are not evaluated again for the same name. The time comes from the function passed in,
// which lets a caller fix it.
void SettingsOutputModel::refreshOutputDescription() {
    const QString name = QString::fromStdString(settings_.transcriptFileName(now_()));
    const QString description = catalogueFormat("settings.output.filePrefix", {name});
    if (description == outputDescription_) return;
    outputDescription_ = description;
    Q_EMIT outputDescriptionChanged();
}

SettingsRecordingModel::SettingsRecordingModel(AppState& appState, TranscriberSettings& settings,
                                               QObject* parent)
    : QObject(parent), settings_(settings) {
    connect(&settings_, &TranscriberSettings::recordAudioChanged, this,
            &SettingsRecordingModel::switchesEnabledChanged);
    // The lambda also holds the session state by reference, so that must live as long as this
    // model. The switches are signalled first, then the preload is asked for.
    connect(&settings_, &TranscriberSettings::speakerDiarizationEnabledChanged, this, [this, &appState] {
        Q_EMIT switchesEnabledChanged();
        // Switching off calls nothing: the status follows at the next session start.
        if (settings_.speakerDiarizationEnabled()) appState.preloadSpeakerDiarization();
    });
}

bool SettingsRecordingModel::diarizationSwitchEnabled() const {
    return settings_.recordAudio();
}

// Needs both settings. With audio recording off, both switches are disabled even if speaker labels
// are still stored as on; that stored value is not touched.
bool SettingsRecordingModel::rediarizationSwitchEnabled() const {
    return settings_.recordAudio() && settings_.speakerDiarizationEnabled();
}

// The list model and the add and remove calls share the one dictionary object.
SettingsDictionaryModel::SettingsDictionaryModel(UserDictionary& dictionary, QObject* parent)
    : QObject(parent), dictionary_(dictionary), dictionaryEntries_(dictionary) {}

void SettingsDictionaryModel::setNewWord(const QString& value) {
    // Ignoring an equal value stops a text field bound both ways from setting off an endless round
    // of updates.
    if (value == newWord_) return;
    newWord_ = value;
    Q_EMIT newWordChanged();
}

void SettingsDictionaryModel::setNewCategory(const QString& value) {
    if (value == newCategory_) return;
    newCategory_ = value;
    Q_EMIT newCategoryChanged();
}

bool SettingsDictionaryModel::canAddDictionaryEntry() const {
    return UserDictionary::acceptsWord(newWord_.toStdString());
}

void SettingsDictionaryModel::addDictionaryEntry() {
    // Checked again here because QML can call this whatever state the button is in.
    if (!canAddDictionaryEntry()) return;
    dictionary_.add(newWord_.toStdString(), newCategory_.toStdString());
    // The fields are emptied only after the dictionary has been given their texts. Emptying the
    // word also signals canAddDictionaryEntry, which shares its signal.
    setNewWord({});
    setNewCategory({});
}

// An id text that is not a valid UUID removes nothing.
void SettingsDictionaryModel::removeDictionaryEntry(const QString& entryId) {
    const auto id = platform::system::Uuid::parse(entryId.toStdString());
    if (!id) return;
    dictionary_.remove(*id);
}

// The text is made once, as the version cannot change while the program runs. A missing build
// number shows as "1.4.2 (?)".
SettingsAboutModel::SettingsAboutModel(const BundleVersion& version, QObject* parent)
    : QObject(parent), versionText_(QString::fromStdString(appVersionText(version))) {}

void SettingsAboutModel::setShowAcknowledgements(bool value) {
    if (value == showAcknowledgements_) return;
    showAcknowledgements_ = value;
    Q_EMIT showAcknowledgementsChanged();
}

} // namespace sorabeni
