/*
 * Gives the settings window its texts, rows and switch states, and carries the user's choices back
 * to the settings, application state, account and dictionary. Picker rows hold a stored value and
 * a caption: an index getter looks up the row of the current value, and a choose method turns a
 * row into a value and assigns it. The change signal of the assigned object then updates the
 * window, so the choose methods signal nothing themselves. appeared() starts the clock behind the
 * sample file name, and disappeared() or close() stops it together with a running microphone test.
 */
#include "app/settings/window/SettingsViewModel.hpp"

#include "app/core/AppLog.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/settings/AssistantSkill.hpp"
#include "app/settings/window/SettingsPalette.hpp"
#include "app/settings/window/SettingsRules.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Uuid.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

namespace sorabeni {

namespace {

// Passes the length along because a string_view need not end in a zero byte.
QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The raw value serves as the caption too, so languages are shown untranslated. chooseLanguage()
// turns the same text back into a Language.
std::vector<SettingsChoiceModel::Choice> languageChoices() {
    std::vector<SettingsChoiceModel::Choice> choices;
    for (const Language language : allCases<Language>) {
        choices.push_back({.value = fromUtf8(toRaw(language)), .caption = fromUtf8(toRaw(language))});
    }
    return choices;
}

// The value is the raw model name that chooseModel() parses. The caption is looked up when the
// list is built, so it has the language in force at that moment.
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

std::vector<SettingsChoiceModel::Choice> editorChoiceList() {
    std::vector<SettingsChoiceModel::Choice> choices;
    // An empty value is the system's choice, matching an empty preferredEditor. The caption is
    // copied into a string because qtTrId needs a zero-terminated id, and the copy lives until the
    // call has returned.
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

// The dictionary entries and the version text are built from environment_, not from the parameter,
// which has been moved from by then. environment_ must therefore be initialised before both of
// them.
SettingsViewModel::SettingsViewModel(SettingsWindowEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), dictionaryEntries_(environment_.dictionary),
      versionText_(QString::fromStdString(appVersionText(environment_.version))) {
    languages_.setChoices(languageChoices());
    models_.setChoices(modelChoices());
    fileNamePresets_.setChoices(fileNamePresetChoices());
    editors_.setChoices(editorChoiceList());
    // The real devices are listed in appeared(). Until then the list has one row, whose empty
    // value matches a stored UID that is empty, meaning no choice.
    micDevices_.setChoices({{.value = {}, .caption = qtTrId("settings.mic.systemDefault")}});

    TranscriberSettings& settings = environment_.settings;
    AppState& appState = environment_.appState;
    connect(&appState, &AppState::selectedLanguageChanged, this, &SettingsViewModel::languageIndexChanged);
    connect(&settings, &TranscriberSettings::selectedMicDeviceUIDChanged, this,
            &SettingsViewModel::micDeviceIndexChanged);
    connect(&settings, &TranscriberSettings::boostModeChanged, this,
            &SettingsViewModel::boostHelperTextChanged);
    // Only changes after the window opened count; choosing the model already set is no change.
    connect(&settings, &TranscriberSettings::whisperModelChanged, this, [this] {
        setModelChanged(true);
        Q_EMIT modelIndexChanged();
    });
    connect(&settings, &TranscriberSettings::outputDirectoryChanged, this,
            &SettingsViewModel::outputFolderChanged);
    // The pattern decides both the sample file name and which preset row is selected, so a change
    // updates the two together.
    connect(&settings, &TranscriberSettings::fileNameFormatChanged, this, [this] {
        refreshOutputDescription();
        Q_EMIT fileNamePresetIndexChanged();
    });
    // One signal covers both switch states, because the rediarization switch depends on
    // recordAudio as well as on speakerDiarizationEnabled.
    connect(&settings, &TranscriberSettings::recordAudioChanged, this,
            &SettingsViewModel::switchesEnabledChanged);
    connect(&settings, &TranscriberSettings::speakerDiarizationEnabledChanged, this, [this] {
        Q_EMIT switchesEnabledChanged();
        // Switching off calls nothing: the status follows at the next session start.
        if (environment_.settings.speakerDiarizationEnabled())
            environment_.appState.preloadSpeakerDiarization();
    });
    connect(&settings, &TranscriberSettings::preferredEditorChanged, this,
            &SettingsViewModel::editorIndexChanged);
    connect(&environment_.authManager, &AuthManager::currentUserChanged, this,
            &SettingsViewModel::accountChanged);
    connect(&micTester_, &MicTester::levelChanged, this, &SettingsViewModel::levelChanged);
    connect(&micTester_, &MicTester::isTestingChanged, this, &SettingsViewModel::micTestButtonTextChanged);

    // The sample name contains the current time, and a pattern may show seconds, so it is
    // recomputed each second. With "yyyyMMdd_HHmm" the text changes once a minute, and the ticks
    // in between signal nothing.
    clock_.setInterval(std::chrono::seconds(1));
    connect(&clock_, &QTimer::timeout, this, &SettingsViewModel::refreshOutputDescription);

    // Fills both values now, so that they can be read before appeared() has run.
    refreshSkillInstalled();
    refreshOutputDescription();
}

// Ends a microphone test if the object goes away without disappeared() or close(), while its
// members still exist.
SettingsViewModel::~SettingsViewModel() {
    micTester_.stop();
}

bool SettingsViewModel::signedIn() const {
    return environment_.authManager.currentUser().has_value();
}

QString SettingsViewModel::userName() const {
    const auto& user = environment_.authManager.currentUser();
    return user ? QString::fromStdString(user->name) : QString();
}

QString SettingsViewModel::userEmail() const {
    const auto& user = environment_.authManager.currentUser();
    return user ? QString::fromStdString(user->email) : QString();
}

QUrl SettingsViewModel::userPictureUrl() const {
    const auto& user = environment_.authManager.currentUser();
    // A user without a picture gives the same empty URL as no user at all.
    if (!user || !user->pictureURL) return {};
    return QUrl(QString::fromStdString(*user->pictureURL));
}

// Goes through the raw value, since that is what the rows hold. A reordered list needs no change
// here.
int SettingsViewModel::languageIndex() const {
    return languages_.indexOf(fromUtf8(toRaw(environment_.appState.selectedLanguage())));
}

int SettingsViewModel::micDeviceIndex() const {
    return micDevices_.indexOf(environment_.settings.selectedMicDeviceUID());
}

QString SettingsViewModel::micTestButtonText() const {
    return micTester_.isTesting() ? qtTrId("settings.mic.stop") : qtTrId("settings.mic.test");
}

double SettingsViewModel::levelRatio() const {
    return micLevelRatio(micTester_.level());
}

// The colour follows from the level in steps: level to ratio, ratio to tone, tone to colour. It
// starts from the same ratio as levelRatio(), so the bar's length and colour agree.
QColor SettingsViewModel::levelFillColor() const {
    return micLevelColor(micLevelTone(micLevelRatio(micTester_.level())));
}

bool SettingsViewModel::micActive() const {
    return isMicLevelActive(micTester_.level());
}

QString SettingsViewModel::micStatusText() const {
    return micActive() ? qtTrId("settings.mic.active") : qtTrId("settings.mic.silent");
}

QString SettingsViewModel::boostHelperText() const {
    return environment_.settings.boostMode() ? qtTrId("settings.recognition.boostOnDescription")
                                             : qtTrId("settings.recognition.boostOffDescription");
}

int SettingsViewModel::modelIndex() const {
    return models_.indexOf(fromUtf8(toRaw(environment_.settings.whisperModel())));
}

QString SettingsViewModel::outputFolderText() const {
    return QString::fromStdString(
        homeAbbreviatedPath(environment_.settings.outputDirectory().toStdString(), homeFolder()));
}

QUrl SettingsViewModel::outputFolderUrl() const {
    return QUrl::fromLocalFile(environment_.settings.outputDirectory());
}

bool SettingsViewModel::diarizationSwitchEnabled() const {
    return environment_.settings.recordAudio();
}

// Needs recording and diarization both on. With the defaults, recording on and diarization off,
// the diarization switch can be used and this one can't. Only the switch is disabled; the stored
// setting keeps its value.
bool SettingsViewModel::rediarizationSwitchEnabled() const {
    return environment_.settings.recordAudio() && environment_.settings.speakerDiarizationEnabled();
}

int SettingsViewModel::fileNamePresetIndex() const {
    return fileNamePresets_.indexOf(environment_.settings.fileNameFormat());
}

int SettingsViewModel::editorIndex() const {
    return editors_.indexOf(environment_.settings.preferredEditor());
}

void SettingsViewModel::setNewWord(const QString& value) {
    if (value == newWord_) return;
    newWord_ = value;
    Q_EMIT newWordChanged();
}

void SettingsViewModel::setNewCategory(const QString& value) {
    if (value == newCategory_) return;
    newCategory_ = value;
    Q_EMIT newCategoryChanged();
}

// Asks the dictionary's own rule, so the window and addDictionaryEntry() accept the same words.
bool SettingsViewModel::canAddDictionaryEntry() const {
    return UserDictionary::acceptsWord(newWord_.toStdString());
}

void SettingsViewModel::appeared() {
    std::vector<SettingsChoiceModel::Choice> choices = {
        {.value = {}, .caption = qtTrId("settings.mic.systemDefault")}};
    // Devices are listed anew each time the window appears, because they can be plugged in or
    // removed in between. They follow the system default, which stays at row 0.
    for (const MicDevice& device : environment_.listInputDevices()) {
        choices.push_back(
            {.value = QString::fromStdString(device.uid), .caption = QString::fromStdString(device.name)});
    }
    micDevices_.setChoices(std::move(choices));
    // The stored UID hasn't changed, but its row may have. With "mic-1" stored and listed as the
    // first device, its row is 1, which didn't exist before the list was filled.
    Q_EMIT micDeviceIndexChanged();
    // The skill's files can be added or deleted outside the application, so the disk is looked at
    // again.
    refreshSkillInstalled();
    refreshOutputDescription();
    clock_.start();
}

void SettingsViewModel::disappeared() {
    clock_.stop();
    micTester_.stop();
}

// Stops the clock and the test before asking for dismissal, without relying on disappeared() to
// follow. If it does follow, the second stop of the timer has no effect.
void SettingsViewModel::close() {
    clock_.stop();
    micTester_.stop();
    Q_EMIT dismissRequested();
}

void SettingsViewModel::installSkill() {
    try {
        installAssistantSkill(environment_.settings.outputDirectory().toStdString(),
                              environment_.settings.skillLocation());
    } catch (const std::exception& error) {
        logError("SettingsView", "Skill install failed", error);
    }
    // Runs after success and failure alike, so the window shows what is on disk and not what was
    // attempted. A failure itself goes to the log only.
    refreshSkillInstalled();
}

// Returns no result; the account texts are updated when currentUserChanged arrives.
void SettingsViewModel::signIn() {
    environment_.authManager.signIn();
}

void SettingsViewModel::signOut() {
    environment_.authManager.signOut();
}

void SettingsViewModel::chooseLanguage(int row) {
    const QString* raw = languages_.valueAt(row);
    if (raw == nullptr) return;
    if (const auto language = fromRaw<Language>(raw->toStdString())) {
        environment_.appState.setSelectedLanguage(*language);
    }
}

void SettingsViewModel::chooseMicDevice(int row) {
    const QString* uid = micDevices_.valueAt(row);
    // A row without a value is ignored. Row 0 does have one, the empty UID, and assigning it
    // returns to the system's default device.
    if (uid == nullptr) return;
    environment_.settings.setSelectedMicDeviceUID(*uid);
}

void SettingsViewModel::toggleMicTest() {
    if (micTester_.isTesting()) {
        micTester_.stop();
    } else {
        micTester_.start();
    }
}

// Stores the choice without loading the model. If the value changes, the handler connected in the
// constructor sets modelChanged_, which stays true until reloadModel() clears it.
void SettingsViewModel::chooseModel(int row) {
    const QString* raw = models_.valueAt(row);
    if (raw == nullptr) return;
    if (const auto model = fromRaw<WhisperModel>(raw->toStdString()))
        environment_.settings.setWhisperModel(*model);
}

void SettingsViewModel::reloadModel() {
    setModelChanged(false);
    // Comes before loadModel(), since clearing the flag afterwards could overwrite the result of a
    // load that had already finished.
    environment_.appState.setIsModelLoaded(false);
    // A request during a running load is remembered by the session object and runs after it.
    environment_.appState.loadModel();
    Q_EMIT dismissRequested();
}

void SettingsViewModel::chooseOutputFolder(const QUrl& folder) {
    // Settings hold a plain path, so a URL such as one with the http scheme can't be stored.
    if (!folder.isLocalFile()) return;
    const QString path = folder.toLocalFile();
    // setOutputDirectory() takes an empty path as the default folder, so passing it on would
    // replace the user's folder without a choice.
    if (path.isEmpty()) return;
    environment_.settings.setOutputDirectory(path);
}

void SettingsViewModel::chooseFileNamePreset(int row) {
    if (const QString* pattern = fileNamePresets_.valueAt(row))
        environment_.settings.setFileNameFormat(*pattern);
}

void SettingsViewModel::chooseEditor(int row) {
    if (const QString* editor = editors_.valueAt(row)) environment_.settings.setPreferredEditor(*editor);
}

void SettingsViewModel::addDictionaryEntry() {
    // Checked here as well, so the rule holds however the method is called, for example by the
    // return key and not a button.
    if (!canAddDictionaryEntry()) return;
    environment_.dictionary.add(newWord_.toStdString(), newCategory_.toStdString());
    // The inputs are cleared after add() has read them. The setters are used so that the window is
    // told and its fields empty.
    setNewWord({});
    setNewCategory({});
}

void SettingsViewModel::removeDictionaryEntry(const QString& entryId) {
    const auto id = platform::system::Uuid::parse(entryId.toStdString());
    // Text that is no valid id removes nothing.
    if (!id) return;
    environment_.dictionary.remove(*id);
}

void SettingsViewModel::setModelChanged(bool value) {
    if (value == modelChanged_) return;
    modelChanged_ = value;
    Q_EMIT modelChangedChanged();
}

// The skill counts as installed when its SKILL.md exists; the folder alone isn't enough. The
// overload with an error code doesn't throw, and a failed look-up gives false, the same as a
// missing file.
void SettingsViewModel::refreshSkillInstalled() {
    std::error_code error;
    const bool installed =
        std::filesystem::exists(environment_.settings.skillLocation().skillDirectory / "SKILL.md", error);
    if (installed == skillInstalled_) return;
    skillInstalled_ = installed;
    Q_EMIT skillInstalledChanged();
}

void SettingsViewModel::refreshOutputDescription() {
    // Uses the method that names real sessions, so the sample follows its fallback for a refused
    // pattern too. At 15:04 on 9 December 2026 the default pattern gives
    // "20261209_1504_transcript.md".
    const QString name = QString::fromStdString(environment_.settings.transcriptFileName(environment_.now()));
    const QString description = catalogueFormat("settings.output.filePrefix", {name});
    // The clock calls this each second, and without the comparison the window would redraw the
    // same text each time.
    if (description == outputDescription_) return;
    outputDescription_ = description;
    Q_EMIT outputDescriptionChanged();
}

void SettingsViewModel::setShowAcknowledgements(bool value) {
    // An equal value sends no signal, so a two-way binding that writes the value back comes to
    // rest.
    if (value == showAcknowledgements_) return;
    showAcknowledgements_ = value;
    Q_EMIT showAcknowledgementsChanged();
}

} // namespace sorabeni
