/*
 * Sorts window texts into a confirmed and a volatile transcript and words a log line for each
 * change. The verdict comes from confirms, but record takes it as an argument and does not check
 * it again, so the caller must pass both the same values. The list of window texts grows with each
 * record until reset.
 */
#include "audio/asr/streaming/SlidingWindowTranscript.hpp"

#include <array>
#include <charconv>

#include "audio/foundation/common/ASRConstants.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace {

std::string shortest(float value) {
    // The float overload of to_chars gives the shortest text that reads back as the same float, so
    // 0.9F prints as 0.9 and not as its longer double expansion.
    std::array<char, 32> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return error == std::errc() ? std::string(buffer.data(), end) : std::string("nan");
}

double seconds(int64_t samples) {
    return static_cast<double>(samples) / static_cast<double>(ASRConstants::sampleRate);
}

std::string joinNonEmpty(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

} // namespace

bool SlidingWindowTranscript::confirms(const SlidingWindowAsrConfig& config, float confidence,
                                       int64_t receivedSamples) noexcept {
    // Comparisons with NaN are false, which is what rejects a NaN confidence.
    return confidence >= config.confirmationThreshold &&
           seconds(receivedSamples) >= config.minContextForConfirmation;
}

std::string SlidingWindowTranscript::record(const SlidingWindowAsrConfig& config, const std::string& text,
                                            float confidence, int64_t receivedSamples, bool confirmed) {
    windowTexts_.push_back(text);
    const double received = seconds(receivedSamples);
    if (confirmed) {
        // The old volatile text must move before the next line overwrites it; skipping an empty
        // one avoids a stray space.
        if (!volatile_.empty()) confirmed_ = confirmed_.empty() ? volatile_ : confirmed_ + " " + volatile_;
        volatile_ = text;
        return "CONFIRMED (" + shortest(confidence) + ", " + platform::system::fixed(received, 1) +
               "s context): promoted to confirmed; new volatile '" + text + "'";
    }
    volatile_ = text;
    // Context is tested first, so a window short of both context and confidence reports
    // insufficient context.
    const std::string reason = received < config.minContextForConfirmation
                                   ? "insufficient context (" + platform::system::fixed(received, 1) + "s)"
                                   : std::string("low confidence");
    return "VOLATILE (" + shortest(confidence) + "): " + reason + " - updated volatile '" + text + "'";
}

std::string SlidingWindowTranscript::joinedTranscripts() const {
    return joinNonEmpty({confirmed_, volatile_});
}

std::string SlidingWindowTranscript::allWindowTexts() const {
    return joinNonEmpty(windowTexts_);
}

void SlidingWindowTranscript::reset() {
    confirmed_.clear();
    volatile_.clear();
    windowTexts_.clear();
}

} // namespace corvandeli
