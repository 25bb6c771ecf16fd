#pragma once

// A StyleTTS2 voice: one reference style of 256 floats, read from a raw 1,024-byte file of
// little-endian IEEE-754 singles. The first 128 values are the acoustic style, the last 128 the
// prosodic style.

#include <filesystem>
#include <span>
#include <vector>

namespace corvandeli {

class StyleTTS2VoiceStyle {
public:
    // Throws StyleTTS2Error invalidConfiguration unless `values` holds exactly 256 finite values, so
    // no style of another length, and none that turns a synthesis into NaN, exists.
    explicit StyleTTS2VoiceStyle(std::vector<float> values);

    // Missing file: StyleTTS2Error modelNotFound with the file name; a size other than 1,024 bytes:
    // invalidConfiguration naming the size; a NaN or infinite value: invalidConfiguration "<file>:
    // voice style must be finite, but value <i> of 256 is NaN". A read failure throws FileError.
    [[nodiscard]] static StyleTTS2VoiceStyle load(const std::filesystem::path& path);

    [[nodiscard]] const std::vector<float>& concatenated() const noexcept { return values_; }
    [[nodiscard]] std::span<const float> firstHalf() const noexcept;
    [[nodiscard]] std::span<const float> secondHalf() const noexcept;

    // Value by value as floats (so a NaN makes two styles unequal).
    bool operator==(const StyleTTS2VoiceStyle& other) const { return values_ == other.values_; }

private:
    std::vector<float> values_;
};

} // namespace corvandeli
