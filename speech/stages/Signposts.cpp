/*
 * Writes paired begin and end marks for timed work through the platform signposter; the interval
 * functions check the enabled flag first, since emitBegin and emitEnd send without looking at it.
 */
#include "speech/stages/Signposts.hpp"

#include <cstdlib>

namespace velonskrit {

namespace {

// Read when a signposter is constructed, so a later change of the variable does not reach it. The
// exact text "0" turns signposts off, while "00" turns them on.
bool signpostsEnabledByEnvironment() {
    const char* value = std::getenv("SORABENI_SIGNPOSTS");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

} // namespace

OSSignposter::OSSignposter(std::string subsystem, std::string category)
    : signposter_(std::move(subsystem), std::move(category)), enabled_(signpostsEnabledByEnvironment()) {}

void OSSignposter::emitBegin(std::string_view name, uint64_t id, std::string_view message) const {
    signposter_.emitBegin(name, id, message);
}

void OSSignposter::emitEnd(std::string_view name, uint64_t id, std::string_view message) const {
    signposter_.emitEnd(name, id, message);
}

// A function-local static is initialised once even under concurrent first calls, and its callers
// share one enabled flag.
OSSignposter& audioEncodingSignposter() {
    static OSSignposter signposter("com.quorin.velonskrit", "AudioEncoding");
    return signposter;
}

OSSignposter& featureExtractorSignposter() {
    static OSSignposter signposter("com.quorin.velonskrit", "FeatureExtractor");
    return signposter;
}

OSSignposter& transcribeTaskSignposter() {
    static OSSignposter signposter("com.quorin.velonskrit", "TranscribeTask");
    return signposter;
}

OSSignpostIntervalState beginSignpostInterval(std::string_view name, OSSignposter& signposter) {
    // The id is made even while signposts are off, so an interval begun then still has one if they
    // are enabled before its end.
    const OSSignpostIntervalState state{.signpostID = signposter.makeSignpostID(), .isOpen = true};
    if (signposter.isEnabled()) signposter.emitBegin(name, state.signpostID, "");
    return state;
}

void endSignpostInterval(std::string_view name, OSSignpostIntervalState& interval, OSSignposter& signposter) {
    if (!signposter.isEnabled()) return;
    // The old value has to be saved before the flag is cleared, or the first end would be marked
    // as an error too.
    const bool wasOpen = interval.isOpen;
    interval.isOpen = false;
    signposter.emitEnd(name, interval.signpostID, wasOpen ? "" : "[Error] Interval already ended");
}

} // namespace velonskrit
