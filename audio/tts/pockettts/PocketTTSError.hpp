#pragma once

// The one error of the PocketTTS engine. Every case carries a sentence written by the raising
// code; the description wraps it without change ("Model " + "PocketTTS model not initialized"
// + " not found").

#include <stdexcept>
#include <string>

namespace corvandeli {

class PocketTTSError : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    // "Download failed: <message>"
    [[nodiscard]] static PocketTTSError downloadFailed(std::string message);
    // "Model <message> is corrupted"
    [[nodiscard]] static PocketTTSError corruptedModel(std::string message);
    // "Model <message> not found"
    [[nodiscard]] static PocketTTSError modelNotFound(std::string message);
    // "Processing failed: <message>"
    [[nodiscard]] static PocketTTSError processingFailed(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    PocketTTSError(Kind kind, std::string message, const std::string& text);
    Kind kind_;
    std::string message_;
};

} // namespace corvandeli
