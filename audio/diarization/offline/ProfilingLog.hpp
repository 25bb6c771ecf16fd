#pragma once

#include <string>

namespace corvandeli {

// Writes "[Profiling] <line>\n" to standard error in one write; a failed write is logged as a
// warning under `category` and otherwise ignored.
void writeProfilingLog(const std::string& line, const std::string& category);

} // namespace corvandeli
