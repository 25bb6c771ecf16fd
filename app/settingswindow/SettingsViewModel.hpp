#pragma once

// One presentation of the settings window: the view model of each of its sections
// (SettingsSectionModels.hpp) and the window's own life. Made when the window opens and dropped
// when it closes, so the microphone tester, the device list, the typed dictionary words and the
// "model changed" mark start afresh each time. Main thread only.

#include "app/settingswindow/SettingsSectionModels.hpp"

#include <QObject>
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
    Q_PROPERTY(sorabeni::SettingsAssistantSkillModel* assistantSkill READ assistantSkill CONSTANT)
    Q_PROPERTY(sorabeni::SettingsAccountModel* account READ account CONSTANT)
    Q_PROPERTY(sorabeni::SettingsChoiceSectionModel* language READ language CONSTANT)
    Q_PROPERTY(sorabeni::SettingsMicrophoneModel* microphone READ microphone CONSTANT)
    Q_PROPERTY(sorabeni::SettingsRecognitionModel* recognition READ recognition CONSTANT)
    Q_PROPERTY(sorabeni::SettingsOutputModel* output READ output CONSTANT)
    Q_PROPERTY(sorabeni::SettingsRecordingModel* recording READ recording CONSTANT)
    Q_PROPERTY(sorabeni::SettingsChoiceSectionModel* fileNameFormat READ fileNameFormat CONSTANT)
    Q_PROPERTY(sorabeni::SettingsChoiceSectionModel* editor READ editor CONSTANT)
    Q_PROPERTY(sorabeni::SettingsDictionaryModel* dictionary READ dictionary CONSTANT)
    Q_PROPERTY(sorabeni::SettingsAboutModel* about READ about CONSTANT)

public:
    explicit SettingsViewModel(const SettingsWindowEnvironment& environment, QObject* parent = nullptr);

    [[nodiscard]] SettingsAssistantSkillModel* assistantSkill() { return &assistantSkill_; }
    [[nodiscard]] SettingsAccountModel* account() { return &account_; }
    [[nodiscard]] SettingsChoiceSectionModel* language() { return &language_; }
    [[nodiscard]] SettingsMicrophoneModel* microphone() { return &microphone_; }
    [[nodiscard]] SettingsRecognitionModel* recognition() { return &recognition_; }
    [[nodiscard]] SettingsOutputModel* output() { return &output_; }
    [[nodiscard]] SettingsRecordingModel* recording() { return &recording_; }
    [[nodiscard]] SettingsChoiceSectionModel* fileNameFormat() { return &fileNameFormat_; }
    [[nodiscard]] SettingsChoiceSectionModel* editor() { return &editor_; }
    [[nodiscard]] SettingsDictionaryModel* dictionary() { return &dictionary_; }
    [[nodiscard]] SettingsAboutModel* about() { return &about_; }

    // Each time the window is shown: reads the input devices and what the window shows of files
    // and the clock.
    Q_INVOKABLE void appeared();
    // When the window goes, however it is closed: stops the microphone test.
    Q_INVOKABLE void disappeared();
    // The close button and Escape: stops the microphone test, then asks to be dismissed.
    Q_INVOKABLE void close();

Q_SIGNALS:
    // The window should close now (also after a model reload).
    void dismissRequested();

private:
    SettingsAssistantSkillModel assistantSkill_;
    SettingsAccountModel account_;
    SettingsChoiceSectionModel language_;
    SettingsMicrophoneModel microphone_;
    SettingsRecognitionModel recognition_;
    SettingsOutputModel output_;
    SettingsRecordingModel recording_;
    SettingsChoiceSectionModel fileNameFormat_;
    SettingsChoiceSectionModel editor_;
    SettingsDictionaryModel dictionary_;
    SettingsAboutModel about_;
};

} // namespace sorabeni
