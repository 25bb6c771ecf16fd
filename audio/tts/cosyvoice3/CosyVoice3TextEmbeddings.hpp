#pragma once

// The two single-precision embedding tables of the language model's input: "text_embedding"
// (one 896-wide row per Qwen2 token id) and "speech_embedding" (one row per speech-token id),
// read from the runtime embeddings file. The file stays mapped; rows are copied straight from it.
// Immutable after construction; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class CosyVoice3TextEmbeddings {
public:
    // Throws CosyVoice3Error (embeddingTableMissing, invalidShape) and the reader's errors.
    explicit CosyVoice3TextEmbeddings(const std::filesystem::path& url);

    [[nodiscard]] int64_t textVocab() const noexcept { return textVocab_; }
    [[nodiscard]] int64_t speechVocab() const noexcept { return speechVocab_; }
    [[nodiscard]] int64_t embedDim() const noexcept { return embedDim_; }

    // Copies the row's 896 floats to destination[i * stride]. Throws CosyVoice3Error
    // (invalidShape) for an id outside the table.
    void writeTextRow(int32_t id, float* destination, int64_t stride) const;
    void writeSpeechRow(int32_t id, float* destination, int64_t stride) const;

    // [1, T, 896] float32: speech row sosId, the text rows, speech row taskId, then the prompt's
    // speech rows; T = text ids + 2 + prompt speech ids.
    [[nodiscard]] std::pair<platform::ml::MLMultiArray, int64_t>
    embedSequence(std::span<const int32_t> textIds, std::span<const int32_t> promptSpeechIds, int32_t sosId,
                  int32_t taskId) const;

private:
    SafetensorsFile file_;
    std::span<const std::byte> textBytes_;
    std::span<const std::byte> speechBytes_;
    int64_t textVocab_ = 0;
    int64_t speechVocab_ = 0;
    int64_t embedDim_ = 0;
};

} // namespace corvandeli
