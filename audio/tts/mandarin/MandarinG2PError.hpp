#pragma once

// The error of the Mandarin front end (`MandarinG2P`, `MandarinCustomLexicon`): text it cannot
// turn into phonemes, or a user lexicon it cannot read. One case; the description is
// "Mandarin input processing failed: <message>". An engine that runs the front end reports the
// message through its own error.

#include <stdexcept>
#include <string>

namespace corvandeli {

class MandarinG2PError : public std::runtime_error {
public:
    enum class Kind { inputProcessingFailed };

    [[nodiscard]] static MandarinG2PError inputProcessingFailed(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    MandarinG2PError(Kind kind, std::string message, const std::string& text);
    Kind kind_;
    std::string message_;
};

} // namespace corvandeli
