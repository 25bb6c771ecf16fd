/*
 * Holds the user's settings as fields that are loaded once, at construction, and written back by
 * the setters. A setter assigns the field, signals if the value changed, and then persists it even
 * when it did not. Setting the output folder also rewrites the assistant skill's config. The last
 * two methods turn the folder, the name pattern and a date into the path of a transcript.
 */
#include "app/settings/TranscriberSettings.hpp"

#include "app/core/AppLog.hpp"
#include "platform/system/DateFormatter.hpp"
#include "platform/system/Files.hpp"

#include <exception>

namespace sorabeni {

namespace {

using platform::system::UserDefaults;

// Serves both when no pattern is stored and when the formatter rejects the stored one.
constexpr std::string_view kDefaultFileNameFormat = "yyyyMMdd_HHmm";

// The fallback stands in for a missing value only: a stored empty text comes back empty, which is
// why the output folder also goes through folderOrDefault.
QString text(const UserDefaults& defaults, std::string_view key, const QString& fallback) {
    const auto stored = defaults.value<std::string>(key);
    return stored ? QString::fromStdString(*stored) : fallback;
}

// An empty folder would be the root folder, where no write succeeds: it reads as the default, so
// the history, the settings window and the assistant skill look where the transcripts go.
QString folderOrDefault(const QString& folder) {
    return folder.isEmpty() ? TranscriberSettings::defaultOutputDirectory() : folder;
}

// value_or keeps a stored false apart from a missing value, so a setting whose fallback is true
// stays off once it was turned off.
bool boolean(const UserDefaults& defaults, std::string_view key, bool fallback) {
    return defaults.value<bool>(key).value_or(fallback);
}

// Assigns and tells observers when the value changed; persisting is the caller's next step.
template <typename T, typename Signal>
void assign(TranscriberSettings* settings, T& field, const T& value, Signal changed) {
    // An equal value signals nothing, so an observer that sets the same value again from its
    // handler starts no endless round.
    if (field == value) return;
    // Assigned before the signal, so that a slot reading the getter sees the new value.
    field = value;
    Q_EMIT(settings->*changed)();
}

} // namespace

// Loading fills the fields directly: no signal, no write to the store, no update of the skill's
// config. The fields read the member defaults_, as the parameter has been moved from, so the class
// must declare defaults_ before them.
TranscriberSettings::TranscriberSettings(UserDefaults defaults, AssistantSkillLocation skill, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), skill_(std::move(skill)),
      outputDirectory_(folderOrDefault(text(defaults_, "outputDirectory", QString()))),
      fileNameFormat_(text(defaults_, "fileNameFormat",
                           QString::fromUtf8(kDefaultFileNameFormat.data(), kDefaultFileNameFormat.size()))),
      selectedMicDeviceUID_(text(defaults_, "selectedMicDeviceUID", QString())),
      micEnabled_(boolean(defaults_, "micEnabled", true)),
      // Any other stored text loads as the default; the stored text stays until the next
      // assignment.
      whisperModel_(
          fromRaw<WhisperModel>(
              defaults_.value<std::string>("whisperModel").value_or(std::string(toRaw(kDefaultWhisperModel))))
              .value_or(kDefaultWhisperModel)),
      boostMode_(boolean(defaults_, "boostMode", false)),
      preferredEditor_(text(defaults_, "preferredEditor", QString())),
      recordAudio_(boolean(defaults_, "recordAudio", true)),
      speakerDiarizationEnabled_(boolean(defaults_, "speakerDiarizationEnabled", false)),
      offlineRediarizationEnabled_(boolean(defaults_, "offlineRediarizationEnabled", false)) {}

// The first call loads the settings. Initialization of a local static runs once, even when several
// threads arrive together.
TranscriberSettings& TranscriberSettings::shared() {
    // Never destroyed: it lives until the process ends, past the application object.
    static TranscriberSettings* const instance =
        new TranscriberSettings(UserDefaults::standard(), AssistantSkillLocation::current());
    return *instance;
}

// Only builds the path and creates no folder.
QString TranscriberSettings::defaultOutputDirectory() {
    const auto home = platform::system::standardFolder(platform::system::StandardFolder::home);
    return QString::fromStdString(home.string()) + QStringLiteral("/Documents/obsidian/Personal/06_Meetings");
}

// Exceptions from the store end here, so a setter carries on: after a failed write,
// setOutputDirectory still updates the skill's config.
void TranscriberSettings::persist(std::string_view key, const platform::system::DefaultsValue& value) {
    try {
        defaults_.set(key, value);
    } catch (const std::exception& error) {
        // The field keeps its new value for this run; the user learns of the lost write here.
        logError("TranscriberSettings", "Failed to save the setting " + std::string(key), error);
    }
}

// The store gets the text as given, the field and the skill's config the resolved folder. An empty
// value is thus stored empty and resolved to the default again at the next load.
void TranscriberSettings::setOutputDirectory(const QString& value) {
    assign(this, outputDirectory_, folderOrDefault(value), &TranscriberSettings::outputDirectoryChanged);
    persist("outputDirectory", value.toStdString());
    // Reads the field, so it must follow the assignment. It runs for an unchanged folder too,
    // which renews the config of an installed skill.
    updateAssistantSkillConfig(outputDirectory_.toStdString(), skill_);
}

// Takes any text; transcriptFileName deals with a pattern that the formatter rejects.
void TranscriberSettings::setFileNameFormat(const QString& value) {
    assign(this, fileNameFormat_, value, &TranscriberSettings::fileNameFormatChanged);
    persist("fileNameFormat", value.toStdString());
}

void TranscriberSettings::setSelectedMicDeviceUID(const QString& value) {
    assign(this, selectedMicDeviceUID_, value, &TranscriberSettings::selectedMicDeviceUIDChanged);
    persist("selectedMicDeviceUID", value.toStdString());
}

void TranscriberSettings::setMicEnabled(bool value) {
    assign(this, micEnabled_, value, &TranscriberSettings::micEnabledChanged);
    persist("micEnabled", value);
}

void TranscriberSettings::setWhisperModel(WhisperModel value) {
    assign(this, whisperModel_, value, &TranscriberSettings::whisperModelChanged);
    // The raw text is the stored format that the constructor reads through fromRaw. If a model's
    // raw text changes, values stored under the old one load as the default model.
    persist("whisperModel", toRaw(value));
}

void TranscriberSettings::setBoostMode(bool value) {
    assign(this, boostMode_, value, &TranscriberSettings::boostModeChanged);
    persist("boostMode", value);
}

void TranscriberSettings::setPreferredEditor(const QString& value) {
    assign(this, preferredEditor_, value, &TranscriberSettings::preferredEditorChanged);
    persist("preferredEditor", value.toStdString());
}

void TranscriberSettings::setRecordAudio(bool value) {
    assign(this, recordAudio_, value, &TranscriberSettings::recordAudioChanged);
    persist("recordAudio", value);
}

void TranscriberSettings::setSpeakerDiarizationEnabled(bool value) {
    assign(this, speakerDiarizationEnabled_, value, &TranscriberSettings::speakerDiarizationEnabledChanged);
    persist("speakerDiarizationEnabled", value);
}

void TranscriberSettings::setOfflineRediarizationEnabled(bool value) {
    assign(this, offlineRediarizationEnabled_, value,
           &TranscriberSettings::offlineRediarizationEnabledChanged);
    persist("offlineRediarizationEnabled", value);
}

// Formats the date with the user's pattern and adds the fixed ending by which the skill's script
// finds transcripts. With the default pattern, a time of 14:07 gives a name ending in
// "_1407_transcript.md".
std::string TranscriberSettings::transcriptFileName(std::chrono::system_clock::time_point date) const {
    std::string name;
    try {
        name = platform::system::DateFormatter(fileNameFormat_.toStdString()).string(date);
    } catch (const platform::system::DateFormatError&) {
        // A rejected pattern costs the user's naming, not the transcript: the built-in pattern
        // takes over.
        name = platform::system::DateFormatter(kDefaultFileNameFormat).string(date);
    }
    return name + "_transcript.md";
}

std::string TranscriberSettings::transcriptPath(std::chrono::system_clock::time_point date) const {
    std::string folder = outputDirectory_.toStdString();
    // An empty setting would put transcripts in the root folder, where no write succeeds.
    if (folder.empty()) folder = defaultOutputDirectory().toStdString();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Exactly one slash joins folder and name: "/srv/notes//" is cut to "/srv/notes" and gets one
    // back. The root folder "/" is left whole by the loop's size check and gets no second slash.
    if (folder != "/") folder += '/';
    return folder + transcriptFileName(date);
}

} // namespace sorabeni
