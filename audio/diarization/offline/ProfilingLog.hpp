#pragma once

#include <string>

namespace corvandeli {

// Writes "[Profiling] <line>\n" to standard error in one write; a failed write is logged as a
// warning under `category` and otherwise ignored. Writes nothing while a host's log sink takes
// the package's lines (AppLogger::setSink): the callers log the same line at debug level, so the
// host's log has it there.
void writeProfilingLog(const std::string& line, const std::string& category);

} // namespace corvandeli
