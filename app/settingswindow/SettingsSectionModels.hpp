#pragma once

// The view models of the settings window's sections, one per section, each holding what its
// section shows and decides; the window's SettingsViewModel makes them and the section's QML
// binds to its own. Settings live in TranscriberSettings and are written at once. Main thread
// only.

#include "app/services/AuthManager.hpp"
#include "app/services/CrashReportOptions.hpp"
#include "app/services/UserDictionary.hpp"
#include "app/session/AppState.hpp"
#include "app/settings/MicTester.hpp"
#include "app/settings/MicrophoneDevices.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/settingswindow/DictionaryEntryListModel.hpp"
#include "app/settingswindow/SettingsChoiceModel.hpp"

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

// Whether the coding assistant's skill is installed for the output folder, and its install.
class SettingsAssistantSkillModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(bool skillInstalled READ skillInstalled NOTIFY skillInstalledChanged)

public:
    explicit SettingsAssistantSkillModel(TranscriberSettings& settings, QObject* parent = nullptr);

    [[nodiscard]] bool skillInstalled() const { return skillInstalled_; }
    // Installs the skill for the current output folder. A failure is logged only.
    Q_INVOKABLE void installSkill();
    // Looks at the skill's folder again.
    void refresh();

Q_SIGNALS:
    void skillInstalledChanged();

private:
    TranscriberSettings& settings_;
    bool skillInstalled_ = false;
};

// The signed-in user, and signing in and out.
class SettingsAccountModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
    Q_PROPERTY(QString userName READ userName NOTIFY accountChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY accountChanged)
    Q_PROPERTY(QUrl userPictureUrl READ userPictureUrl NOTIFY accountChanged)
    Q_PROPERTY(bool hasUserPicture READ hasUserPicture NOTIFY accountChanged)

public:
    explicit SettingsAccountModel(AuthManager& authManager, QObject* parent = nullptr);

    [[nodiscard]] bool signedIn() const;
    [[nodiscard]] QString userName() const;
    [[nodiscard]] QString userEmail() const;
    // Empty without a picture.
    [[nodiscard]] QUrl userPictureUrl() const;
    [[nodiscard]] bool hasUserPicture() const { return !userPictureUrl().isEmpty(); }
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void signOut();

Q_SIGNALS:
    void accountChanged();

private:
    AuthManager& authManager_;
};

// A section that is one choice in a list: the spoken language, the transcript file name's
// pattern and the editor transcripts open in. It holds the list, shows the row of the stored value
// and stores the value of a chosen row; what is stored, and where, its Binding says.
class SettingsChoiceSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(sorabeni::SettingsChoiceModel* choices READ choices CONSTANT)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentIndexChanged)

public:
    struct Binding {
        std::vector<SettingsChoiceModel::Choice> choices;
        // The stored value, as the choices' values spell it.
        std::function<QString()> stored;
        // Stores the value of a chosen row.
        std::function<void(const QString& value)> store;
        // Calls `changed` (in `receiver`'s thread) whenever the stored value changes.
        std::function<void(QObject* receiver, std::function<void()> changed)> watch;
    };

    explicit SettingsChoiceSectionModel(Binding binding, QObject* parent = nullptr);

    [[nodiscard]] SettingsChoiceModel* choices() { return &choices_; }
    // -1 when the stored value is none of the choices.
    [[nodiscard]] int currentIndex() const;
    // Stores the value of `row` of `choices`; nothing for a row outside the list.
    Q_INVOKABLE void choose(int row);

Q_SIGNALS:
    void currentIndexChanged();

private:
    std::function<QString()> stored_;
    std::function<void(const QString&)> store_;
    SettingsChoiceModel choices_;
};

// The spoken language of `appState`, one choice per language.
[[nodiscard]] SettingsChoiceSectionModel::Binding languageChoiceBinding(AppState& appState);
// The transcript file name's pattern among the presets.
[[nodiscard]] SettingsChoiceSectionModel::Binding fileNamePresetChoiceBinding(TranscriberSettings& settings);
// The editor transcripts open in: the system's choice, then the editors by name.
[[nodiscard]] SettingsChoiceSectionModel::Binding editorChoiceBinding(TranscriberSettings& settings);

// The microphone: the chosen input, the level test and the boost switch's setting.
class SettingsMicrophoneModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(sorabeni::TranscriberSettings* settings READ settings CONSTANT)
    Q_PROPERTY(sorabeni::MicTester* micTester READ micTester CONSTANT)
    Q_PROPERTY(sorabeni::SettingsChoiceModel* micDevices READ micDevices CONSTANT)
    Q_PROPERTY(int micDeviceIndex READ micDeviceIndex NOTIFY micDeviceIndexChanged)
    Q_PROPERTY(QString micTestButtonText READ micTestButtonText NOTIFY micTestButtonTextChanged)
    Q_PROPERTY(double levelRatio READ levelRatio NOTIFY levelChanged)
    Q_PROPERTY(QColor levelFillColor READ levelFillColor NOTIFY levelChanged)
    Q_PROPERTY(bool micActive READ micActive NOTIFY levelChanged)
    Q_PROPERTY(QString micStatusText READ micStatusText NOTIFY levelChanged)

public:
    SettingsMicrophoneModel(TranscriberSettings& settings,
                            std::function<std::vector<MicDevice>()> listInputDevices,
                            QObject* parent = nullptr);
    ~SettingsMicrophoneModel() override; // stops the test

    [[nodiscard]] TranscriberSettings* settings() const { return &settings_; }
    [[nodiscard]] MicTester* micTester() { return &micTester_; }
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

    // Stores the UID of `row` of `micDevices`. The system's default input stays as it is: capture
    // makes the choice the default when it next starts, and the level test hears the default.
    Q_INVOKABLE void chooseMicDevice(int row);
    // Stops a running test, else starts one.
    Q_INVOKABLE void toggleMicTest();
    // Lists the input devices again.
    void readDevices();
    void stopTest() { micTester_.stop(); }

Q_SIGNALS:
    void micDeviceIndexChanged();
    void micTestButtonTextChanged();
    void levelChanged();

private:
    TranscriberSettings& settings_;
    std::function<std::vector<MicDevice>()> listInputDevices_;
    MicTester micTester_;
    SettingsChoiceModel micDevices_;
};

// The on-device model, its reload, and the boost switch's explanation.
class SettingsRecognitionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(sorabeni::TranscriberSettings* settings READ settings CONSTANT)
    Q_PROPERTY(QString boostHelperText READ boostHelperText NOTIFY boostHelperTextChanged)
    Q_PROPERTY(sorabeni::SettingsChoiceModel* models READ models CONSTANT)
    Q_PROPERTY(int modelIndex READ modelIndex NOTIFY modelIndexChanged)
    Q_PROPERTY(bool modelChanged READ modelChanged NOTIFY modelChangedChanged)

public:
    SettingsRecognitionModel(AppState& appState, TranscriberSettings& settings, QObject* parent = nullptr);

    [[nodiscard]] TranscriberSettings* settings() const { return &settings_; }
    [[nodiscard]] QString boostHelperText() const;
    [[nodiscard]] SettingsChoiceModel* models() { return &models_; }
    [[nodiscard]] int modelIndex() const;
    // A model was chosen since the window opened and has not been reloaded.
    [[nodiscard]] bool modelChanged() const { return modelChanged_; }
    // The user's choice in the picker: saved at once, loaded by the reload or at the next start.
    Q_INVOKABLE void chooseModel(int row);
    // Loads the chosen model through the session object, then signals modelReloaded: the window
    // closes at once, and the main window shows the load's progress and outcome. The model in use
    // stays until the new one has loaded.
    Q_INVOKABLE void reloadModel();

Q_SIGNALS:
    void boostHelperTextChanged();
    void modelIndexChanged();
    void modelChangedChanged();
    // The window closes after a reload.
    void modelReloaded();

private:
    void setModelChanged(bool value);

    AppState& appState_;
    TranscriberSettings& settings_;
    SettingsChoiceModel models_;
    bool modelChanged_ = false;
};

// Where transcripts are saved, and the name a session starting now would get.
class SettingsOutputModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(QString outputDescription READ outputDescription NOTIFY outputDescriptionChanged)
    Q_PROPERTY(QString outputFolderText READ outputFolderText NOTIFY outputFolderChanged)
    Q_PROPERTY(QUrl outputFolderUrl READ outputFolderUrl NOTIFY outputFolderChanged)

public:
    SettingsOutputModel(TranscriberSettings& settings,
                        std::function<std::chrono::system_clock::time_point()> now,
                        QObject* parent = nullptr);

    // The output section's explanation, naming the file a session starting now would get.
    [[nodiscard]] QString outputDescription() const { return outputDescription_; }
    // The output folder with the home folder written "~".
    [[nodiscard]] QString outputFolderText() const;
    // Where the folder chooser starts.
    [[nodiscard]] QUrl outputFolderUrl() const;
    // Stores the local folder `folder` (from the folder chooser) as the output folder; anything
    // that is not a local folder address changes nothing.
    Q_INVOKABLE void chooseOutputFolder(const QUrl& folder);
    // While the window is shown the example name follows the clock.
    void startClock();
    void stopClock() { clock_.stop(); }

Q_SIGNALS:
    void outputDescriptionChanged();
    void outputFolderChanged();

private:
    void refreshOutputDescription();

    TranscriberSettings& settings_;
    std::function<std::chrono::system_clock::time_point()> now_;
    QString outputDescription_;
    // While the window is shown, keeps the example name on the current minute: a window left
    // open would otherwise name a file of the past.
    QTimer clock_;
};

// Recording and speaker labels: which switches can be changed.
class SettingsRecordingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(sorabeni::TranscriberSettings* settings READ settings CONSTANT)
    Q_PROPERTY(bool diarizationSwitchEnabled READ diarizationSwitchEnabled NOTIFY switchesEnabledChanged)
    Q_PROPERTY(bool rediarizationSwitchEnabled READ rediarizationSwitchEnabled NOTIFY switchesEnabledChanged)

public:
    // Switching speaker labels on loads their models through `appState` ahead of the next session.
    SettingsRecordingModel(AppState& appState, TranscriberSettings& settings, QObject* parent = nullptr);

    [[nodiscard]] TranscriberSettings* settings() const { return &settings_; }
    [[nodiscard]] bool diarizationSwitchEnabled() const;
    [[nodiscard]] bool rediarizationSwitchEnabled() const;

Q_SIGNALS:
    void switchesEnabledChanged();

private:
    TranscriberSettings& settings_;
};

// The term dictionary: its entries and the word being typed.
class SettingsDictionaryModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(sorabeni::DictionaryEntryListModel* dictionaryEntries READ dictionaryEntries CONSTANT)
    Q_PROPERTY(QString newWord READ newWord WRITE setNewWord NOTIFY newWordChanged)
    Q_PROPERTY(QString newCategory READ newCategory WRITE setNewCategory NOTIFY newCategoryChanged)
    Q_PROPERTY(bool canAddDictionaryEntry READ canAddDictionaryEntry NOTIFY newWordChanged)

public:
    explicit SettingsDictionaryModel(UserDictionary& dictionary, QObject* parent = nullptr);

    [[nodiscard]] DictionaryEntryListModel* dictionaryEntries() { return &dictionaryEntries_; }
    [[nodiscard]] QString newWord() const { return newWord_; }
    [[nodiscard]] QString newCategory() const { return newCategory_; }
    void setNewWord(const QString& value);
    void setNewCategory(const QString& value);
    [[nodiscard]] bool canAddDictionaryEntry() const;
    // Adds the typed word and category, then empties both fields. Nothing for a blank word.
    Q_INVOKABLE void addDictionaryEntry();
    // Removes every entry with this id (text form) and saves.
    Q_INVOKABLE void removeDictionaryEntry(const QString& entryId);

Q_SIGNALS:
    void newWordChanged();
    void newCategoryChanged();

private:
    UserDictionary& dictionary_;
    DictionaryEntryListModel dictionaryEntries_;
    QString newWord_;
    QString newCategory_;
};

// The version and the licence sheet.
class SettingsAboutModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    // The licence sheet is shown over the window while this is true.
    Q_PROPERTY(bool showAcknowledgements READ showAcknowledgements WRITE setShowAcknowledgements NOTIFY
                   showAcknowledgementsChanged)

public:
    explicit SettingsAboutModel(const BundleVersion& version, QObject* parent = nullptr);

    [[nodiscard]] QString versionText() const { return versionText_; }
    [[nodiscard]] bool showAcknowledgements() const { return showAcknowledgements_; }
    void setShowAcknowledgements(bool value);

Q_SIGNALS:
    void showAcknowledgementsChanged();

private:
    QString versionText_;
    bool showAcknowledgements_ = false;
};

} // namespace sorabeni
