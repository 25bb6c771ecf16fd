#pragma once

// Why the on-device model could not be loaded, in terms the user can act on: the model's folder
// name, the folder that keeps its copy on this computer, and the cause (the hub out of reach, the
// hub refusing, a file on disk missing or damaged). The window words it from the kind; the detail
// (the library's own English) is for the log.

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace sorabeni {

class ModelLoadError : public std::runtime_error {
public:
    enum class Kind {
        noNetwork,    // the hub could not be reached (no network, name not resolved, refused)
        timedOut,     // the hub did not answer in time
        hubRefused,   // the hub answered with an error status
        filesMissing, // a file of the copy on disk is missing or cannot be read
        filesDamaged, // a file of the copy on disk is cut short or malformed
    };

    // `detail` is the underlying error's text.
    ModelLoadError(Kind kind, std::string model, std::filesystem::path folder, std::string detail);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& model() const noexcept { return model_; }
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string model_;
    std::filesystem::path folder_;
    std::string detail_;
};

// The hub's part in `error` or in any error nested in it: noNetwork, timedOut or hubRefused;
// nullopt when the failure is not the hub's.
[[nodiscard]] std::optional<ModelLoadError::Kind> hubFailureKind(const std::exception_ptr& error);

// The text of the hub's own error in `error` or in any error nested in it ("Request to ... timed
// out"), which says more than the errors wrapped around it; empty when the failure is not the hub's.
[[nodiscard]] std::string hubFailureText(const std::exception_ptr& error);

// Whether the hub's failure leaves a complete copy on disk as the thing to use: it could not be
// reached, did not answer in time, or failed on its side (a 5xx status). A refusal of the request
// itself (4xx) is an answer, and stays the load's outcome.
[[nodiscard]] bool hubOutOfReach(const std::exception_ptr& error);

// What `error` (or one nested in it) says of the model's files on disk: filesMissing for a model
// or tokenizer file that is not there or cannot be read, filesDamaged for one that the runtime or
// the tokenizer refuses as cut short or malformed; nullopt when the failure is not the files'.
[[nodiscard]] std::optional<ModelLoadError::Kind> modelFilesFailureKind(const std::exception_ptr& error);

// Whether `error`, or one nested in it, is a platform::system::CancellationError: the load was
// stopped, it did not fail.
[[nodiscard]] bool isCancellation(const std::exception_ptr& error);

// Whether `folder` holds a whole copy of a speech model set: the feature extractor, the audio
// encoder and the text decoder, each a compiled model folder with its description and program
// or a model package with its manifest. A download cut short leaves one of them missing.
[[nodiscard]] bool isCompleteModelCopy(const std::filesystem::path& folder);

} // namespace sorabeni
