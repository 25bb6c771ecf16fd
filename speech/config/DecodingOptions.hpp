#pragma once

// The settings of one transcription request, and the two enumerations used as its field types.
//
//   const DecodingOptions options{.language = "ja"};   // every other field at its default
//
// DecodingOptions is a plain value. Its JSON form keeps the stored spelling "supressTokens";
// optional fields are written only when present, and decoding applies none of the construction
// defaults (an absent threshold stays absent).

#include "platform/system/Json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velonskrit {

enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> allDecodingTasks{DecodingTask::transcribe,
                                                              DecodingTask::translate};

// "transcribe" or "translate".
[[nodiscard]] std::string_view description(DecodingTask task) noexcept;

enum class ChunkingStrategy { none, vad };

inline constexpr std::array<ChunkingStrategy, 2> allChunkingStrategies{ChunkingStrategy::none,
                                                                       ChunkingStrategy::vad};

// "none" or "vad".
[[nodiscard]] std::string_view toRaw(ChunkingStrategy strategy) noexcept;
// Nothing for any other text.
[[nodiscard]] std::optional<ChunkingStrategy> chunkingStrategyFromRaw(std::string_view raw) noexcept;

struct DecodingOptions {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language{};
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int64_t temperatureFallbackCount = 5;
    int64_t sampleLength = 224;
    int64_t topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    // Left out, it follows the prompt switch: no prefilled prompt means the language is detected.
    bool detectLanguage = !usePrefillPrompt;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp{};
    std::optional<int64_t> maxWindowSeek{};
    std::vector<float> clipTimestamps{};
    float windowClipTime = 1.0f;
    std::optional<std::vector<int64_t>> promptTokens{};
    std::optional<std::vector<int64_t>> prefixTokens{};
    bool suppressBlank = false;
    std::vector<int64_t> supressTokens{};
    // Absent thresholds disable their fallback rule.
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    int64_t concurrentWorkerCount = 16;
    std::optional<ChunkingStrategy> chunkingStrategy{};

    [[nodiscard]] nlohmann::json toJson() const;
    // Throws platform::system::JsonDecodingError: a missing always-written key is keyNotFound, a
    // task object without exactly one known case is typeMismatch, an unknown chunking strategy
    // is dataCorrupted.
    [[nodiscard]] static DecodingOptions fromJson(const nlohmann::json& value,
                                                  const platform::system::JsonPath& path = {});
};

} // namespace velonskrit

template <>
struct platform::system::JsonRawEnum<velonskrit::ChunkingStrategy> {
    static constexpr std::string_view typeName = "ChunkingStrategy";
    [[nodiscard]] static std::optional<velonskrit::ChunkingStrategy> fromRaw(std::string_view raw) {
        return velonskrit::chunkingStrategyFromRaw(raw);
    }
};
