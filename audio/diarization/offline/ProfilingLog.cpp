/*
 * Writes one profiling line straight to standard error, but only while no log sink is set, and
 * logs a warning if the write fails.
 */
#include "audio/diarization/offline/ProfilingLog.hpp"

#include "audio/foundation/common/AppLogger.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace corvandeli {

void writeProfilingLog(const std::string& line, const std::string& category) {
    if (AppLogger::hasSink()) return;
    const std::string text = "[Profiling] " + line + "\n";
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    // A partial write counts as a failure too; the remainder isn't retried.
    if (written < 0 || static_cast<std::size_t>(written) != text.size()) {
        const std::string reason = written < 0 ? std::strerror(errno) : "short write";
        AppLogger(category).warning("Failed to write profiling log: " + reason);
    }
}

} // namespace corvandeli
