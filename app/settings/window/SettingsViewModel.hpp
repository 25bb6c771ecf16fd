#pragma once

// The state of one presentation of the settings window and every decision it makes; the window's
// QML lays this out and forwards presses here. Made when the window opens and dropped when it
// closes, so the microphone tester, the device list, the typed dictionary words and the "model
// changed" mark start afresh each time. Settings themselves live in TranscriberSettings and are
// written at once. Main thread only.

#include "app/services/AuthManager.hpp"
#include "app/services/CrashReportOptions.hpp"
#include "app/services/UserDictionary.hpp"
#include "app/session/AppState.hpp"
#include "app/settings/MicTester.hpp"
#include "app/settings/MicrophoneDevices.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/settings/window/DictionaryEntryListModel.hpp"
#include "app/settings/window/SettingsChoiceModel.hpp"

#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <vector>

namespace sorabeni {

// What the settings window works on; every object must outlive the window's model.
struct SettingsWindowEnvironment {
    AppState& appState;
    TranscriberSettings& settings;
    UserDictionary& dictionary;
    AuthManager& authManager;
    // The application's version, as the about section shows it.
    BundleVersion version;
    // The input devices, read each time the window is shown.
    std::function<std::vector<MicDevice>()> listInputDevices = sorabeni::listInputDevices;
    // The time the file-name preview is made for.
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window that presents the settings")

    // Whole window.
    Q_PROPERTY(sorabeni::TranscriberSettings* settings READ settings CONSTANT)
    Q_PROPERTY(sorabeni::MicTester* micTester READ micTester CONSTANT)

    // Assistant skill and account.
    Q_PROPERTY(bool skillInstalled READ skillInstalled NOTIFY skillInstalledChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
    Q_PROPERTY(QString userName READ userName NOTIFY accountChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY accountChanged)
    Q_PROPERTY(QUrl userPictureUrl READ userPictureUrl NOTIFY accountChanged)
    Q_PROPERTY(bool hasUserPicture READ hasUserPicture NOTIFY accountChanged)

    // Language, microphone and recognition.
    Q_PROPERTY(sorabeni::SettingsChoiceModel* languages READ languages CONSTANT)
    Q_PROPERTY(int languageIndex READ languageIndex NOTIFY languageIndexChanged)
    Q_PROPERTY(sorabeni::SettingsChoiceModel* micDevices READ micDevices CONSTANT)
    Q_PROPERTY(int micDeviceIndex READ micDeviceIndex NOTIFY micDeviceIndexChanged)
    Q_PROPERTY(QString micTestButtonText READ micTestButtonText NOTIFY micTestButtonTextChanged)
    Q_PROPERTY(double levelRatio READ levelRatio NOTIFY levelChanged)
    Q_PROPERTY(QColor levelFillColor READ levelFillColor NOTIFY levelChanged)
    Q_PROPERTY(bool micActive READ micActive NOTIFY levelChanged)
    Q_PROPERTY(QString micStatusText READ micStatusText NOTIFY levelChanged)
    Q_PROPERTY(QString boostHelperText READ boostHelperText NOTIFY boostHelperTextChanged)
    Q_PROPERTY(sorabeni::SettingsChoiceModel* models READ models CONSTANT)
    Q_PROPERTY(int modelIndex READ modelIndex NOTIFY modelIndexChanged)
    Q_PROPERTY(bool modelChanged READ modelChanged NOTIFY modelChangedChanged)

    // Output, recording, file name and editor.
    Q_PROPERTY(QString outputDescription READ outputDescription NOTIFY outputDescriptionChanged)
    Q_PROPERTY(QString outputFolderText READ outputFolderText NOTIFY outputFolderChanged)
    Q_PROPERTY(QUrl outputFolderUrl READ outputFolderUrl NOTIFY outputFolderChanged)
    Q_PROPERTY(bool diarizationSwitchEnabled READ diarizationSwitchEnabled NOTIFY switchesEnabledChanged)
    Q_PROPERTY(bool rediarizationSwitchEnabled READ rediarizationSwitchEnabled NOTIFY switchesEnabledChanged)
    Q_PROPERTY(sorabeni::SettingsChoiceModel* fileNamePresets READ fileNamePresets CONSTANT)
    Q_PROPERTY(int fileNamePresetIndex READ fileNamePresetIndex NOTIFY fileNamePresetIndexChanged)
    Q_PROPERTY(sorabeni::SettingsChoiceModel* editors READ editors CONSTANT)
    Q_PROPERTY(int editorIndex READ editorIndex NOTIFY editorIndexChanged)

    // Term dictionary.
    Q_PROPERTY(sorabeni::DictionaryEntryListModel* dictionaryEntries READ dictionaryEntries CONSTANT)
    Q_PROPERTY(QString newWord READ newWord WRITE setNewWord NOTIFY newWordChanged)
    Q_PROPERTY(QString newCategory READ newCategory WRITE setNewCategory NOTIFY newCategoryChanged)
    Q_PROPERTY(bool canAddDictionaryEntry READ canAddDictionaryEntry NOTIFY newWordChanged)

    // About.
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    // The licence sheet is shown over the window while this is true.
    Q_PROPERTY(bool showAcknowledgements READ showAcknowledgements WRITE setShowAcknowledgements NOTIFY
                   showAcknowledgementsChanged)

public:
    explicit SettingsViewModel(SettingsWindowEnvironment environment, QObject* parent = nullptr);
    ~SettingsViewModel() override; // stops the microphone test

    [[nodiscard]] TranscriberSettings* settings() const { return &environment_.settings; }
    [[nodiscard]] MicTester* micTester() { return &micTester_; }

    [[nodiscard]] bool skillInstalled() const { return skillInstalled_; }
    [[nodiscard]] bool signedIn() const;
    [[nodiscard]] QString userName() const;
    [[nodiscard]] QString userEmail() const;
    // Empty without a picture.
    [[nodiscard]] QUrl userPictureUrl() const;
    [[nodiscard]] bool hasUserPicture() const { return !userPictureUrl().isEmpty(); }

    [[nodiscard]] SettingsChoiceModel* languages() { return &languages_; }
    [[nodiscard]] int languageIndex() const;
    // "System default" (the empty UID) first, then the devices listed when the window was shown.
    [[nodiscard]] SettingsChoiceModel* micDevices() { return &micDevices_; }
    // -1 when the stored UID names no listed device.
    [[nodiscard]] int micDeviceIndex() const;
    [[nodiscard]] QString micTestButtonText() const;
    // 0 to 1: how much of the level bar is filled.
    [[nodiscard]] double levelRatio() const;
    [[nodiscard]] QColor levelFillColor() const;
    [[nodiscard]] bool micActive() const;
    [[nodiscard]] QString micStatusText() const;
    [[nodiscard]] QString boostHelperText() const;
    [[nodiscard]] SettingsChoiceModel* models() { return &models_; }
    [[nodiscard]] int modelIndex() const;
    // A model was chosen since the window opened and has not been reloaded.
    [[nodiscard]] bool modelChanged() const { return modelChanged_; }

    // The output section's explanation, naming the file a session starting now would get.
    [[nodiscard]] QString outputDescription() const { return outputDescription_; }
    // The output folder with the home folder written "~".
    [[nodiscard]] QString outputFolderText() const;
    // Where the folder chooser starts.
    [[nodiscard]] QUrl outputFolderUrl() const;
    [[nodiscard]] bool diarizationSwitchEnabled() const;
    [[nodiscard]] bool rediarizationSwitchEnabled() const;
    [[nodiscard]] SettingsChoiceModel* fileNamePresets() { return &fileNamePresets_; }
    // -1 when the stored pattern is none of the presets.
    [[nodiscard]] int fileNamePresetIndex() const;
    [[nodiscard]] SettingsChoiceModel* editors() { return &editors_; }
    // -1 when the stored editor is none of the choices.
    [[nodiscard]] int editorIndex() const;

    [[nodiscard]] DictionaryEntryListModel* dictionaryEntries() { return &dictionaryEntries_; }
    [[nodiscard]] QString newWord() const { return newWord_; }
    [[nodiscard]] QString newCategory() const { return newCategory_; }
    void setNewWord(const QString& value);
    void setNewCategory(const QString& value);
    [[nodiscard]] bool canAddDictionaryEntry() const;

    [[nodiscard]] QString versionText() const { return versionText_; }
    [[nodiscard]] bool showAcknowledgements() const { return showAcknowledgements_; }
    void setShowAcknowledgements(bool value);

    // Each time the window is shown: reads the input devices and what the window shows of files
    // and the clock.
    Q_INVOKABLE void appeared();
    // When the window goes, however it is closed: stops the microphone test.
    Q_INVOKABLE void disappeared();
    // The close button and Escape: stops the microphone test, then asks to be dismissed.
    Q_INVOKABLE void close();

    // Installs the assistant skill for the current output folder. A failure is logged only.
    Q_INVOKABLE void installSkill();
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void signOut();

    // The spoken language of `row` of `languages`.
    Q_INVOKABLE void chooseLanguage(int row);
    // Stores the UID of `row` of `micDevices`. The system's default input stays as it is: capture
    // makes the choice the default when it next starts, and the level test hears the default.
    Q_INVOKABLE void chooseMicDevice(int row);
    // Stops a running test, else starts one.
    Q_INVOKABLE void toggleMicTest();
    Q_INVOKABLE void chooseModel(int row);
    // Loads the chosen model again through the session object, then asks to be dismissed.
    Q_INVOKABLE void reloadModel();

    // Stores the local folder `folder` (from the folder chooser) as the output folder; anything
    // that is not a local folder address changes nothing.
    Q_INVOKABLE void chooseOutputFolder(const QUrl& folder);
    Q_INVOKABLE void chooseFileNamePreset(int row);
    Q_INVOKABLE void chooseEditor(int row);

    // Adds the typed word and category, then empties both fields. Nothing for a blank word.
    Q_INVOKABLE void addDictionaryEntry();
    // Removes every entry with this id (text form) and saves.
    Q_INVOKABLE void removeDictionaryEntry(const QString& entryId);

Q_SIGNALS:
    void skillInstalledChanged();
    void accountChanged();
    void languageIndexChanged();
    void micDeviceIndexChanged();
    void micTestButtonTextChanged();
    void levelChanged();
    void boostHelperTextChanged();
    void modelIndexChanged();
    void modelChangedChanged();
    void outputDescriptionChanged();
    void outputFolderChanged();
    void switchesEnabledChanged();
    void fileNamePresetIndexChanged();
    void editorIndexChanged();
    void newWordChanged();
    void newCategoryChanged();
    void showAcknowledgementsChanged();
    // The window should close now.
    void dismissRequested();

private:
    void setModelChanged(bool value);
    void refreshSkillInstalled();
    void refreshOutputDescription();

    SettingsWindowEnvironment environment_;
    MicTester micTester_;
    SettingsChoiceModel languages_;
    SettingsChoiceModel micDevices_;
    SettingsChoiceModel models_;
    SettingsChoiceModel fileNamePresets_;
    SettingsChoiceModel editors_;
    DictionaryEntryListModel dictionaryEntries_;
    bool skillInstalled_ = false;
    bool modelChanged_ = false;
    QString outputDescription_;
    // While the window is shown, keeps the output description's example name on the current
    // minute: a window left open would otherwise name a file of the past.
    QTimer clock_;
    QString newWord_;
    QString newCategory_;
    QString versionText_;
    bool showAcknowledgements_ = false;
};

} // namespace sorabeni
