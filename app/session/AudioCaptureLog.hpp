#pragma once

// The capture path's own log channel: subsystem "com.sorabeni.app", category "AudioCapture", the
// whole line as given ("[AudioCapture] ..."). Callable from any thread.

#include <string_view>

namespace sorabeni {

// At the default (notice) level: starts, stops, devices lost and found.
void logAudioCapture(std::string_view line);
// At debug level: what happens per block or per chunk.
void logAudioCaptureDebug(std::string_view line);

} // namespace sorabeni
