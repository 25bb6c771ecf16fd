/*
 * Small helpers the model sets share for finding their folders, picking models out of a load
 * result and naming compute units for messages.
 */
#include "audio/asr/common/ModelSetFolder.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

bool modelItemExists(const fs::path& path) noexcept {
    std::error_code error;
    // The link itself is examined, not its target. An error is not thrown but yields a status that
    // counts as absent.
    return fs::exists(fs::symlink_status(path, error));
}

fs::path modelsRoot(const fs::path& repositoryFolder) {
    fs::path folder = repositoryFolder.lexically_normal();
    // A trailing separator leaves an empty last component: /m/set/ first becomes /m/set, and its
    // parent is then /m.
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path();
}

std::shared_ptr<const platform::ml::MLModel> loadedModel(const DownloadUtils::LoadedModels& models,
                                                         const std::string& name) {
    const auto found = models.find(name);
    return found == models.end() ? nullptr : found->second;
}

std::string computeUnitsName(platform::ml::MLComputeUnits units) {
    switch (units) {
    case platform::ml::MLComputeUnits::cpuOnly:
        return "cpuOnly";
    case platform::ml::MLComputeUnits::cpuAndGPU:
        return "cpuAndGPU";
    case platform::ml::MLComputeUnits::all:
        return "all";
    case platform::ml::MLComputeUnits::cpuAndNeuralEngine:
        return "cpuAndNeuralEngine";
    }
    // Reached by a number cast to the enum without a matching enumerator.
    return "unknown(" + std::to_string(static_cast<int64_t>(units)) + ")";
}

} // namespace corvandeli
