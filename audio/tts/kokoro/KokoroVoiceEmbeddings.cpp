/*
 * Finds the style vector of a voice for a given input length and measures its norm. voiceEmbedding
 * checks the id and calls attempt, which loads the JSON payload and lets extractVoiceVector pick
 * an array from it; if that gives nothing, the same is tried once with the fallback voice.
 * Payloads and picked vectors sit in two process-wide maps behind one mutex. The mutex is held for
 * lookups and stores but not while a file is read or parsed, so two threads may load the same file
 * and the later store wins.
 */
#include "audio/tts/kokoro/KokoroVoiceEmbeddings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/kokoro/KokoroLexiconCache.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "audio/tts/kokoro/TtsResourceDownloader.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli::KokoroSynthesizer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackVoice = "af_heart";

// Vectors are keyed by voice and length because one file can hold a different vector for each
// length. Nothing removes entries, so a file changed on disk after its first load is not noticed.
struct Caches {
    std::mutex lock;
    std::map<std::string, VoiceEmbeddingPayload> payloads;
    std::map<std::pair<std::string, int64_t>, std::vector<float>> vectors;
};

Caches& caches() {
    static Caches instance;
    return instance;
}

// Reads a whole key as a signed 64-bit integer, or returns nothing: "+20" gives 20 and "-5" gives
// -5, while "x", "1.5", a lone sign and "99999999999999999999" (overflow) give nothing. The sign
// is taken off by hand because from_chars does not accept a leading plus.
std::optional<int64_t> decimalKey(const std::string& key) {
    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Without this test "+-5" would lose its plus and then read as -5.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign so that the most negative 64-bit value still reads.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string joinPaths(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p.string();
    return out;
}

// An empty vector means the try failed. lastPath feeds the error message, and fromCache only
// chooses the log line.
struct Attempt {
    std::optional<std::vector<float>> vector;
    fs::path lastPath;
    bool fromCache = false;
};

// Turns load errors into an empty result so that voiceEmbedding can go on to the fallback voice.
Attempt attempt(const std::string& voiceID, int64_t phonemeCount) {
    Attempt result;
    const auto candidates = voiceCandidates(voiceID);
    VoiceEmbeddingPayload payload;
    try {
        // Asked before loading, since loadVoicePayload stores the payload and the answer would
        // then be true after each successful load.
        result.fromCache = hasCachedVoicePayload(voiceID);
        payload = loadVoicePayload(voiceID, candidates);
    } catch (const std::exception& error) {
        logger().warning("Failed to load voice embedding for " + voiceID + ": " + error.what());
        result.lastPath = candidates.front();
        return result;
    }
    result.lastPath = payload.sourceURL;
    {
        const std::lock_guard lock(caches().lock);
        if (const auto it = caches().vectors.find({voiceID, phonemeCount}); it != caches().vectors.end()) {
            result.vector = it->second;
            result.fromCache = true;
            return result;
        }
    }
    // Runs without the lock, which is taken again only to store the copy. A failed pick is not
    // remembered, so the next call for this voice and length tries again.
    if (auto vector = extractVoiceVector(payload.json, voiceID, phonemeCount)) {
        const std::lock_guard lock(caches().lock);
        caches().vectors[{voiceID, phonemeCount}] = *vector;
        result.vector = std::move(vector);
    } else {
        logger().warning("Voice embedding payload lacked usable vector for " + voiceID + " at " +
                         payload.sourceURL.string());
    }
    return result;
}

} // namespace

// Puts the id into the paths unchecked, so ids from outside have to pass a check first, as
// voiceEmbedding does. The working folder is read on each call, and its files win over the cache
// folder.
std::vector<fs::path> voiceCandidates(const std::string& voiceID) {
    const fs::path current = fs::current_path();
    return {current / "voices" / (voiceID + ".json"), current / (voiceID + ".json"),
            TtsConstants::kokoroDirectory() / "voices" / (voiceID + ".json")};
}

bool hasCachedVoicePayload(const std::string& voiceID) {
    const std::lock_guard lock(caches().lock);
    return caches().payloads.contains(voiceID);
}

// A cached payload is returned without looking at the candidates. The lock is released before the
// files are read, and a read or parse error leaves nothing in the cache.
VoiceEmbeddingPayload loadVoicePayload(const std::string& voiceID, const std::vector<fs::path>& candidates) {
    {
        const std::lock_guard lock(caches().lock);
        if (const auto it = caches().payloads.find(voiceID); it != caches().payloads.end()) return it->second;
    }
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (!fs::exists(candidate, error)) continue;
        const std::string text = platform::system::readFile(candidate);
        // Refused before parsing: the payload is copied into the cache, and copies recurse per level.
        if (jsonNestsTooDeep(text))
            throw TTSError::processingFailed("Voice file " + candidate.string() + ": " + jsonNestingReason());
        VoiceEmbeddingPayload payload{candidate, nlohmann::ordered_json::parse(text)};
        const std::lock_guard lock(caches().lock);
        caches().payloads[voiceID] = payload;
        return payload;
    }
    throw TTSError::modelNotFound("Voice embedding unavailable for " + voiceID +
                                  "; checked paths: " + joinPaths(candidates));
}

// All or nothing: one element that is no number, or is too large for a float, rejects the array.
// An empty array gives an empty vector, which counts as found.
std::optional<std::vector<float>> floatVector(const nlohmann::ordered_json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<float> out;
    out.reserve(value.size());
    constexpr double largest = std::numeric_limits<float>::max();
    for (const auto& element : value) {
        if (!element.is_number()) return std::nullopt;
        // A number beyond the float range has no float value (the conversion is undefined).
        const auto number = element.get<double>();
        if (!(std::fabs(number) <= largest)) return std::nullopt;
        out.push_back(static_cast<float>(number));
    }
    return out;
}

// Tries the shapes in order of precedence: bare array, "embedding", voice id, then keys read as
// lengths. An unusable value under one key is no error; the search moves on to the next shape.
std::optional<std::vector<float>> extractVoiceVector(const nlohmann::ordered_json& json,
                                                     const std::string& voiceID, int64_t phonemeCount) {
    if (auto whole = floatVector(json)) return whole;
    if (!json.is_object()) return std::nullopt;
    if (const auto it = json.find("embedding"); it != json.end())
        if (auto v = floatVector(*it)) return v;
    if (const auto it = json.find(voiceID); it != json.end())
        if (auto v = floatVector(*it)) return v;
    std::vector<std::pair<int64_t, std::vector<float>>> keyed;
    for (const auto& [key, value] : json.items())
        if (const auto length = decimalKey(key))
            if (auto v = floatVector(value)) keyed.emplace_back(*length, std::move(*v));
    // Stable: among equal lengths ("10" and "+10") the earlier member in the file wins.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [length, v] : keyed)
        if (length == phonemeCount) return v;
    // The list is ascending, so the last assignment is the largest key not above the count. With
    // keys 10, 20 and 40, a count of 25 picks 20. A count of 5 leaves the pointer null, and the
    // first usable array in file order is taken.
    const std::vector<float>* below = nullptr;
    for (const auto& [length, v] : keyed)
        if (length <= phonemeCount) below = &v;
    if (below != nullptr) return *below;
    for (const auto& [key, value] : json.items())
        if (auto v = floatVector(value)) return v;
    return std::nullopt;
}

VoiceEmbeddingData voiceEmbedding(const std::string& voiceID, int64_t phonemeCount,
                                  int64_t expectedDimension) {
    // Has to stay ahead of all path building, because the id becomes part of a file name.
    if (!TtsResourceDownloader::isValidVoiceId(voiceID))
        throw TTSError::processingFailed("Invalid voice identifier: '" + voiceID + "'");
    const fs::path voices = TtsConstants::kokoroDirectory() / "voices";
    std::error_code error;
    fs::create_directories(voices, error);
    if (error) throw platform::system::FileError("create folder", voices, error);

    std::string tried = voiceID;
    std::string resolved = voiceID;
    Attempt found = attempt(voiceID, phonemeCount);
    // The fallback voice is not tried a second time when it was the one asked for. After a second
    // try, found describes the fallback, so the error below names its path.
    if (!found.vector && voiceID != kFallbackVoice) {
        logger().warning("Voice embedding for " + voiceID + " not found; falling back to " + kFallbackVoice);
        tried += std::string(", ") + kFallbackVoice;
        resolved = kFallbackVoice;
        found = attempt(kFallbackVoice, phonemeCount);
    }
    if (!found.vector)
        throw TTSError::modelNotFound("Voice embedding unavailable for " + tried + "; checked " +
                                      found.lastPath.string());
    auto& vector = *found.vector;
    // A vector of the wrong length is an error and does not lead to the fallback voice, since that
    // choice was made above on whether any vector was found.
    if (std::ssize(vector) != expectedDimension)
        throw TTSError::modelNotFound(
            "Voice embedding for " + resolved + " has unexpected length (expected " +
            std::to_string(expectedDimension) + ", got " + std::to_string(vector.size()) + ")");
    // Euclidean norm: [3, 4] gives 9 + 16 = 25 and so 5.
    float sum = 0;
    for (const float x : vector) sum += x * x;
    const auto norm = static_cast<float>(std::sqrt(static_cast<double>(sum)));
    const std::string line = resolved + ", dim=" + std::to_string(vector.size()) +
                             ", l2norm=" + platform::system::fixed(static_cast<double>(norm), 3);
    if (found.fromCache)
        logger().debug("Reusing cached voice embedding: " + line);
    else
        logger().info("Loaded voice embedding: " + line);
    return {resolved, std::move(vector), norm};
}

// Entries of equal length share one lookup, so lengths 3, 5 and 3 give two results. No entries
// give an empty map, and an error for one length discards the whole map.
std::map<int64_t, VoiceEmbeddingData> voiceEmbeddings(const std::string& voiceID,
                                                      const std::vector<ChunkEntry>& entries,
                                                      int64_t expectedDimension) {
    std::map<int64_t, VoiceEmbeddingData> out;
    for (const auto& entry : entries) {
        const auto length = std::ssize(entry.inputIds);
        if (!out.contains(length)) out.emplace(length, voiceEmbedding(voiceID, length, expectedDimension));
    }
    return out;
}

} // namespace corvandeli::KokoroSynthesizer
