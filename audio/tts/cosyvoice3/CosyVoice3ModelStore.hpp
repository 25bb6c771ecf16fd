#pragma once

// Finds and loads the four CosyVoice3 models of a repository folder, each as a compiled folder
// (".mlmodelc") or a package (".mlpackage"), at the top of the folder or in its own sub-folder,
// and locates the speech-token embedding table. A package is compiled once, on its first load,
// into a compiled folder beside it ("Flow-N250-fp16.mlpackage" -> "Flow-N250-fp16.mlmodelc"),
// which later loads find and use instead. The prefill model runs with the store's compute units,
// the other three with CPU and GPU.
//
// Calls are serialised; loadIfNeeded() blocks its caller.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Models.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

class CosyVoice3ModelStore {
public:
    CosyVoice3ModelStore(std::filesystem::path directory, platform::ml::MLComputeUnits computeUnits);

    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }

    // Locates all four models and the table before loading any; loads once. A failure leaves the
    // store empty. Throws CosyVoice3Error (modelFileNotFound) and the runtime's errors.
    void loadIfNeeded();
    // Throw CosyVoice3Error (notInitialized) before a successful load.
    [[nodiscard]] CosyVoice3Models models() const;
    [[nodiscard]] std::filesystem::path speechEmbeddingsFile() const;

    // The first of <dir>/<name>.mlmodelc, <dir>/<name>.mlpackage, <dir>/<sub>/<name>.mlmodelc,
    // <dir>/<sub>/<name>.mlpackage that exists; modelFileNotFound listing all four otherwise.
    [[nodiscard]] std::filesystem::path locateBundle(std::string_view subdirectory,
                                                     std::string_view name) const;
    // <dir>/<sub>/<name>, then <dir>/<name>; modelFileNotFound listing both otherwise.
    [[nodiscard]] std::filesystem::path locateFile(std::string_view subdirectory,
                                                   std::string_view name) const;
    // A compiled folder as it is; for a package, its compiled sibling, made first when there is
    // none: compiled into a temporary sibling, then moved into place over whatever was there.
    // When the move fails, the model comes from the temporary folder (removed once loaded); when
    // the moved folder does not load, from the package as it stands. A failure to compile is
    // thrown (platform::ml::MLModelError), leaving nothing behind.
    [[nodiscard]] static std::shared_ptr<platform::ml::MLModel>
    loadModel(const std::filesystem::path& url, const platform::ml::MLModelConfiguration& configuration);

private:
    AppLogger logger_;
    std::filesystem::path directory_;
    platform::ml::MLComputeUnits computeUnits_;
    mutable std::mutex mutex_; // guards the two fields below and serialises loads
    std::optional<CosyVoice3Models> loadedModels_;
    std::optional<std::filesystem::path> speechEmbeddingsURL_;
};

} // namespace corvandeli
