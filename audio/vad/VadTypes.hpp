#pragma once

// The detector's fixed sizes, its configuration, the state carried from chunk to chunk and the
// result of one chunk. Audio is 16 kHz mono (platform::audio::kSpeechSampleRate).

#include "platform/ml/MLModelConfiguration.hpp"

#include <cstdint>
#include <vector>

namespace corvandeli {

inline constexpr int64_t kVadChunkSize = 4096; // samples per chunk (256 ms)
inline constexpr int64_t kVadContextSize = 64; // samples of the previous chunk the model sees
inline constexpr int64_t kVadModelInputSize = kVadContextSize + kVadChunkSize;
inline constexpr int64_t kVadStateSize = 128; // values of the hidden and of the cell state

struct VadConfig {
    float defaultThreshold = 0.85f; // a chunk at or above this probability is voice
    bool debugMode = false;         // kept for the interface; has no effect on the detector
    platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;

    [[nodiscard]] static const VadConfig& default_();
    // Throws VadError (invalidConfiguration) for a threshold that is not a number from 0 to 1.
    void validate() const;
    bool operator==(const VadConfig&) const = default;
};

struct VadState {
    std::vector<float> hiddenState; // kVadStateSize values
    std::vector<float> cellState;   // kVadStateSize values
    std::vector<float> context;     // the last kVadContextSize samples of the previous chunk

    // All zeros: the state before the first chunk of a signal.
    [[nodiscard]] static VadState initial();
    bool operator==(const VadState&) const = default;
};

struct VadResult {
    float probability = 0.0f;
    bool isVoiceActive = false;  // probability >= the detector's defaultThreshold
    double processingTime = 0.0; // seconds this chunk took
    VadState outputState{};      // the state to hand to the next chunk
};

} // namespace corvandeli
