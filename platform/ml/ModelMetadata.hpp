#pragma once

// Reads a model folder's metadata.json into a model description. Throws MLModelError (corrupt)
// naming `fileName` and the feature when the text is malformed. Internal.

#include "platform/ml/MLModelDescription.hpp"

#include <string>
#include <string_view>

namespace platform::ml {

[[nodiscard]] MLModelDescription parseModelMetadata(std::string_view json, const std::string& fileName);

} // namespace platform::ml
