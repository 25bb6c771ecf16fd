#pragma once

// The one error type of the StyleTTS2 engine. Every case carries one text, joined unchanged to the
// case's fixed wording in the description:
//   downloadFailed        "StyleTTS2 download failed: <message>"
//   corruptedModel        "StyleTTS2 model <message> is corrupted"
//   modelNotFound         "StyleTTS2 model <message> not found"
//   processingFailed      "StyleTTS2 processing failed: <message>"
//   invalidConfiguration  "StyleTTS2 invalid configuration: <message>"

#include <string>

#include "audio/tts/common/TtsEngineError.hpp"

namespace corvandeli {

struct StyleTTS2ErrorWording {
    // Declaration order is the order of the cases.
    enum class Kind {
        downloadFailed,
        corruptedModel,
        modelNotFound,
        processingFailed,
        invalidConfiguration,
    };
    [[nodiscard]] static std::string describe(Kind kind, const std::string& message);
};
using StyleTTS2Error = TtsEngineError<StyleTTS2ErrorWording>;

} // namespace corvandeli
