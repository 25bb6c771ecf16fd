#pragma once

// The model sizes of the speech package and the compute units each of its four models loads with.

#include "platform/ml/MLModelConfiguration.hpp"

#include <array>
#include <string_view>

namespace velonskrit {

enum class ModelVariant {
    tiny,
    tinyEn,
    base,
    baseEn,
    small,
    smallEn,
    medium,
    mediumEn,
    large,
    largev2,
    largev3
};

inline constexpr std::array<ModelVariant, 11> allModelVariants{
    ModelVariant::tiny,  ModelVariant::tinyEn,  ModelVariant::base,   ModelVariant::baseEn,
    ModelVariant::small, ModelVariant::smallEn, ModelVariant::medium, ModelVariant::mediumEn,
    ModelVariant::large, ModelVariant::largev2, ModelVariant::largev3};

// The name used in log lines and tokenizer repository names: "tiny", "tiny.en", ... "large-v3".
[[nodiscard]] std::string_view description(ModelVariant variant) noexcept;
// False for the English-only sizes.
[[nodiscard]] bool isMultilingual(ModelVariant variant) noexcept;

struct ModelComputeOptions {
    platform::ml::MLComputeUnits melCompute = platform::ml::MLComputeUnits::cpuAndGPU;
    // The platform's encoder default for current systems.
    platform::ml::MLComputeUnits audioEncoderCompute = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    platform::ml::MLComputeUnits textDecoderCompute = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    platform::ml::MLComputeUnits prefillCompute = platform::ml::MLComputeUnits::cpuOnly;
};

} // namespace velonskrit
