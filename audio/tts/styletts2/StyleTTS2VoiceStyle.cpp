/*
 * Holds a voice style as a fixed number of finite floats and hands it out as two adjoining views.
 * Values come either straight from a caller or from a raw file of 32-bit floats, and both ways end
 * in the constructor, which enforces length and finiteness.
 */
#include "audio/tts/styletts2/StyleTTS2VoiceStyle.hpp"

#include <bit>
#include <cstdint>
#include <string>
#include <system_error>

#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace {

constexpr auto kValues = static_cast<size_t>(StyleTTS2Constants::refStyleDim);
constexpr auto kHalf = static_cast<size_t>(StyleTTS2Constants::styleDim);
constexpr size_t kBytes = kValues * sizeof(float);

} // namespace

// The checks read values_, because the parameter has already been moved from.
StyleTTS2VoiceStyle::StyleTTS2VoiceStyle(std::vector<float> values) : values_(std::move(values)) {
    if (values_.size() != kValues) {
        throw StyleTTS2Error::invalidConfiguration("voice style must hold " + std::to_string(kValues) +
                                                   " values, got " + std::to_string(values_.size()));
    }
    // One NaN in the style makes every sample of a synthesis NaN.
    if (const auto bad = findNonFinite(values_, "value"))
        throw StyleTTS2Error::invalidConfiguration("voice style must be finite, but " + *bad);
}

StyleTTS2VoiceStyle StyleTTS2VoiceStyle::load(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) throw StyleTTS2Error::modelNotFound(name);
    const std::string bytes = platform::system::readFile(path);
    // An exact match refuses short and overlong files alike, and keeps the indexing below within
    // bounds.
    if (bytes.size() != kBytes) {
        throw StyleTTS2Error::invalidConfiguration(name + ": expected " + std::to_string(kBytes) +
                                                   " bytes (" + std::to_string(kValues) + " fp32), got " +
                                                   std::to_string(bytes.size()));
    }
    std::vector<float> values(kValues);
    for (size_t i = 0; i < kValues; ++i) {
        uint32_t bits = 0;
        // The lowest byte comes first whatever the host's byte order: 00 00 80 3F gives
        // 0x3F800000, which is 1.0. Without the unsigned char step, a signed char of 0x80 would
        // extend its sign over the higher bytes.
        for (size_t b = 0; b < 4; ++b)
            bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
        values[i] = std::bit_cast<float>(bits);
    }
    // The constructor repeats this check, but its message could not name the file.
    if (const auto bad = findNonFinite(values, "value"))
        throw StyleTTS2Error::invalidConfiguration(name + ": voice style must be finite, but " + *bad);
    return StyleTTS2VoiceStyle(std::move(values));
}

// The view borrows from values_, so it must not outlive this object.
std::span<const float> StyleTTS2VoiceStyle::firstHalf() const noexcept {
    return std::span<const float>(values_).first(kHalf);
}

std::span<const float> StyleTTS2VoiceStyle::secondHalf() const noexcept {
    return std::span<const float>(values_).subspan(kHalf);
}

} // namespace corvandeli
