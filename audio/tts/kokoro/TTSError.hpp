#pragma once

// The one error of the Kokoro synthesis engine. Every case carries a text; the description is
// fixed per case ("Model kokoro_21_5s.mlmodelc not found").

#include <stdexcept>
#include <string>

namespace corvandeli {

class TTSError : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    // "Download failed: <message>"
    [[nodiscard]] static TTSError downloadFailed(std::string message);
    // "Model <message> is corrupted"
    [[nodiscard]] static TTSError corruptedModel(std::string message);
    // "Model <message> not found"
    [[nodiscard]] static TTSError modelNotFound(std::string message);
    // "Processing failed: <message>"
    [[nodiscard]] static TTSError processingFailed(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    TTSError(Kind kind, std::string message, const std::string& text);
    Kind kind_;
    std::string message_;
};

} // namespace corvandeli
