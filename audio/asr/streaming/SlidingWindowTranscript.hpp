#pragma once

// The sliding-window recognizer's texts: each window's text is either confirmed or volatile.
// Confirmation works one window late: a confirmed window promotes the text that was volatile
// before it and becomes the new volatile text itself.

#include "audio/asr/streaming/SlidingWindowAsrConfig.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvandeli {

class SlidingWindowTranscript {
public:
    // Confidence at least the threshold and at least `minContextForConfirmation` seconds
    // received (both inclusive); NaN confirms nothing.
    [[nodiscard]] static bool confirms(const SlidingWindowAsrConfig& config, float confidence,
                                       int64_t receivedSamples) noexcept;

    // Records a window's (final) text and returns the debug line that describes the change:
    // "CONFIRMED (0.9, 12.0s context): promoted to confirmed; new volatile '...'" or
    // "VOLATILE (0.5): insufficient context (8.0s) - updated volatile '...'" ("low confidence"
    // once enough audio was received).
    std::string record(const SlidingWindowAsrConfig& config, const std::string& text, float confidence,
                       int64_t receivedSamples, bool confirmed);

    // The non-empty confirmed and volatile texts joined by one space.
    [[nodiscard]] std::string joinedTranscripts() const;
    // Every window's text, in order, the empty ones left out, joined by one space: unlike the
    // two transcripts it keeps a volatile text that a later unconfirmed window replaced.
    [[nodiscard]] std::string allWindowTexts() const;
    void reset();

    [[nodiscard]] const std::string& confirmedTranscript() const noexcept { return confirmed_; }
    [[nodiscard]] const std::string& volatileTranscript() const noexcept { return volatile_; }

private:
    std::string confirmed_;
    std::string volatile_;
    std::vector<std::string> windowTexts_;
};

} // namespace corvandeli
