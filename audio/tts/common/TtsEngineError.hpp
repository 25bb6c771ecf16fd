#pragma once

// The error a synthesis engine reports through: a kind, the message the raising code wrote, and a
// description that joins the engine's fixed wording to that message unchanged. Each engine names
// its own type over this one implementation (`TTSError`, `PocketTTSError`, `StyleTTS2Error`), so a
// handler of one engine's error never catches another's.
//
// `Wording` declares the kinds (`enum class Kind`, in case order, holding at least the four below)
// and `static std::string describe(Kind, const std::string& message)`.
//
//   struct KokoroErrorWording : TtsErrorWording {};
//   using TTSError = TtsEngineError<KokoroErrorWording>;
//   throw TTSError::modelNotFound("kokoro_21_5s.mlmodelc");   // "Model kokoro_21_5s.mlmodelc not found"

#include <stdexcept>
#include <string>
#include <utility>

namespace corvandeli {

template <class Wording>
class TtsEngineError : public std::runtime_error {
public:
    using Kind = typename Wording::Kind;

    [[nodiscard]] static TtsEngineError downloadFailed(std::string message) {
        return {Kind::downloadFailed, std::move(message)};
    }
    [[nodiscard]] static TtsEngineError corruptedModel(std::string message) {
        return {Kind::corruptedModel, std::move(message)};
    }
    [[nodiscard]] static TtsEngineError modelNotFound(std::string message) {
        return {Kind::modelNotFound, std::move(message)};
    }
    [[nodiscard]] static TtsEngineError processingFailed(std::string message) {
        return {Kind::processingFailed, std::move(message)};
    }
    // Only for an engine whose wording has this kind.
    [[nodiscard]] static TtsEngineError invalidConfiguration(std::string message) requires requires {
        Kind::invalidConfiguration;
    }
    { return {Kind::invalidConfiguration, std::move(message)}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    TtsEngineError(Kind kind, std::string message)
        : std::runtime_error(Wording::describe(kind, message)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// The wording the Kokoro and PocketTTS engines share:
//   downloadFailed    "Download failed: <message>"
//   corruptedModel    "Model <message> is corrupted"
//   modelNotFound     "Model <message> not found"
//   processingFailed  "Processing failed: <message>"
struct TtsErrorWording {
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };
    [[nodiscard]] static std::string describe(Kind kind, const std::string& message);
};

} // namespace corvandeli
