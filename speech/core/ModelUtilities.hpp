#pragma once

// Finding a named model inside a model folder (compiled ".mlmodelc" folder or ".mlpackage"
// package) and reading the declared dimensions of a loaded model's features. Stateless and
// thread-safe; nothing here throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::ml {
class MLModel;
}

namespace quorincore::ModelUtilities {

// "<folder>/<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel" when only that exists,
// otherwise "<folder>/<name>.mlmodelc" (also when neither exists: loading then reports it).
[[nodiscard]] std::filesystem::path detectModelURL(const std::filesystem::path& folder,
                                                   std::string_view name);

// With `searchSubfolders`: the direct "<name>.mlmodelc" when it exists, else the first folder
// named so found anywhere below `folder`, else the direct path. Packages are not considered.
// Without it, the same as the two-argument form.
[[nodiscard]] std::filesystem::path detectModelURL(const std::filesystem::path& folder, std::string_view name,
                                                   bool searchSubfolders);

// A compiled model directly inside `folder`, else the model file of a package there; nothing
// when there is neither or the folder cannot be listed.
[[nodiscard]] std::optional<std::filesystem::path> findModelInFolder(const std::filesystem::path& folder);

// The declared size at `position` of the named multi-array input (output) of `model`; nothing
// when the model is null, the feature is absent or not a multi-array, or `position` is outside
// its shape.
[[nodiscard]] std::optional<int64_t> getModelInputDimension(const platform::ml::MLModel* model,
                                                            std::string_view inputName, int64_t position);
[[nodiscard]] std::optional<int64_t> getModelOutputDimension(const platform::ml::MLModel* model,
                                                             std::string_view outputName, int64_t position);

} // namespace quorincore::ModelUtilities
