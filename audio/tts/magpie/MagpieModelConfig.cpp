/*
 * Turns the JSON constants into a model shape and checks that shape, in two separate steps.
 * Reading is lenient: a value that cannot be used leaves the default in place. It does not judge
 * the numbers, so a num_heads of -1 passes through fromJson and is caught only when the caller
 * runs validate(). Checking is strict and stops at the first broken rule.
 */
#include "audio/tts/magpie/MagpieModelConfig.hpp"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/tts/magpie/MagpieConstants.hpp"
#include "audio/tts/magpie/MagpieError.hpp"

namespace corvandeli {

namespace {

// Leaves the field untouched unless the value fits its type, so the caller must have set a default
// beforehand.
template <typename T>
void decodeKey(const nlohmann::json& object, const char* key, T& field) {
    const auto it = object.find(key);
    // Strings such as "768x" and fractions such as 2.5 both end here; nothing is parsed or
    // rounded.
    if (it == object.end() || !it->is_number_integer()) return;
    // The library keeps non-negative parsed integers as unsigned. They are compared as unsigned
    // because a value above the int64_t maximum would turn negative if read as signed and could
    // then pass as a small number.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        // For an int32_t field the limit is 2147483647, so 4294967296 is ignored instead of being
        // cut down to 0.
        if (value <= static_cast<uint64_t>(std::numeric_limits<T>::max())) field = static_cast<T>(value);
        return;
    }
    const auto value = it->get<int64_t>();
    if (value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max()) {
        field = static_cast<T>(value);
    }
}

// Joins key, value and rule into one sentence, for example "num_codebooks 11 must be between 0 and
// 10".
void require(bool condition, const char* key, int64_t value, const std::string& rule) {
    if (!condition) {
        throw MagpieError::invalidConstants(std::string(key) + " " + std::to_string(value) + " " + rule);
    }
}

} // namespace

MagpieModelConfig MagpieModelConfig::fromJson(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) {
        throw MagpieError::invalidConstants(std::string(name) + ": expected a JSON object, found " +
                                            object.type_name());
    }
    // Starts from the member defaults, which is what lets keys be skipped independently of one
    // another.
    MagpieModelConfig config;
    decodeKey(object, "d_model", config.dModel);
    decodeKey(object, "num_decoder_layers", config.numDecoderLayers);
    decodeKey(object, "num_heads", config.numHeads);
    decodeKey(object, "head_dim", config.headDim);
    decodeKey(object, "num_codebooks", config.numCodebooks);
    decodeKey(object, "num_codes_per_codebook", config.numCodesPerCodebook);
    decodeKey(object, "max_cache_length", config.maxCacheLength);
    decodeKey(object, "max_text_length", config.maxTextLength);
    decodeKey(object, "audio_bos_id", config.audioBosId);
    decodeKey(object, "audio_eos_id", config.audioEosId);
    decodeKey(object, "speaker_context_length", config.speakerContextLength);
    return config;
}

// The order decides which key is reported when several rules fail.
void MagpieModelConfig::validate() const {
    require(dModel > 0, "d_model", dModel, "must be positive");
    require(numDecoderLayers >= 0 && numDecoderLayers <= MagpieConstants::numDecoderLayers,
            "num_decoder_layers", numDecoderLayers,
            "must be between 0 and " + std::to_string(MagpieConstants::numDecoderLayers));
    require(numHeads > 0, "num_heads", numHeads, "must be positive");
    require(headDim > 0, "head_dim", headDim, "must be positive");
    require(numCodebooks >= 0 && numCodebooks <= MagpieConstants::localTransformerMaxPositions,
            "num_codebooks", numCodebooks,
            "must be between 0 and " + std::to_string(MagpieConstants::localTransformerMaxPositions));
    // Comes before the start and end code checks: with a size of 0 no code could be in range, and
    // the message should name the size rather than audio_bos_id.
    require(numCodesPerCodebook > 0, "num_codes_per_codebook", numCodesPerCodebook, "must be positive");
    require(maxCacheLength > 0, "max_cache_length", maxCacheLength, "must be positive");
    require(maxTextLength > 0, "max_text_length", maxTextLength, "must be positive");
    // Codes count from 0, so with 2024 codes the highest valid one is 2023.
    require(audioBosId >= 0 && audioBosId < numCodesPerCodebook, "audio_bos_id", audioBosId,
            "must be below num_codes_per_codebook " + std::to_string(numCodesPerCodebook));
    require(audioEosId >= 0 && audioEosId < numCodesPerCodebook, "audio_eos_id", audioEosId,
            "must be below num_codes_per_codebook " + std::to_string(numCodesPerCodebook));
    require(speakerContextLength >= 0, "speaker_context_length", speakerContextLength,
            "must not be negative");
}

} // namespace corvandeli
