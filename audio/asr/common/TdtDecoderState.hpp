#pragma once

// The recurrent state of the transducer's prediction network and what one decoding call leaves
// for the next call of the same stream. The two arrays are handles: every copy of a state shares
// them, and decoding writes the network's new values into them in place, so one state (with all
// its copies) belongs to one decoding call at a time.

#include <cstdint>
#include <optional>

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

struct TdtDecoderState {
    static constexpr int64_t hiddenSize = 640; // the prediction network's, for every model version

    platform::ml::MLMultiArray hiddenState;                      // Float32 [layers, 1, 640]
    platform::ml::MLMultiArray cellState;                        // Float32 [layers, 1, 640]
    std::optional<int64_t> lastToken{};                          // last non-blank token of the stream
    std::optional<platform::ml::MLMultiArray> predictorOutput{}; // the network's output for the label
    // After a chunk that was not the last: where decoding stopped minus the chunk's frame count.
    std::optional<int64_t> timeJump{};

    // Zero-filled aligned arrays of [decoderLayers, 1, 640]. Throws ANEMemoryError when they
    // cannot be allocated.
    explicit TdtDecoderState(int64_t decoderLayers);

    // Zeroes both arrays in place and clears the optional fields.
    void reset();
    // Takes "h_out" and "c_out" of the prediction network's output as the new arrays; a missing
    // one leaves its array as it is.
    void update(const platform::ml::MLFeatureProvider& output);
};

} // namespace corvandeli
