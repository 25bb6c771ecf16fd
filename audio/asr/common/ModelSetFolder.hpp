#pragma once

// Where the recognizers' model sets keep their files: a caller names the repository folder, and
// the foundation's loader works in its parent, in the sub-folder named after the repository.

#include <filesystem>
#include <memory>
#include <string>

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "platform/ml/MLModel.hpp"

namespace corvandeli {

// Whether anything stands at `path`: a file, a folder or a link (a dangling one too); never throws.
[[nodiscard]] bool modelItemExists(const std::filesystem::path& path) noexcept;
// The parent of a repository folder; a trailing separator names the same folder.
[[nodiscard]] std::filesystem::path modelsRoot(const std::filesystem::path& repositoryFolder);
// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", "unknown(<n>)".
[[nodiscard]] std::string computeUnitsName(platform::ml::MLComputeUnits units);
// The loaded model of that name, or null.
[[nodiscard]] std::shared_ptr<const platform::ml::MLModel>
loadedModel(const DownloadUtils::LoadedModels& models, const std::string& name);

} // namespace corvandeli
