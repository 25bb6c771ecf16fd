#pragma once

// The error of the neural-engine Kokoro engine. Its Mandarin front end fails only with
// `inputProcessingFailed`, whose description is "KokoroAne input processing failed: " + message.

#include <stdexcept>
#include <string>

namespace corvandeli {

class KokoroAneError : public std::runtime_error {
public:
    enum class Kind { inputProcessingFailed };

    [[nodiscard]] static KokoroAneError inputProcessingFailed(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    KokoroAneError(Kind kind, std::string message, const std::string& text);
    Kind kind_;
    std::string message_;
};

} // namespace corvandeli
