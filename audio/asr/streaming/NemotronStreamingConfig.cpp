/*
 * Turns a model folder's metadata into a checked geometry record, and maps the supported chunk
 * lengths to their repositories and folder names. Reading has two stages: tolerant helpers copy
 * each well-formed key over its default, then a strict pass throws for values the chunk loops and
 * array indexing cannot take. A key of the wrong type therefore passes silently as its default,
 * while a well-typed number outside its range fails the load. The strict pass sees the merged
 * record, so a value from the document can also clash with a default.
 */
#include "audio/asr/streaming/NemotronStreamingConfig.hpp"

#include "audio/foundation/common/ASRTypes.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace corvandeli {

namespace {

// A JSON number whose value is an integer in the 64-bit range: 560 and 560.0, not 560.5 or "560".
std::optional<int64_t> exactInteger(const nlohmann::json& value) {
    // nlohmann's is_number_integer() is also true for unsigned numbers. The second test leaves
    // those to the range check below; read directly as int64_t, 18446744073709551615 would come
    // out as -1.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // 2^63 is the first double above the range.
        if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 ||
            v >= 9223372036854775808.0)
            return std::nullopt;
        // Converting a double outside the target's range is undefined, so this cast depends on the
        // test above.
        return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

void readInteger(const nlohmann::json& object, const char* key, int64_t& field) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    if (const auto value = exactInteger(*found)) field = *value;
}

// Builds the array aside and moves it in only once every element has converted, so one bad element
// keeps the whole default. Length and sign are not checked: an empty array gives an empty shape.
void readShape(const nlohmann::json& object, const char* key, std::vector<int64_t>& field) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return;
    std::vector<int64_t> shape;
    for (const auto& element : *found) {
        const auto value = exactInteger(element);
        if (!value) return;
        shape.push_back(*value);
    }
    field = std::move(shape);
}

void require(bool condition, const char* key) {
    if (!condition)
        throw ASRError(ASRError::Kind::processingFailed, std::string("Invalid metadata.json value: ") + key);
}

} // namespace

std::optional<NemotronChunkSize> nemotronChunkSize(int64_t milliseconds) noexcept {
    for (const auto size : allNemotronChunkSizes)
        if (rawValue(size) == milliseconds) return size;
    return std::nullopt;
}

Repo repo(NemotronChunkSize size) noexcept {
    switch (size) {
    case NemotronChunkSize::ms1120:
        return Repo::nemotronStreaming1120;
    case NemotronChunkSize::ms560:
        return Repo::nemotronStreaming560;
    case NemotronChunkSize::ms160:
        return Repo::nemotronStreaming160;
    case NemotronChunkSize::ms80:
        return Repo::nemotronStreaming80;
    }
    // Reached only by a value cast into the enum that is none of its enumerators.
    return Repo::nemotronStreaming1120;
}

std::string subdirectory(NemotronChunkSize size) {
    return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms";
}

NemotronStreamingConfig NemotronStreamingConfig::read(const std::filesystem::path& metadataFile) {
    const auto document = platform::system::parseJson(platform::system::readFile(metadataFile));
    if (!document.is_object())
        throw ASRError(ASRError::Kind::processingFailed, "Invalid metadata.json format");
    NemotronStreamingConfig config;
    readInteger(document, "sample_rate", config.sampleRate);
    readInteger(document, "mel_features", config.melFeatures);
    readInteger(document, "chunk_mel_frames", config.chunkMelFrames);
    readInteger(document, "chunk_ms", config.chunkMs);
    readInteger(document, "pre_encode_cache", config.preEncodeCache);
    readInteger(document, "total_mel_frames", config.totalMelFrames);
    readInteger(document, "vocab_size", config.vocabSize);
    readInteger(document, "blank_idx", config.blankIdx);
    readInteger(document, "encoder_dim", config.encoderDim);
    readInteger(document, "decoder_hidden", config.decoderHidden);
    readInteger(document, "decoder_layers", config.decoderLayers);
    readShape(document, "cache_channel_shape", config.cacheChannelShape);
    readShape(document, "cache_time_shape", config.cacheTimeShape);

    // The chunk pipeline loops over these and indexes arrays with them.
    require(config.melFeatures > 0, "mel_features");
    // The upper bound keeps the product in chunkSamples() within 64 bits.
    require(config.chunkMelFrames > 0 && config.chunkMelFrames <= std::numeric_limits<int64_t>::max() / 160,
            "chunk_mel_frames");
    require(config.totalMelFrames > 0, "total_mel_frames");
    // Compared with the merged total: while that is still the default 121, a carry of 121 passes
    // and 122 throws.
    require(config.preEncodeCache >= 0 && config.preEncodeCache <= config.totalMelFrames, "pre_encode_cache");
    require(config.decoderHidden > 0, "decoder_hidden");
    require(config.decoderLayers > 0, "decoder_layers");
    return config;
}

} // namespace corvandeli
