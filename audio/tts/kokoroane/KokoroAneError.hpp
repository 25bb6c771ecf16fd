#pragma once

// The error of the neural-engine Kokoro engine; what its Mandarin front end refuses
// (MandarinG2PError) reaches callers as `inputProcessingFailed` with the same message. Each case
// has a fixed description built from its payload:
//   modelNotLoaded          "KokoroAne model '<name>' not loaded. Call initialize() first."
//   downloadFailed          "KokoroAne download failed: <message>"
//   vocabMissing            "KokoroAne vocab.json not found at <path>."
//   vocabParseFailed        "KokoroAne vocab.json at <path> is malformed: <reason>"
//   voicePackMissing        "KokoroAne voice pack not found at <path>."
//   invalidVoicePack        "KokoroAne voice pack is invalid: <reason>"
//   phonemeSequenceTooLong  "KokoroAne phoneme sequence has <count> characters (max 510)."
//   inputProcessingFailed   "KokoroAne input processing failed: <message>"
//   acousticFramesExceedCap "KokoroAne PostAlbert produced T_a=<frames> frames > MAX_FRAMES=<cap>. Chunk the
//   input." predictionFailed        "KokoroAne stage '<stage>' failed: <underlying description>"
//   unexpectedOutputShape   "KokoroAne stage '<stage>' returned unexpected shape (expected <e>, got <g>)."
//   audioConversionFailed   "KokoroAne audio conversion failed: <message>"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvandeli {

class KokoroAneError : public std::runtime_error {
public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    [[nodiscard]] static KokoroAneError modelNotLoaded(std::string name);
    [[nodiscard]] static KokoroAneError downloadFailed(std::string message);
    [[nodiscard]] static KokoroAneError vocabMissing(const std::filesystem::path& file);
    [[nodiscard]] static KokoroAneError vocabParseFailed(const std::filesystem::path& file,
                                                         std::string reason);
    [[nodiscard]] static KokoroAneError voicePackMissing(const std::filesystem::path& file);
    [[nodiscard]] static KokoroAneError invalidVoicePack(std::string reason);
    [[nodiscard]] static KokoroAneError phonemeSequenceTooLong(int64_t count);
    [[nodiscard]] static KokoroAneError inputProcessingFailed(std::string message);
    [[nodiscard]] static KokoroAneError acousticFramesExceedCap(int64_t frames, int64_t cap);
    // `underlying` is the underlying error's description.
    [[nodiscard]] static KokoroAneError predictionFailed(std::string stage, const std::string& underlying);
    [[nodiscard]] static KokoroAneError unexpectedOutputShape(std::string stage, const std::string& expected,
                                                              const std::string& got);
    [[nodiscard]] static KokoroAneError audioConversionFailed(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The case's main text payload (name, message, reason or stage; the path for the file cases).
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    KokoroAneError(Kind kind, std::string message, const std::string& text);
    Kind kind_;
    std::string message_;
};

} // namespace corvandeli
