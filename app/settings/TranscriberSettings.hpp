#pragma once

// The user's settings: one observable field per setting, read once from the user defaults and
// written back under the field's name on every assignment (also when the value is unchanged).
// Lives on the main thread; no lock.

#include "app/settings/AssistantSkill.hpp"
#include "app/settings/WhisperModel.hpp"
#include "platform/system/UserDefaults.hpp"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <string>
#include <string_view>

namespace sorabeni {

// The model of a fresh install, and of a stored choice that names no model. Small keeps up with
// both sources live on a CPU of two cores; the larger ones lag further behind every minute.
inline constexpr WhisperModel kDefaultWhisperModel = WhisperModel::small;

class TranscriberSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")
    Q_PROPERTY(
        QString outputDirectory READ outputDirectory WRITE setOutputDirectory NOTIFY outputDirectoryChanged)
    Q_PROPERTY(
        QString fileNameFormat READ fileNameFormat WRITE setFileNameFormat NOTIFY fileNameFormatChanged)
    Q_PROPERTY(QString selectedMicDeviceUID READ selectedMicDeviceUID WRITE setSelectedMicDeviceUID NOTIFY
                   selectedMicDeviceUIDChanged)
    Q_PROPERTY(bool micEnabled READ micEnabled WRITE setMicEnabled NOTIFY micEnabledChanged)
    Q_PROPERTY(sorabeni::WhisperModel whisperModel READ whisperModel WRITE setWhisperModel NOTIFY
                   whisperModelChanged)
    Q_PROPERTY(bool boostMode READ boostMode WRITE setBoostMode NOTIFY boostModeChanged)
    Q_PROPERTY(
        QString preferredEditor READ preferredEditor WRITE setPreferredEditor NOTIFY preferredEditorChanged)
    Q_PROPERTY(bool recordAudio READ recordAudio WRITE setRecordAudio NOTIFY recordAudioChanged)
    Q_PROPERTY(bool speakerDiarizationEnabled READ speakerDiarizationEnabled WRITE
                   setSpeakerDiarizationEnabled NOTIFY speakerDiarizationEnabledChanged)
    Q_PROPERTY(bool offlineRediarizationEnabled READ offlineRediarizationEnabled WRITE
                   setOfflineRediarizationEnabled NOTIFY offlineRediarizationEnabledChanged)

public:
    // Reads every key of `defaults` once; a missing key, or a value of the wrong kind, gives
    // the field's default, and so does an empty output folder. Writes nothing. `skill` is where an installed
    // assistant skill lives; its configuration follows `outputDirectory`.
    TranscriberSettings(platform::system::UserDefaults defaults, AssistantSkillLocation skill,
                        QObject* parent = nullptr);

    // The application's one instance over the standard store, made on first use (thread-safe)
    // and kept until the process ends. Objects that need settings take them as an argument.
    [[nodiscard]] static TranscriberSettings& shared();

    // "<home>/Documents/obsidian/Personal/06_Meetings".
    [[nodiscard]] static QString defaultOutputDirectory();

    [[nodiscard]] QString outputDirectory() const { return outputDirectory_; }
    [[nodiscard]] QString fileNameFormat() const { return fileNameFormat_; }
    // Empty: no choice, capture uses the system's default input device.
    [[nodiscard]] QString selectedMicDeviceUID() const { return selectedMicDeviceUID_; }
    [[nodiscard]] bool micEnabled() const { return micEnabled_; }
    [[nodiscard]] WhisperModel whisperModel() const { return whisperModel_; }
    [[nodiscard]] bool boostMode() const { return boostMode_; }
    // A desktop application identifier, or empty for the system's choice.
    [[nodiscard]] QString preferredEditor() const { return preferredEditor_; }
    [[nodiscard]] bool recordAudio() const { return recordAudio_; }
    [[nodiscard]] bool speakerDiarizationEnabled() const { return speakerDiarizationEnabled_; }
    [[nodiscard]] bool offlineRediarizationEnabled() const { return offlineRediarizationEnabled_; }
    // Where the assistant skill whose configuration follows `outputDirectory` lives.
    [[nodiscard]] const AssistantSkillLocation& skillLocation() const { return skill_; }

    // Each setter writes its key at once. `setOutputDirectory` then updates the configuration
    // of an installed assistant skill; an empty folder is taken as the default one.
    void setOutputDirectory(const QString& value);
    void setFileNameFormat(const QString& value);
    void setSelectedMicDeviceUID(const QString& value);
    void setMicEnabled(bool value);
    void setWhisperModel(WhisperModel value);
    void setBoostMode(bool value);
    void setPreferredEditor(const QString& value);
    void setRecordAudio(bool value);
    void setSpeakerDiarizationEnabled(bool value);
    void setOfflineRediarizationEnabled(bool value);

    // The transcript file of a session that starts at `date`: `outputDirectory`, one "/", the
    // date formatted by `fileNameFormat` (current locale and time zone), "_transcript.md".
    // Creates nothing and never fails: a pattern the formatter refuses is replaced by the
    // default pattern, so sessions never share one file by accident.
    [[nodiscard]] std::string transcriptPath(std::chrono::system_clock::time_point date) const;
    // The file-name part of transcriptPath: what a session starting at `date` is named.
    [[nodiscard]] std::string transcriptFileName(std::chrono::system_clock::time_point date) const;

Q_SIGNALS:
    void outputDirectoryChanged();
    void fileNameFormatChanged();
    void selectedMicDeviceUIDChanged();
    void micEnabledChanged();
    void whisperModelChanged();
    void boostModeChanged();
    void preferredEditorChanged();
    void recordAudioChanged();
    void speakerDiarizationEnabledChanged();
    void offlineRediarizationEnabledChanged();

private:
    void persist(std::string_view key, const platform::system::DefaultsValue& value);

    platform::system::UserDefaults defaults_;
    AssistantSkillLocation skill_;
    QString outputDirectory_;
    QString fileNameFormat_;
    QString selectedMicDeviceUID_;
    bool micEnabled_ = true;
    WhisperModel whisperModel_ = kDefaultWhisperModel;
    bool boostMode_ = false;
    QString preferredEditor_;
    bool recordAudio_ = true;
    bool speakerDiarizationEnabled_ = false;
    bool offlineRediarizationEnabled_ = false;
};

} // namespace sorabeni
