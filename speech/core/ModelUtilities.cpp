/*
 * Turns a folder and a model name into a path to load, and reads declared sizes from a model's
 * description. The path functions share the layout helpers and probe the disk through error_code
 * overloads, so a missing folder leads to a fallback path or nullopt. The dimension getters differ
 * in the feature list they query; after their null-model test, dimensionOf makes the remaining
 * checks.
 */
#include "speech/core/ModelUtilities.hpp"

#include "platform/ml/MLModel.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace quorincore::ModelUtilities {

namespace {

namespace fs = std::filesystem;

// A probe that fails counts as absent: exists returns false and the error is dropped.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The suffix is appended as text because replace_extension would cut a dotted name: "a.b" has to
// become "a.b.mlmodelc".
fs::path compiledPath(const fs::path& folder, std::string_view name) {
    return folder / (std::string(name) + ".mlmodelc");
}

fs::path packageModelPath(const fs::path& package) {
    return package / "Data" / "com.apple.CoreML" / "model.mlmodel";
}

// The signed range check comes before the cast, as -1 would turn into a huge index. For shape {1,
// 1536, 1, 224}, position 1 gives 1536 and position 4 gives nullopt.
std::optional<int64_t> dimensionOf(const platform::ml::MLFeatureDescription* feature, int64_t position) {
    if (feature == nullptr || feature->type != platform::ml::MLFeatureType::multiArray ||
        !feature->multiArrayConstraint) {
        return std::nullopt;
    }
    const auto& shape = feature->multiArrayConstraint->shape;
    if (position < 0 || position >= std::ssize(shape)) return std::nullopt;
    return shape[static_cast<size_t>(position)];
}

} // namespace

fs::path detectModelURL(const fs::path& folder, std::string_view name) {
    const fs::path compiled = compiledPath(folder, name);
    const fs::path package = packageModelPath(folder / (std::string(name) + ".mlpackage"));
    if (existsAt(package) && !existsAt(compiled)) return package;
    return compiled;
}

fs::path detectModelURL(const fs::path& folder, std::string_view name, bool searchSubfolders) {
    if (!searchSubfolders) return detectModelURL(folder, name);
    const fs::path compiled = compiledPath(folder, name);
    if (existsAt(compiled)) return compiled;
    const std::string wanted = std::string(name) + ".mlmodelc";
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error);
    if (error) return compiled;
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) break;
        // The name must match in full. Directory order is unspecified, so with several matches
        // below the folder any of them may be the one returned.
        if (walk->path().filename() == wanted) return walk->path();
    }
    return compiled;
}

std::optional<fs::path> findModelInFolder(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> entries;
    for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
        if (error) return std::nullopt;
        entries.push_back(listing->path());
    }
    // Two passes over the collected entries let a compiled model win even when a package was
    // listed first.
    for (const auto& entry : entries) {
        if (entry.extension() == ".mlmodelc") return entry;
    }
    for (const auto& entry : entries) {
        if (entry.extension() == ".mlpackage") return packageModelPath(entry);
    }
    return std::nullopt;
}

std::optional<int64_t> getModelInputDimension(const platform::ml::MLModel* model, std::string_view inputName,
                                              int64_t position) {
    if (model == nullptr) return std::nullopt;
    return dimensionOf(model->modelDescription().input(inputName), position);
}

std::optional<int64_t> getModelOutputDimension(const platform::ml::MLModel* model,
                                               std::string_view outputName, int64_t position) {
    if (model == nullptr) return std::nullopt;
    return dimensionOf(model->modelDescription().output(outputName), position);
}

} // namespace quorincore::ModelUtilities
