#pragma once

// The voice-activity detector's one error.

#include <stdexcept>
#include <string>

namespace corvandeli {

class VadError : public std::runtime_error {
public:
    enum class Kind {
        modelProcessingFailed, // with a message
        notInitialized,
        modelLoadingFailed,
        invalidConfiguration, // with a message naming the refused value
    };

    // `message` is the payload of modelProcessingFailed and invalidConfiguration, ignored otherwise.
    explicit VadError(Kind kind, std::string message = {});

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string message_;
};

} // namespace corvandeli
