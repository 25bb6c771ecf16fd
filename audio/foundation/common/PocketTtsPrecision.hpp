#pragma once

// Weight precision of the streaming synthesizer's step model; it picks the model file.

namespace corvandeli {

enum class PocketTtsPrecision { fp16, int8 };

} // namespace corvandeli
