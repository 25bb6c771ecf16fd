#pragma once

// The one error type of the StyleTTS2 engine. Every case carries one text, joined unchanged to the
// case's fixed wording in the description.

#include <stdexcept>
#include <string>

namespace corvandeli {

class StyleTTS2Error : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind {
        downloadFailed,
        corruptedModel,
        modelNotFound,
        processingFailed,
        invalidConfiguration,
    };

    [[nodiscard]] static StyleTTS2Error downloadFailed(std::string message);
    [[nodiscard]] static StyleTTS2Error corruptedModel(std::string message);
    [[nodiscard]] static StyleTTS2Error modelNotFound(std::string message);
    [[nodiscard]] static StyleTTS2Error processingFailed(std::string message);
    [[nodiscard]] static StyleTTS2Error invalidConfiguration(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    StyleTTS2Error(Kind kind, const std::string& description, std::string message);
    Kind kind_;
    std::string message_;
};

} // namespace corvandeli
