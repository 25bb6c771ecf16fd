/*
 * Formats the message in a helper because std::runtime_error takes its text only at construction,
 * before kind_ is set.
 */
#include "audio/asr/streaming/CommitLayerError.hpp"

#include <sstream>

namespace corvandeli {

namespace {
std::string describe(double seconds) {
    std::ostringstream out;
    out << "Invalid debounce timeout: " << seconds;
    return out.str();
}
} // namespace

CommitLayerError::CommitLayerError(Kind kind, double seconds)
    : std::runtime_error(describe(seconds)), kind_(kind) {}

} // namespace corvandeli
