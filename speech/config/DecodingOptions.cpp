/*
 * Converts decoding settings to and from JSON and maps the two enumerations to their stored texts.
 * toJson builds an object from the required fields and then adds the optional ones that hold a
 * value; fromJson reads the same keys back, so a key changed in one must be changed in the other.
 * The enumerations are stored differently: a task is an object with the case name as its key, a
 * chunking strategy is a plain string. Both directions rest on description and toRaw, so a new
 * text there changes what is written and also what is accepted.
 */
#include "speech/config/DecodingOptions.hpp"

#include <map>

namespace velonskrit {

namespace {

using platform::system::decodeJson;
using platform::system::decodeKey;
using platform::system::decodeKeyIfPresent;
using platform::system::JsonDecodingError;
using platform::system::jsonNumber;
using platform::system::JsonPath;

// Each element goes through jsonNumber, as the single float fields do. The list starts as an
// explicit array because a default json value is null, and an empty vector would then be written
// as null instead of [].
nlohmann::json floatList(const std::vector<float>& values) {
    nlohmann::json list = nlohmann::json::array();
    for (const float value : values) list.push_back(jsonNumber(value));
    return list;
}

// The task is stored as an object keyed by its case name, whose value is an empty object.
nlohmann::json taskToJson(DecodingTask task) {
    // The inner braces hold a pair whose first element is a string, which the library turns into
    // an object member: translate becomes {"translate":{}}.
    return nlohmann::json{{std::string(description(task)), nlohmann::json::object()}};
}

// Accepts an object in which exactly one key is a known case name. {"translate":{},"other":1}
// counts one known key and gives translate; an object with both names counts 2, an empty one 0,
// and both are rejected.
DecodingTask taskFromJson(const nlohmann::json& value, const JsonPath& path) {
    // Keys that name no case are ignored, as unknown keys are everywhere else.
    const auto members = decodeJson<std::map<std::string, nlohmann::json>>(value, path);
    std::optional<DecodingTask> found;
    int64_t knownKeys = 0;
    // Runs through all cases instead of stopping at the first hit, so that a second known key is
    // counted too.
    for (const DecodingTask task : allDecodingTasks) {
        if (members.contains(std::string(description(task)))) {
            found = task;
            ++knownKeys;
        }
    }
    // Past this check found holds a value, because it is set whenever the count goes up. The
    // dereferences below depend on that.
    if (knownKeys != 1) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                                "Invalid number of keys found, expected one.");
    }
    const std::string key(description(*found));
    // The case carries no payload, but its value must still be an object.
    (void)decodeJson<std::map<std::string, nlohmann::json>>(members.at(key), path.key(key));
    return *found;
}

} // namespace

// The returned view refers to a string literal, so it stays valid for the whole run and has no
// owner to outlive.
std::string_view description(DecodingTask task) noexcept {
    switch (task) {
    case DecodingTask::transcribe:
        return "transcribe";
    case DecodingTask::translate:
        return "translate";
    }
    // Reached only by a value outside the enumeration, which takes a cast. As the switch has no
    // default label, compilers that warn about unhandled cases can point here when one is added.
    return "transcribe";
}

std::string_view toRaw(ChunkingStrategy strategy) noexcept {
    switch (strategy) {
    case ChunkingStrategy::none:
        return "none";
    case ChunkingStrategy::vad:
        return "vad";
    }
    return "none";
}

// Compares raw with the text of each listed strategy, so the match is exact and case sensitive. A
// new strategy must be added to allChunkingStrategies as well as to toRaw, or its own text will
// not decode.
std::optional<ChunkingStrategy> chunkingStrategyFromRaw(std::string_view raw) noexcept {
    for (const ChunkingStrategy strategy : allChunkingStrategies) {
        if (toRaw(strategy) == raw) return strategy;
    }
    return std::nullopt;
}

// The keys in this first list are written on every call, even for default values and empty lists,
// because fromJson throws when one of them is missing.
nlohmann::json DecodingOptions::toJson() const {
    nlohmann::json out = {
        {"verbose", verbose},
        {"task", taskToJson(task)},
        {"temperature", jsonNumber(temperature)},
        {"temperatureIncrementOnFallback", jsonNumber(temperatureIncrementOnFallback)},
        {"temperatureFallbackCount", temperatureFallbackCount},
        {"sampleLength", sampleLength},
        {"topK", topK},
        {"usePrefillPrompt", usePrefillPrompt},
        {"usePrefillCache", usePrefillCache},
        {"detectLanguage", detectLanguage},
        {"skipSpecialTokens", skipSpecialTokens},
        {"withoutTimestamps", withoutTimestamps},
        {"wordTimestamps", wordTimestamps},
        {"clipTimestamps", floatList(clipTimestamps)},
        {"windowClipTime", jsonNumber(windowClipTime)},
        {"suppressBlank", suppressBlank},
        {"supressTokens", supressTokens},
        {"concurrentWorkerCount", concurrentWorkerCount},
    };
    // From here on a key is written only if its optional holds a value, never as null. An optional
    // that holds an empty vector counts as present and is written as [].
    if (language) out["language"] = *language;
    if (maxInitialTimestamp) out["maxInitialTimestamp"] = jsonNumber(*maxInitialTimestamp);
    if (maxWindowSeek) out["maxWindowSeek"] = *maxWindowSeek;
    if (promptTokens) out["promptTokens"] = *promptTokens;
    if (prefixTokens) out["prefixTokens"] = *prefixTokens;
    if (compressionRatioThreshold) out["compressionRatioThreshold"] = jsonNumber(*compressionRatioThreshold);
    if (logProbThreshold) out["logProbThreshold"] = jsonNumber(*logProbThreshold);
    if (firstTokenLogProbThreshold)
        out["firstTokenLogProbThreshold"] = jsonNumber(*firstTokenLogProbThreshold);
    if (noSpeechThreshold) out["noSpeechThreshold"] = jsonNumber(*noSpeechThreshold);
    if (chunkingStrategy) out["chunkingStrategy"] = std::string(toRaw(*chunkingStrategy));
    return out;
}

// The initializers follow the declaration order of the struct, as the language requires, and are
// evaluated in that order, so with several bad keys the error is about the first one listed here.
// Every field is named, which keeps the construction defaults out: a missing logProbThreshold
// gives an empty optional, not -1.
DecodingOptions DecodingOptions::fromJson(const nlohmann::json& value, const JsonPath& path) {
    return DecodingOptions{
        .verbose = decodeKey<bool>(value, "verbose", path),
        .task = taskFromJson(decodeKey<nlohmann::json>(value, "task", path), path.key("task")),
        .language = decodeKeyIfPresent<std::string>(value, "language", path),
        .temperature = decodeKey<float>(value, "temperature", path),
        .temperatureIncrementOnFallback = decodeKey<float>(value, "temperatureIncrementOnFallback", path),
        .temperatureFallbackCount = decodeKey<int64_t>(value, "temperatureFallbackCount", path),
        .sampleLength = decodeKey<int64_t>(value, "sampleLength", path),
        .topK = decodeKey<int64_t>(value, "topK", path),
        .usePrefillPrompt = decodeKey<bool>(value, "usePrefillPrompt", path),
        .usePrefillCache = decodeKey<bool>(value, "usePrefillCache", path),
        .detectLanguage = decodeKey<bool>(value, "detectLanguage", path),
        .skipSpecialTokens = decodeKey<bool>(value, "skipSpecialTokens", path),
        .withoutTimestamps = decodeKey<bool>(value, "withoutTimestamps", path),
        .wordTimestamps = decodeKey<bool>(value, "wordTimestamps", path),
        .maxInitialTimestamp = decodeKeyIfPresent<float>(value, "maxInitialTimestamp", path),
        .maxWindowSeek = decodeKeyIfPresent<int64_t>(value, "maxWindowSeek", path),
        .clipTimestamps = decodeKey<std::vector<float>>(value, "clipTimestamps", path),
        .windowClipTime = decodeKey<float>(value, "windowClipTime", path),
        .promptTokens = decodeKeyIfPresent<std::vector<int64_t>>(value, "promptTokens", path),
        .prefixTokens = decodeKeyIfPresent<std::vector<int64_t>>(value, "prefixTokens", path),
        .suppressBlank = decodeKey<bool>(value, "suppressBlank", path),
        .supressTokens = decodeKey<std::vector<int64_t>>(value, "supressTokens", path),
        .compressionRatioThreshold = decodeKeyIfPresent<float>(value, "compressionRatioThreshold", path),
        .logProbThreshold = decodeKeyIfPresent<float>(value, "logProbThreshold", path),
        .firstTokenLogProbThreshold = decodeKeyIfPresent<float>(value, "firstTokenLogProbThreshold", path),
        .noSpeechThreshold = decodeKeyIfPresent<float>(value, "noSpeechThreshold", path),
        .concurrentWorkerCount = decodeKey<int64_t>(value, "concurrentWorkerCount", path),
        .chunkingStrategy = decodeKeyIfPresent<ChunkingStrategy>(value, "chunkingStrategy", path),
    };
}

} // namespace velonskrit
