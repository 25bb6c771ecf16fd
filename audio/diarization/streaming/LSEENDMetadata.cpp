#include "audio/diarization/streaming/LSEENDMetadata.hpp"

#include "audio/diarization/streaming/LSEENDError.hpp"
#include "audio/foundation/common/JsonNesting.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <map>
#include <utility>

namespace corvandeli {

namespace {

// frame_duration_seconds -> frameDurationSeconds; a key without "_" stays as it is.
std::string fromSnakeCase(const std::string& key) {
    std::string out;
    bool upperNext = false;
    for (const char c : key) {
        if (c == '_') {
            upperNext = !out.empty();
            continue;
        }
        out += upperNext ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upperNext = false;
    }
    return out;
}

// Far above any model of the family (a few hundred at most).
constexpr int64_t kMaximumSize = 32'768;

[[noreturn]] void fail(const std::string& message) {
    throw LSEENDError(LSEENDError::Kind::initializationFailed, message);
}

template <class Field>
void read(const std::map<std::string, nlohmann::json>& keys, const char* name, Field& field) {
    const auto it = keys.find(name);
    if (it == keys.end()) fail(std::string("LS-EEND model config is missing the key \"") + name + "\"");
    const auto& value = it->second;
    if constexpr (std::is_same_v<Field, float>) {
        if (!value.is_number())
            fail(std::string("LS-EEND model config key \"") + name + "\" is not a number");
        field = value.get<float>();
    } else {
        const bool integral =
            value.is_number_integer() ||
            (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>());
        // Beyond the signed 64-bit range a whole number has no integer to become.
        const bool inRange = !value.is_number_float() || (value.get<double>() >= -9223372036854775808.0 &&
                                                          value.get<double>() < 9223372036854775808.0);
        if (!integral || !inRange)
            fail(std::string("LS-EEND model config key \"") + name + "\" is not an integer");
        field = value.is_number_integer() ? value.get<int64_t>() : static_cast<int64_t>(value.get<double>());
    }
}

} // namespace

LSEENDMetadata LSEENDMetadata::fromJson(std::string_view text) {
    // Values are copied below, and copies recurse once per level.
    if (jsonNestsTooDeep(text)) fail("LS-EEND model config is " + jsonNestingReason());
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) fail("LS-EEND model config is not a JSON object");
    std::map<std::string, nlohmann::json> keys;
    for (const auto& [key, value] : json.items()) keys[fromSnakeCase(key)] = value;
    LSEENDMetadata m;
    read(keys, "chunkSize", m.chunkSize);
    read(keys, "frameDurationSeconds", m.frameDurationSeconds);
    read(keys, "maxSpeakers", m.maxSpeakers);
    read(keys, "sampleRate", m.sampleRate);
    read(keys, "maxNspks", m.maxNspks);
    read(keys, "hopLength", m.hopLength);
    read(keys, "winLength", m.winLength);
    read(keys, "nMels", m.nMels);
    read(keys, "contextSize", m.contextSize);
    read(keys, "subsampling", m.subsampling);
    read(keys, "convDelay", m.convDelay);
    read(keys, "nUnits", m.nUnits);
    read(keys, "nHeads", m.nHeads);
    read(keys, "encNLayers", m.encNLayers);
    read(keys, "decNLayers", m.decNLayers);
    read(keys, "convKernelSize", m.convKernelSize);
    // Every size divides or counts something further on: a zero would stop the program with a
    // division by zero, a negative one shape arrays no allocator can make.
    const std::pair<const char*, int64_t> sizes[] = {{"chunkSize", m.chunkSize},
                                                     {"maxSpeakers", m.maxSpeakers},
                                                     {"sampleRate", m.sampleRate},
                                                     {"maxNspks", m.maxNspks},
                                                     {"hopLength", m.hopLength},
                                                     {"winLength", m.winLength},
                                                     {"nMels", m.nMels},
                                                     {"subsampling", m.subsampling},
                                                     {"nUnits", m.nUnits},
                                                     {"nHeads", m.nHeads},
                                                     {"encNLayers", m.encNLayers},
                                                     {"decNLayers", m.decNLayers},
                                                     {"convKernelSize", m.convKernelSize}};
    for (const auto& [name, value] : sizes) {
        if (value < 1) fail(std::string("LS-EEND model config key \"") + name + "\" is not positive");
    }
    for (const auto& [name, value] :
         {std::pair<const char*, int64_t>{"contextSize", m.contextSize}, {"convDelay", m.convDelay}}) {
        if (value < 0) fail(std::string("LS-EEND model config key \"") + name + "\" is negative");
    }
    // The state arrays, the feature input and the audio queues are shaped by products of up to
    // four of these sizes; above this bound such a product no longer fits in 64 bits. The sample
    // rate only ever becomes a floating-point rate.
    for (const auto& [name, value] : sizes) {
        if (name != std::string_view("sampleRate") && value > kMaximumSize)
            fail(std::string("LS-EEND model config key \"") + name + "\" is too large");
    }
    for (const auto& [name, value] :
         {std::pair<const char*, int64_t>{"contextSize", m.contextSize}, {"convDelay", m.convDelay}}) {
        if (value > kMaximumSize) fail(std::string("LS-EEND model config key \"") + name + "\" is too large");
    }
    if (!(m.frameDurationSeconds > 0) || !std::isfinite(m.frameDurationSeconds))
        fail("LS-EEND model config key \"frameDurationSeconds\" is not positive");
    // Consecutive audio batches overlap by the FFT length less one hop; a hop beyond the FFT
    // would make that overlap negative and move the audio queue's read position past its end.
    int64_t fftLength = 1;
    while (fftLength < m.winLength) fftLength *= 2;
    if (m.hopLength > fftLength)
        fail("LS-EEND model config key \"hopLength\" is larger than the FFT of the window");
    return m;
}

std::string LSEENDMetadata::toJson() const {
    nlohmann::ordered_json json;
    json["chunkSize"] = chunkSize;
    json["frameDurationSeconds"] = frameDurationSeconds;
    json["maxSpeakers"] = maxSpeakers;
    json["sampleRate"] = sampleRate;
    json["maxNspks"] = maxNspks;
    json["hopLength"] = hopLength;
    json["winLength"] = winLength;
    json["nMels"] = nMels;
    json["contextSize"] = contextSize;
    json["subsampling"] = subsampling;
    json["convDelay"] = convDelay;
    json["nUnits"] = nUnits;
    json["nHeads"] = nHeads;
    json["encNLayers"] = encNLayers;
    json["decNLayers"] = decNLayers;
    json["convKernelSize"] = convKernelSize;
    return json.dump();
}

} // namespace corvandeli
