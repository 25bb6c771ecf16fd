#pragma once

// The one error of the Magpie engine. Each case carries up to two texts and two integers; the
// description is the case's fixed text with the payload filled in.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvandeli {

class MagpieError : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind {
        modelFileNotFound,    // text: a file or folder name
        corruptedModel,       // text, underlying
        downloadFailed,       // text
        invalidConstants,     // text
        unsupportedLanguage,  // text: a language code
        tokenizerDataMissing, // text: language, secondText: file
        textTooLong,          // number: token count, secondNumber: maximum
        invalidNpyFile,       // text: path, secondText: reason
        inferenceFailed,      // text: stage, secondText: underlying
        invalidSpeakerIndex,  // number: the index
        notInitialized,
    };

    [[nodiscard]] static MagpieError modelFileNotFound(std::string name);
    [[nodiscard]] static MagpieError corruptedModel(std::string name, std::string underlying);
    [[nodiscard]] static MagpieError downloadFailed(std::string message);
    [[nodiscard]] static MagpieError invalidConstants(std::string message);
    [[nodiscard]] static MagpieError unsupportedLanguage(std::string code);
    [[nodiscard]] static MagpieError tokenizerDataMissing(std::string language, std::string file);
    [[nodiscard]] static MagpieError textTooLong(int64_t tokenCount, int64_t maxLength);
    [[nodiscard]] static MagpieError invalidNpyFile(std::string path, std::string reason);
    [[nodiscard]] static MagpieError inferenceFailed(std::string stage, std::string underlying);
    [[nodiscard]] static MagpieError invalidSpeakerIndex(int64_t index);
    [[nodiscard]] static MagpieError notInitialized();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] const std::string& secondText() const noexcept { return secondText_; }
    [[nodiscard]] int64_t number() const noexcept { return number_; }
    [[nodiscard]] int64_t secondNumber() const noexcept { return secondNumber_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    MagpieError(Kind kind, const std::string& description, std::string text, std::string secondText,
                int64_t number, int64_t secondNumber);
    Kind kind_;
    std::string text_;
    std::string secondText_;
    int64_t number_ = 0;
    int64_t secondNumber_ = 0;
};

} // namespace corvandeli
