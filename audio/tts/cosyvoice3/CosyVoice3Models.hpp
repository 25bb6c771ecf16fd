#pragma once

// The four loaded models of the CosyVoice3 engine. Copies share the models.

#include <memory>

#include "platform/ml/MLModel.hpp"

namespace corvandeli {

struct CosyVoice3Models {
    std::shared_ptr<platform::ml::MLModel> prefill; // "LLM-Prefill-T256-M768-fp16"
    std::shared_ptr<platform::ml::MLModel> decode;  // "LLM-Decode-M768-fp16"
    std::shared_ptr<platform::ml::MLModel> flow;    // "Flow-N250-fp16"
    std::shared_ptr<platform::ml::MLModel> hift;    // "HiFT-T500-fp16"
};

} // namespace corvandeli
