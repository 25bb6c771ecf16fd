#pragma once

// The fixed inputs of a PocketTTS language pack ("constants_bin"): the beginning-of-sequence
// embedding, the text embedding table and the tokenizer, and the pack's built-in voices
// (safetensors snapshots of the transformer's per-layer key/value cache).
//
//   const auto constants = PocketTtsConstantsLoader::load(packFolder);
//   const auto voice = PocketTtsConstantsLoader::loadVoice("alba", packFolder);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tts/pockettts/SentencePieceTokenizer.hpp"

namespace corvandeli {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;   // exactly 32 values
    std::vector<float> textEmbedTable; // rows of 1024 values, at least one row
    SentencePieceTokenizer tokenizer;
};

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache; // [2, 1, S, 16, 64] row-major
        int64_t offset = 0;       // the layer's cache position
    };
    std::vector<LayerCache> layers; // layer i at index i
    int64_t cacheSeqLen = 0;        // S
};

struct PocketTtsVoiceData {
    std::vector<float> audioPrompt; // 1024 values per frame; empty for a safetensors voice
    int64_t promptLength = 0;       // frames in audioPrompt
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

namespace PocketTtsConstantsLoader {

class LoadError : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    [[nodiscard]] static LoadError fileNotFound(std::string message);
    [[nodiscard]] static LoadError invalidSize(std::string message, int64_t expected, int64_t actual);
    [[nodiscard]] static LoadError malformed(std::string message);
    [[nodiscard]] static LoadError tokenizerLoadFailed(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] int64_t expected() const noexcept { return expected_; } // invalidSize only
    [[nodiscard]] int64_t actual() const noexcept { return actual_; }     // invalidSize only

private:
    LoadError(Kind kind, std::string message, int64_t expected, int64_t actual);
    Kind kind_;
    std::string message_;
    int64_t expected_ = 0;
    int64_t actual_ = 0;
};

// Reads "constants_bin" of the pack folder. Throws LoadError or the file system's error.
[[nodiscard]] PocketTtsConstantsBundle load(const std::filesystem::path& packFolder);

// The name reduced to its letters, numbers and "_" (so it cannot leave the voices' folder).
[[nodiscard]] std::string sanitizedVoiceName(std::string_view name);

// Reads "constants_bin/<name>.safetensors", the name reduced to its letters, numbers and "_".
// Throws LoadError or the file system's error.
[[nodiscard]] PocketTtsVoiceData loadVoice(std::string_view name, const std::filesystem::path& packFolder);

// The snapshot in a safetensors file's bytes; `baseName` begins every message.
[[nodiscard]] PocketTtsVoiceCacheSnapshot parseVoiceCacheSnapshot(std::string_view bytes,
                                                                  const std::string& baseName);

} // namespace PocketTtsConstantsLoader

} // namespace corvandeli
