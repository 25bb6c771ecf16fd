#pragma once

// The one error of the PocketTTS engine. Every case carries a sentence written by the raising
// code; the description wraps it without change ("Model " + "PocketTTS model not initialized"
// + " not found"), worded as TtsErrorWording says.

#include "audio/tts/common/TtsEngineError.hpp"

namespace corvandeli {

struct PocketTtsErrorWording : TtsErrorWording {};
using PocketTTSError = TtsEngineError<PocketTtsErrorWording>;

} // namespace corvandeli
