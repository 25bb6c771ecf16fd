/*
 * Scales a vector to unit length and adds exponentials in log space, both in single precision.
 */
#include "audio/diarization/common/OfflineDiarizerRecords.hpp"

#include <cmath>
#include <limits>

namespace corvandeli {

std::vector<float> normalizeEmbedding(std::span<const float> values) {
    std::vector<float> result(values.begin(), values.end());
    if (values.empty()) return result;
    float dot = 0.0f;
    for (const float v : values) dot += v * v;
    // Without the floor a zero vector would be multiplied by infinity and turn into NaN.
    const float divisor = std::max(std::sqrt(dot), 1e-12f);
    const float factor = 1.0f / divisor;
    for (float& v : result) v *= factor;
    return result;
}

float logSumExp(std::span<const float> values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    float m = values[0];
    for (const float v : values) {
        if (v > m) m = v;
    }
    float sum = 0.0f;
    // Shifting by the maximum makes the largest term exp(0) = 1: two values of 1000 give 1000 + ln
    // 2, where exp(1000) itself would overflow.
    for (const float v : values) sum += std::exp(v - m);
    return m + std::log(sum);
}

} // namespace corvandeli
