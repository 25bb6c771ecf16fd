#pragma once

// The model sets' own recovery around the foundation's single load attempt: when the first
// attempt fails because the cache's files are missing or damaged, the repository folder is deleted
// and the same call made once more, so a set is tried at most twice with one purge in all. Any
// other failure (an unsupported model, the network, a rate limit) keeps the cache and is thrown
// at once. Every line goes through the caller's logger, under the model set's own category.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"

namespace corvandeli {

// Blocks its thread; throws the attempt's failure (the second one after a purge).
[[nodiscard]] DownloadUtils::LoadedModels
loadModelsWithOnePurge(const AppLogger& logger, Repo repo, const std::vector<std::string>& modelNames,
                       const std::filesystem::path& directory, platform::ml::MLComputeUnits computeUnits,
                       const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

} // namespace corvandeli
