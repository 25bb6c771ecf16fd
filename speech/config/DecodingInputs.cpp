/*
 * Rewinds a decoder's arrays in place to the end of a prefilled prompt, and judges a finished
 * decoding by thresholds that may each be absent.
 */
#include "speech/config/DecodingInputs.hpp"

#include "speech/config/DecodingOptions.hpp"

#include <algorithm>

namespace velonskrit {

void DecodingInputs::reset(int64_t prefilledCacheSize, int64_t maxTokenContext) {
    // Stored as given, without the clamp applied to the masks: 10 stays 10 even when they hold 4
    // positions.
    arrays_.cacheLength.setValueAt(0, static_cast<double>(prefilledCacheSize));
    // A context longer than the masks would write past them; only existing positions are rewound.
    const int64_t positions =
        std::min({maxTokenContext, arrays_.decoderKeyPaddingMask.count(), arrays_.kvCacheUpdateMask.count()});
    const auto& padding = arrays_.decoderKeyPaddingMask;
    const auto& update = arrays_.kvCacheUpdateMask;
    for (int64_t i = 0; i < positions; ++i) {
        if (i > prefilledCacheSize) {
            padding.setValueAt(i, -10000.0);
            update.setValueAt(i, 0.0);
        } else {
            padding.setValueAt(i, 0.0);
            // Moves the single 1 along with the loop by clearing the one just written, so it ends
            // at the last visited position not beyond the prefill. With a prefill of 3 it passes
            // through 0, 1 and 2 and stays at 3.
            if (i > 0) update.setValueAt(i - 1, 0.0);
            update.setValueAt(i, 1.0);
        }
    }
}

std::optional<DecodingFallback> DecodingFallback::make(const DecodingOptions& options,
                                                       bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                                       float compressionRatio, float avgLogProb) {
    // The flag alone decides here; no threshold in the options is consulted.
    if (isFirstTokenLogProbTooLow) return DecodingFallback{true, "firstTokenLogProbThreshold"};
    if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold) {
        return DecodingFallback{false, "silence"};
    }
    if (options.compressionRatioThreshold && compressionRatio > *options.compressionRatioThreshold) {
        return DecodingFallback{true, "compressionRatioThreshold"};
    }
    if (options.logProbThreshold && avgLogProb < *options.logProbThreshold) {
        return DecodingFallback{true, "logProbThreshold"};
    }
    return std::nullopt;
}

} // namespace velonskrit
