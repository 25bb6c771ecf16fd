/*
 * Builds every settings section over the shared environment and ties them to the window's showing
 * and going. The list of devices, the skill badge and the clock are renewed by appeared(), which
 * may run again for the same window; close() runs disappeared() before it asks to be dismissed.
 */
#include "app/settingswindow/SettingsViewModel.hpp"

namespace sorabeni {

SettingsViewModel::SettingsViewModel(const SettingsWindowEnvironment& environment, QObject* parent)
    : QObject(parent), assistantSkill_(environment.settings), account_(environment.authManager),
      language_(languageChoiceBinding(environment.appState)),
      microphone_(environment.settings, environment.listInputDevices),
      recognition_(environment.appState, environment.settings),
      output_(environment.settings, environment.now), recording_(environment.appState, environment.settings),
      fileNameFormat_(fileNamePresetChoiceBinding(environment.settings)),
      editor_(editorChoiceBinding(environment.settings)), dictionary_(environment.dictionary),
      about_(environment.version) {
    // A reload only passes on the request to dismiss; unlike close(), nothing is stopped here.
    connect(&recognition_, &SettingsRecognitionModel::modelReloaded, this,
            &SettingsViewModel::dismissRequested);
}

void SettingsViewModel::appeared() {
    microphone_.readDevices();
    assistantSkill_.refresh();
    output_.startClock();
}

void SettingsViewModel::disappeared() {
    output_.stopClock();
    microphone_.stopTest();
}

void SettingsViewModel::close() {
    disappeared();
    Q_EMIT dismissRequested();
}

} // namespace sorabeni
