/*
 * Builds plain values on request and keeps no state: a configuration around the caller's compute
 * units, and a path joined onto the platform's application support folder.
 */
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"

#include "platform/system/Files.hpp"

namespace corvandeli {

namespace MLModelConfigurationUtils {

platform::ml::MLModelConfiguration defaultConfiguration(platform::ml::MLComputeUnits computeUnits) {
    return platform::ml::MLModelConfiguration{.computeUnits = computeUnits,
                                              .allowLowPrecisionAccumulationOnGPU = true};
}

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
    auto folder = platform::system::standardFolder(platform::system::StandardFolder::applicationSupport) /
                  "Corvandeli" / "Models";
    // Without a repo the result is the common parent of the per-repo folders.
    if (repo) folder /= folderName(*repo);
    return folder;
}

} // namespace MLModelConfigurationUtils

} // namespace corvandeli
