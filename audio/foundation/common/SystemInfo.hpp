#pragma once

// A one-line description of the host for the log lines of model loading, written once per process
// by the first component that loads a model, and the process's memory figures.

#include <cstdint>
#include <optional>
#include <string>

#include "audio/foundation/common/AppLogger.hpp"

namespace corvandeli::SystemInfo {

// "<system> <version>, arch=<arch>, chip=<processor>, cores=<online>/<all>, mem=<size>,
// rosetta=false". Never fails.
[[nodiscard]] std::string summary();
// Logs "Host environment: " + summary() at info level the first time it is called in the process,
// from any component; later calls log nothing.
void logOnce(const AppLogger& logger);
// Resident memory of the process in bytes, now and at its peak; nothing when unreadable.
[[nodiscard]] std::optional<uint64_t> currentResidentMemoryBytes();
[[nodiscard]] std::optional<uint64_t> peakResidentMemoryBytes();

} // namespace corvandeli::SystemInfo
