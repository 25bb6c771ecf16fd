#pragma once

// What the program does once its window is shown: fit the window to the screen, and the
// start-up task (model load, removal of an obsolete folder, the two diarizer preloads). Also the
// choice of a font that can show Japanese.

class QGuiApplication;
class QWindow;

namespace sorabeni {

class AppState;

// Sets the window's frame to its screen's available area (the screen less panels and docks);
// leaves it as it is without a screen.
void fitWindowToScreen(QWindow& window);

// Removes "Sorabeni/speakers" under the Application Support folder when anything is there, and
// logs it (even when the removal fails). Does nothing when the path holds nothing.
void removeObsoleteSpeakerProfiles();

// On the main thread, without waiting on anything: starts the model load, removes the obsolete
// folder, preloads the live diarizer (it follows its setting itself), and starts the offline
// diarizer's preload in the background whatever its setting. A quit stops them
// (AppState::stopPreloads).
void runStartUpTask(AppState& appState);

// Uses Noto Sans CJK JP for the interface when the default font cannot show Japanese and that
// font is installed.
void useJapaneseCapableFont(QGuiApplication& application);

} // namespace sorabeni
