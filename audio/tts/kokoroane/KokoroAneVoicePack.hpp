#pragma once

// One neural-engine Kokoro voice: 510 rows of 256 floats (little-endian, no header, 522,240 bytes
// on disk). Row r serves phoneme strings of r + 1 characters; its values 0-127 are the timbre
// style, 128-255 the prosody style.

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace corvandeli {

class KokoroAneVoicePack {
public:
    // Throws KokoroAneError voicePackMissing, invalidVoicePack ("file size <n> is not a multiple of
    // sizeof(Float)=4", or as fromStorage), and the read error.
    [[nodiscard]] static KokoroAneVoicePack load(const std::filesystem::path& file);
    // Throws KokoroAneError invalidVoicePack "expected 130560 fp32 elements, got <n>", or "voice packs
    // hold finite numbers only, but value <i> of 130560 is NaN" (or an infinity).
    [[nodiscard]] static KokoroAneVoicePack fromStorage(std::vector<float> storage);

    [[nodiscard]] const std::vector<float>& storage() const noexcept { return storage_; }
    // (prosody style "style_s", timbre style "style_timbre") of the row for the count, clamped.
    [[nodiscard]] std::pair<std::vector<float>, std::vector<float>> styleVectors(int64_t phonemeCount) const;

private:
    std::vector<float> storage_;
};

} // namespace corvandeli
