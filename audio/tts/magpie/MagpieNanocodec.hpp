#pragma once

// Turns rows of codec codes (one row per codebook, one code per frame) into audio with the codec
// decoder model, whose "tokens" input is a fixed window of maxFrames frames padded with code 0.
// Frames beyond one window are decoded in further windows, so no frame is dropped.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.hpp"

namespace corvandeli {

class MagpieNanocodec {
public:
    MagpieNanocodec(std::shared_ptr<const platform::ml::MLModel> model, int64_t numCodebooks,
                    int64_t maxFrames, int64_t samplesPerFrame);

    // frames x samplesPerFrame samples. Throws MagpieError inferenceFailed ("nanocodec", ...) for
    // a row count other than numCodebooks, rows of different lengths, or a missing "audio"
    // output; prediction errors pass through. Without frames the model still runs once and
    // nothing comes back.
    // Throws MagpieError inferenceFailed ("nanocodec") for malformed rows, a missing output, or
    // audio that is not finite.
    [[nodiscard]] std::vector<float> decode(const std::vector<std::vector<int32_t>>& codebookRows) const;

private:
    std::shared_ptr<const platform::ml::MLModel> model_;
    int64_t numCodebooks_;
    int64_t maxFrames_;
    int64_t samplesPerFrame_;
};

} // namespace corvandeli
