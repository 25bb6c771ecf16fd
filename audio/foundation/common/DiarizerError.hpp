#pragma once

// The error of the package's diarizers and of the aligned-array services they use. It lives here,
// below every diarizer, so that no diarizer library needs another.

#include <stdexcept>
#include <string>

namespace corvandeli {

class DiarizerError : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind {
        processingFailed, // with a message
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    // `message` is the payload of processingFailed and ignored by the other kinds.
    explicit DiarizerError(Kind kind, std::string message = {});

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string message_;
};

} // namespace corvandeli
