#pragma once

// The one error of the Kokoro synthesis engine. Every case carries a text; the description is
// fixed per case ("Model kokoro_21_5s.mlmodelc not found"), worded as TtsErrorWording says.

#include "audio/tts/common/TtsEngineError.hpp"

namespace corvandeli {

struct KokoroErrorWording : TtsErrorWording {};
using TTSError = TtsEngineError<KokoroErrorWording>;

} // namespace corvandeli
