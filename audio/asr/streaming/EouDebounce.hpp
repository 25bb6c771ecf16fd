#pragma once

// The end-of-utterance rule of the cache-aware end-of-utterance engine: the model's
// end-of-utterance token must persist, in windows without new tokens, for the debounce time of
// audio before the end of the utterance is confirmed, once. Time is counted in processed
// samples, so the rule never reads a clock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvandeli {

class EouDebounce {
public:
    struct Outcome {
        bool confirmedNow = false;    // the end of the utterance was confirmed by this window
        std::vector<std::string> log; // "EOU candidate at chunk N, starting debounce timer" (debug),
                                      // "EOU confirmed at chunk N after Ems silence" (info)
    };

    // Throws ASRError processingFailed for a negative debounce.
    explicit EouDebounce(int64_t debounceMs);
    void setDebounceMs(int64_t debounceMs); // from the next window on; same refusal

    // One processed window: whether the decoder reported the end of utterance, whether the
    // window produced tokens, the samples processed so far and the window's index.
    Outcome observe(bool reportsEndOfUtterance, bool producedTokens, int64_t totalSamplesProcessed,
                    int64_t chunkIndex);
    void reset() noexcept;

    [[nodiscard]] int64_t debounceMs() const noexcept { return debounceMs_; }
    [[nodiscard]] bool eouDetected() const noexcept { return eouDetected_; }
    [[nodiscard]] std::optional<int64_t> eouFirstDetectedAt() const noexcept { return firstDetectedAt_; }

private:
    int64_t debounceMs_ = 0;
    bool eouDetected_ = false;
    std::optional<int64_t> firstDetectedAt_;
};

} // namespace corvandeli
