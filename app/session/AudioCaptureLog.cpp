/*
 * Forwards capture lines unchanged to one log object, which is built on first use under C++'s
 * thread-safe static initialisation and shared by both levels.
 */
#include "app/session/AudioCaptureLog.hpp"

#include "platform/system/SystemLog.hpp"

namespace sorabeni {

namespace {

const platform::system::SystemLog& captureLog() {
    static const platform::system::SystemLog log("com.sorabeni.app", "AudioCapture");
    return log;
}

} // namespace

void logAudioCapture(std::string_view line) {
    captureLog().notice(line);
}

void logAudioCaptureDebug(std::string_view line) {
    captureLog().debug(line);
}

} // namespace sorabeni
