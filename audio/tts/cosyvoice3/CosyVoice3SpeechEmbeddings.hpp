#pragma once

// The half-precision speech-token embedding table that the decode loop feeds back, one 896-wide
// row per sampled token. The file stays mapped; a row is converted as it is written. Immutable
// after construction.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class CosyVoice3SpeechEmbeddings {
public:
    // Throws CosyVoice3Error (embeddingTableMissing, invalidShape) and the reader's errors.
    explicit CosyVoice3SpeechEmbeddings(const std::filesystem::path& url);

    [[nodiscard]] int64_t numTokens() const noexcept { return numTokens_; }
    [[nodiscard]] int64_t embedDim() const noexcept { return embedDim_; }

    // Writes the token's row as float32 to elements 0, d, 2d, ... of `array` (d its last stride).
    // Throws CosyVoice3Error (invalidShape) for an id outside the table, or for an array that is
    // not float32 or has no room for the row.
    void writeEmbedding(int32_t token, const platform::ml::MLMultiArray& array) const;
    // A fresh float32 [1, 1, 896] array holding the row.
    [[nodiscard]] platform::ml::MLMultiArray embedding(int32_t token) const;

private:
    SafetensorsFile file_;
    std::span<const std::byte> tableBytes_;
    int64_t rowByteSize_ = 0;
    int64_t numTokens_ = 0;
    int64_t embedDim_ = 0;
};

} // namespace corvandeli
