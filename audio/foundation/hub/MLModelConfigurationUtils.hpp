#pragma once

// Where every loader starts: the model configuration it begins from and the folder its models
// are kept in.

#include <filesystem>
#include <optional>

#include "audio/foundation/hub/Repo.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

namespace MLModelConfigurationUtils {
// The configuration every loader starts from: the given units, low-precision accumulation allowed.
[[nodiscard]] platform::ml::MLModelConfiguration
defaultConfiguration(platform::ml::MLComputeUnits computeUnits);
// <application support>/Corvandeli/Models[/<repo's folder name>]; creates nothing.
[[nodiscard]] std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);
} // namespace MLModelConfigurationUtils

} // namespace corvandeli
