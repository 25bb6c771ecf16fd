#pragma once

// The speech package's error: a kind plus the message composed where the failure happened.
//
//   throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
//
// what() is the message alone. errorDescription() returns the same text and also writes it to
// the package log at error level, once per call, so that every reported failure leaves a trace.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velonskrit {

class WhisperError : public std::runtime_error {
public:
    // Declaration order fixes the ordinal (0 to 11).
    enum class Kind {
        tokenizerUnavailable,
        modelsUnavailable,
        prefillFailed,
        audioProcessingFailed,
        decodingLogitsFailed,
        segmentingFailed,
        loadAudioFailed,
        prepareDecoderInputsFailed,
        transcriptionFailed,
        decodingFailed,
        microphoneUnavailable,
        initializationError,
    };

    WhisperError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] int64_t ordinal() const noexcept { return static_cast<int64_t>(kind_); }

    // The message unchanged (no prefix, no case name); logs it at error level first.
    [[nodiscard]] std::string errorDescription() const;

    // Same kind and the same message text.
    [[nodiscard]] bool operator==(const WhisperError& other) const noexcept {
        return kind_ == other.kind_ && std::string_view(what()) == std::string_view(other.what());
    }

private:
    Kind kind_;
};

} // namespace velonskrit
