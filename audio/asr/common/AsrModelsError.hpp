#pragma once

// The error of the recognizers' model sets: a file missing from a set's folder, a failed download
// or load, or a model that did not compile. The transducer's and the CTC recognizers' model sets
// throw it.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvandeli {

class AsrModelsError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };
    [[nodiscard]] static AsrModelsError modelNotFound(std::string name,
                                                      const std::filesystem::path& location);
    [[nodiscard]] static AsrModelsError downloadFailed(std::string message);
    [[nodiscard]] static AsrModelsError loadingFailed(std::string message);
    [[nodiscard]] static AsrModelsError modelCompilationFailed(std::string message);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    AsrModelsError(Kind kind, std::string detail, const std::string& text);
    Kind kind_;
    std::string detail_;
};

} // namespace corvandeli
