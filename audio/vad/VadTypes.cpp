/*
 * Supplies the detector's shared default configuration, its threshold check and the zeroed state,
 * with vectors already at full size, that a new signal starts from.
 */
#include "audio/vad/VadTypes.hpp"

#include "audio/vad/VadError.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

const VadConfig& VadConfig::default_() {
    static const VadConfig config;
    return config;
}

void VadConfig::validate() const {
    // Negating the in-range test also refuses NaN, for which both comparisons are false.
    if (!(defaultThreshold >= 0.0f && defaultThreshold <= 1.0f)) {
        throw VadError(VadError::Kind::invalidConfiguration,
                       "defaultThreshold must be within 0...1, got " +
                           platform::system::swiftDescription(defaultThreshold));
    }
}

VadState VadState::initial() {
    return VadState{.hiddenState = std::vector<float>(kVadStateSize, 0.0f),
                    .cellState = std::vector<float>(kVadStateSize, 0.0f),
                    .context = std::vector<float>(kVadContextSize, 0.0f)};
}

} // namespace corvandeli
