#pragma once

// The style vector ("ref_s") of a voice for a chunk length. A voice is a JSON file named after
// its id, looked for in "./voices/<id>.json", "./<id>.json", then the synthesis cache's
// "Models/kokoro/voices/<id>.json". Accepted: a flat number array (every length), an object with
// "embedding" or the voice id as key, or an object of per-length vectors keyed by decimal
// integers (the exact length, else the largest key below it, else the first vector in file
// order). Files are parsed once per process and each (voice, length) vector picked once; a voice
// without a usable vector falls back to "af_heart". Voice ids are checked before any path is
// made from them. Safe to call from several threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/tts/kokoro/KokoroSynthesisRecords.hpp"

namespace corvandeli::KokoroSynthesizer {

struct VoiceEmbeddingPayload {
    std::filesystem::path sourceURL;
    nlohmann::ordered_json json; // members keep the file's order
};

struct VoiceEmbeddingData {
    std::string voiceID; // "af_heart" after a fallback
    std::vector<float> vector;
    float l2Norm = 0;
};

// The paths looked at for a voice, in order.
[[nodiscard]] std::vector<std::filesystem::path> voiceCandidates(const std::string& voiceID);
// The cached payload, else the first existing candidate read and parsed (its read or parse error
// is thrown, and TTSError processingFailed "Voice file <path>: JSON nested deeper than 64 levels";
// later candidates are not tried). Throws TTSError modelNotFound "Voice embedding unavailable for
// <id>; checked paths: <paths>" when none exists.
[[nodiscard]] VoiceEmbeddingPayload loadVoicePayload(const std::string& voiceID,
                                                     const std::vector<std::filesystem::path>& candidates);
// An array whose every element is a number within the float range, as floats; nothing otherwise.
[[nodiscard]] std::optional<std::vector<float>> floatVector(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<std::vector<float>>
extractVoiceVector(const nlohmann::ordered_json& json, const std::string& voiceID, int64_t phonemeCount);
// Throws TTSError processingFailed "Invalid voice identifier: '<id>'" for an id that is not made of
// letters, digits, "_" and "-"; modelNotFound "Voice embedding unavailable for <ids>; checked
// <path>" and "Voice embedding for <id> has unexpected length (expected <n>, got <m>)".
[[nodiscard]] VoiceEmbeddingData voiceEmbedding(const std::string& voiceID, int64_t phonemeCount,
                                                int64_t expectedDimension);
// One vector per distinct input-id count of the entries.
[[nodiscard]] std::map<int64_t, VoiceEmbeddingData> voiceEmbeddings(const std::string& voiceID,
                                                                    const std::vector<ChunkEntry>& entries,
                                                                    int64_t expectedDimension);
// Whether the voice's file has been read in this process.
[[nodiscard]] bool hasCachedVoicePayload(const std::string& voiceID);

} // namespace corvandeli::KokoroSynthesizer
