/*
 * Draws weighted random indices from running sums: the constructor seeds the generator once, and a
 * draw scales one double by the total weight and looks up where it falls.
 */
#include "audio/tts/magpie/MagpieSamplerRng.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "platform/system/SecureRandom.hpp"

namespace corvandeli {

namespace {

uint32_t seedFrom(std::optional<uint64_t> seed) {
    if (seed) return static_cast<uint32_t>(*seed & 0xFFFFFFFFu);
    std::array<std::byte, 4> bytes{};
    platform::system::fillSecureRandom(bytes);
    return std::to_integer<uint32_t>(bytes[0]) | (std::to_integer<uint32_t>(bytes[1]) << 8) |
           (std::to_integer<uint32_t>(bytes[2]) << 16) | (std::to_integer<uint32_t>(bytes[3]) << 24);
}

} // namespace

MagpieSamplerRng::MagpieSamplerRng(std::optional<uint64_t> seed) : mt_(seedFrom(seed)) {}

int64_t MagpieSamplerRng::sample(std::span<const float> weights) {
    const auto n = std::ssize(weights);
    if (n == 0) return -1;
    std::vector<double> cumulative(weights.size());
    float running = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const float w = weights[i];
        running += (std::isnan(w) || w < 0) ? 0.0f : w;
        cumulative[i] = running;
    }
    const double total = cumulative.back();
    if (!(total > 0)) return n - 1;
    const double r = mt_.nextDouble() * total;
    // Finds the first sum strictly above r, so a zero weight is skipped: weights 1, 0, 3 give sums
    // 1, 1, 4, and r = 1 yields index 2. The clamp below covers r reaching the total.
    const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin();
    return std::min<int64_t>(at, n - 1);
}

} // namespace corvandeli
