#pragma once

// The capture path's own log channel: subsystem "com.sorabeni.app", category "AudioCapture",
// default level, the whole line as given ("[AudioCapture] ..."). Callable from any thread.

#include <string_view>

namespace sorabeni {

void logAudioCapture(std::string_view line);

} // namespace sorabeni
