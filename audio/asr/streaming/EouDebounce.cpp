/*
 * Confirms the end of an utterance once it has been reported without new tokens for long enough,
 * measured in samples. observe is called once per window with a running sample total; the first
 * qualifying window starts the timer and later ones compare against it.
 */
#include "audio/asr/streaming/EouDebounce.hpp"

#include "audio/foundation/common/ASRTypes.hpp"

namespace corvandeli {

namespace {

// Returns its argument so that it can validate in the initializer list, and throws before
// setDebounceMs assigns, which keeps the old value.
int64_t checked(int64_t debounceMs) {
    if (debounceMs < 0)
        throw ASRError(ASRError::Kind::processingFailed,
                       "Invalid end-of-utterance debounce: " + std::to_string(debounceMs) + "ms");
    return debounceMs;
}

} // namespace

EouDebounce::EouDebounce(int64_t debounceMs) : debounceMs_(checked(debounceMs)) {}

void EouDebounce::setDebounceMs(int64_t debounceMs) {
    debounceMs_ = checked(debounceMs);
}

EouDebounce::Outcome EouDebounce::observe(bool reportsEndOfUtterance, bool producedTokens,
                                          int64_t totalSamplesProcessed, int64_t chunkIndex) {
    Outcome outcome;
    // Tokens outweigh the report. Only the timer is dropped here; a confirmation already made
    // stays until reset.
    if (!reportsEndOfUtterance || producedTokens) {
        firstDetectedAt_.reset();
        return outcome;
    }
    if (!firstDetectedAt_) {
        firstDetectedAt_ = totalSamplesProcessed;
        outcome.log.push_back("EOU candidate at chunk " + std::to_string(chunkIndex) +
                              ", starting debounce timer");
    }
    // × 1000 / 16,000 is / 16 for whole milliseconds, without the product that could overflow.
    const int64_t elapsed = (totalSamplesProcessed - *firstDetectedAt_) / 16;
    // No return after starting the timer, so a debounce of 0 confirms in that same window with
    // elapsed 0. eouDetected_ then blocks any second confirmation.
    if (elapsed >= debounceMs_ && !eouDetected_) {
        eouDetected_ = true;
        outcome.confirmedNow = true;
        outcome.log.push_back("EOU confirmed at chunk " + std::to_string(chunkIndex) + " after " +
                              std::to_string(elapsed) + "ms silence");
    }
    return outcome;
}

void EouDebounce::reset() noexcept {
    eouDetected_ = false;
    firstDetectedAt_.reset();
}

} // namespace corvandeli
