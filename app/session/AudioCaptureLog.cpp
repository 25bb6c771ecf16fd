#include "app/session/AudioCaptureLog.hpp"

#include "platform/system/SystemLog.hpp"

namespace sorabeni {

void logAudioCapture(std::string_view line) {
    static const platform::system::SystemLog log("com.sorabeni.app", "AudioCapture");
    log.notice(line);
}

} // namespace sorabeni
