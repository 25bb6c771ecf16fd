/*
 * Reads a voice file into a flat array of floats and hands out the two style halves of one row.
 * Loading goes through fromStorage, so packs from a file and from memory meet the same size and
 * finiteness checks.
 */
#include "audio/tts/kokoroane/KokoroAneVoicePack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/KokoroAneVariant.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace {
// 510 * 256 = 130,560 floats.
constexpr int64_t kValues = KokoroAneConstants::voicePackRows * KokoroAneConstants::voicePackRowWidth;
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)))
        throw KokoroAneError::voicePackMissing(file);
    const std::string bytes = platform::system::readFile(file);
    if (bytes.size() % 4 != 0)
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    std::vector<float> storage(bytes.size() / 4);
    // The bytes are copied without swapping, so the host must share the file's byte order.
    static_assert(std::endian::native == std::endian::little);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
    return fromStorage(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::fromStorage(std::vector<float> storage) {
    // styleVectors indexes without bounds checks and relies on this exact size.
    if (std::ssize(storage) != kValues)
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(kValues) +
                                               " fp32 elements, got " + std::to_string(storage.size()));
    // A NaN style makes every sample of the synthesis NaN.
    if (const auto bad = findNonFinite(storage, "value"))
        throw KokoroAneError::invalidVoicePack("voice packs hold finite numbers only, but " + *bad);
    KokoroAneVoicePack pack;
    pack.storage_ = std::move(storage);
    return pack;
}

std::pair<std::vector<float>, std::vector<float>>
KokoroAneVoicePack::styleVectors(int64_t phonemeCount) const {
    const int64_t row = std::clamp<int64_t>(phonemeCount - 1, 0, KokoroAneConstants::voicePackRows - 1);
    // A count of 2 gives row 1, which starts at float 256: timbre is 256 to 383 and prosody 384 to
    // 511. The pair returns prosody first, the reverse of the storage order.
    const auto start = storage_.begin() + row * KokoroAneConstants::voicePackRowWidth;
    return {std::vector<float>(start + 128, start + 256), std::vector<float>(start, start + 128)};
}

} // namespace corvandeli
