#pragma once

// The one error of the CosyVoice3 engine's own failures.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvandeli {

class CosyVoice3Error : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind {
        modelFileNotFound,     // text
        invalidFixture,        // text
        invalidSafetensors,    // text
        prefillTooLong,        // length
        sequenceTooLong,       // length
        predictionFailed,      // text (the stage)
        embeddingTableMissing, // text
        invalidShape,          // text
        notInitialized,
        invalidInput, // text: what of the caller's input is refused
    };

    [[nodiscard]] static CosyVoice3Error modelFileNotFound(std::string path);
    [[nodiscard]] static CosyVoice3Error invalidFixture(std::string message);
    [[nodiscard]] static CosyVoice3Error invalidSafetensors(std::string message);
    [[nodiscard]] static CosyVoice3Error prefillTooLong(int64_t length);
    [[nodiscard]] static CosyVoice3Error sequenceTooLong(int64_t length);
    [[nodiscard]] static CosyVoice3Error predictionFailed(std::string stage);
    [[nodiscard]] static CosyVoice3Error embeddingTableMissing(std::string name);
    [[nodiscard]] static CosyVoice3Error invalidShape(std::string message);
    [[nodiscard]] static CosyVoice3Error notInitialized();
    // "CosyVoice3 invalid input: <message>": a voice id, text or option the engine refuses.
    [[nodiscard]] static CosyVoice3Error invalidInput(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The text payload (empty for the length cases and notInitialized).
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // The length payload (0 for the other cases).
    [[nodiscard]] int64_t length() const noexcept { return length_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    CosyVoice3Error(Kind kind, const std::string& text, std::string message, int64_t length);
    Kind kind_;
    std::string message_;
    int64_t length_ = 0;
};

} // namespace corvandeli
