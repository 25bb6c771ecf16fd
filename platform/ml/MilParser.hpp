#pragma once

// Reads the program text (model.mil) into a Program. Both scalar spellings are accepted
// (`tensor<int32, []>(1)` and `int32(1)`). Throws MLModelError: corrupt for malformed text,
// naming `fileName` and the line; unsupported for an unknown opset tag.

#include "platform/ml/Program.hpp"

#include <string_view>

namespace platform::ml {

[[nodiscard]] Program parseProgram(std::string_view text, std::string_view fileName);

} // namespace platform::ml
