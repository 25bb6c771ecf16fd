/*
 * Connects named model features to the arrays behind them, in both directions. Input classes
 * answer a name by scanning a short table of their own members, while output classes pass the
 * question on to the provider they hold. Outputs built from plain arrays first pack them into a
 * dictionary provider, so they are read along the same path as a real prediction. Typed accessors
 * go through `required` or `optional`, which decide whether an absent feature is an error or an
 * empty result.
 */
#include "speech/stages/ModelProviders.hpp"

#include "speech/config/WhisperError.hpp"

#include <initializer_list>
#include <utility>

namespace velonskrit {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;

namespace {

// Borrows both the name and the array. It lives only as long as the call that builds the table, so
// it must not be stored.
struct Named {
    std::string_view name;
    const MLMultiArray* array;
};

// Compares exact names in order and wraps only the matching array. An unknown name gives nullopt
// rather than an error.
std::optional<MLFeatureValue> lookUp(std::string_view name, std::initializer_list<Named> fields) {
    for (const auto& field : fields) {
        if (field.name == name) return MLFeatureValue(*field.array);
    }
    return std::nullopt;
}

// Packs arrays into a provider that the caller can share. The pointers are read before the
// function returns, so they may point at a constructor's by-value parameters.
std::shared_ptr<const platform::ml::MLFeatureProvider>
dictionary(std::initializer_list<std::pair<const char*, const MLMultiArray*>> entries) {
    auto provider = std::make_shared<platform::ml::MLDictionaryFeatureProvider>();
    for (const auto& [name, array] : entries) provider->set(name, MLFeatureValue(*array));
    return provider;
}

} // namespace

// The name here must match the one in `featureValue`; a name listed but not found there would be
// announced and then answered with nullopt.
std::set<std::string> MelSpectrogramInput::featureNames() const {
    return {"audio"};
}
std::optional<MLFeatureValue> MelSpectrogramInput::featureValue(std::string_view name) const {
    return lookUp(name, {{"audio", &audio}});
}

std::set<std::string> AudioEncoderInput::featureNames() const {
    return {"melspectrogram_features"};
}
std::optional<MLFeatureValue> AudioEncoderInput::featureValue(std::string_view name) const {
    return lookUp(name, {{"melspectrogram_features", &melspectrogram_features}});
}

// Parameters have the same names as the members. Inside the initializers the plain name means the
// parameter, so each array is moved from the argument into its member.
TextDecoderInput::TextDecoderInput(MLMultiArray input_ids, MLMultiArray cache_length, MLMultiArray key_cache,
                                   MLMultiArray value_cache, MLMultiArray kv_cache_update_mask,
                                   MLMultiArray encoder_output_embeds, MLMultiArray decoder_key_padding_mask)
    : input_ids(std::move(input_ids)), cache_length(std::move(cache_length)), key_cache(std::move(key_cache)),
      value_cache(std::move(value_cache)), kv_cache_update_mask(std::move(kv_cache_update_mask)),
      encoder_output_embeds(std::move(encoder_output_embeds)),
      decoder_key_padding_mask(std::move(decoder_key_padding_mask)) {}

// Keep this list in step with the table in `featureValue` below; the compiler does not link the
// two.
std::set<std::string> TextDecoderInput::featureNames() const {
    return {"input_ids",
            "cache_length",
            "key_cache",
            "value_cache",
            "kv_cache_update_mask",
            "encoder_output_embeds",
            "decoder_key_padding_mask"};
}
std::optional<MLFeatureValue> TextDecoderInput::featureValue(std::string_view name) const {
    // The table is rebuilt on each call from the members' current addresses, so replacing a
    // member's array is seen by the next lookup.
    return lookUp(name, {{"input_ids", &input_ids},
                         {"cache_length", &cache_length},
                         {"key_cache", &key_cache},
                         {"value_cache", &value_cache},
                         {"kv_cache_update_mask", &kv_cache_update_mask},
                         {"encoder_output_embeds", &encoder_output_embeds},
                         {"decoder_key_padding_mask", &decoder_key_padding_mask}});
}

std::set<std::string> TextDecoderCachePrefillInput::featureNames() const {
    return {"task", "language"};
}
std::optional<MLFeatureValue> TextDecoderCachePrefillInput::featureValue(std::string_view name) const {
    return lookUp(name, {{"task", &task}, {"language", &language}});
}

std::set<std::string> ModelOutput::featureNames() const {
    // An output without a provider behaves as one with no features instead of dereferencing null.
    return provider ? provider->featureNames() : std::set<std::string>{};
}
std::optional<MLFeatureValue> ModelOutput::featureValue(std::string_view name) const {
    return provider ? provider->featureValue(name) : std::nullopt;
}

// Turns an empty result into an exception that carries the feature name. The null-provider case
// ends here too, because the lookup then finds nothing.
MLMultiArray ModelOutput::required(std::string_view name) const {
    if (auto array = optional(name)) return *std::move(array);
    throw WhisperError(WhisperError::Kind::decodingFailed,
                       "Model output \"" + std::string(name) + "\" is missing or not a multi-array");
}

// Two different failures become the same nullopt: the name is unknown, or its value is not a
// multi-array. Callers cannot tell them apart.
std::optional<MLMultiArray> ModelOutput::optional(std::string_view name) const {
    const auto value = featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

// Copies the elements, so later writes to the array do not reach the result. The values pass
// through float before being stored in half precision, so a wider element type can lose precision
// here.
Float16ShapedArray shapedArray(const MLMultiArray& array) {
    Float16ShapedArray result{array.shape(), {}};
    const auto values = array.floatValues();
    result.scalars.reserve(values.size());
    for (const float v : values) result.scalars.emplace_back(v);
    return result;
}

// The provider is made before the base class is initialised, from the address of the by-value
// parameter, which lives until the constructor ends.
MelSpectrogramOutput::MelSpectrogramOutput(MLMultiArray melspectrogram_features)
    : ModelOutput(dictionary({{"melspectrogram_features", &melspectrogram_features}})) {}

AudioEncoderOutput::AudioEncoderOutput(MLMultiArray encoder_output_embeds)
    : ModelOutput(dictionary({{"encoder_output_embeds", &encoder_output_embeds}})) {}

// The three keys must equal the strings the accessors ask for; a misspelt one would surface only
// when that accessor throws.
TextDecoderOutput::TextDecoderOutput(MLMultiArray logits, MLMultiArray key_cache_updates,
                                     MLMultiArray value_cache_updates)
    : ModelOutput(dictionary({{"logits", &logits},
                              {"key_cache_updates", &key_cache_updates},
                              {"value_cache_updates", &value_cache_updates}})) {}

// Passes absence on as nullopt and copies the elements only when the weights exist.
std::optional<Float16ShapedArray> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
    const auto weights = alignment_heads_weights();
    return weights ? std::optional(shapedArray(*weights)) : std::nullopt;
}

// Both cache arrays go in under the names that the matching accessors request.
TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(MLMultiArray key_cache_prefill,
                                                             MLMultiArray value_cache_prefill)
    : ModelOutput(dictionary(
          {{"key_cache_prefill", &key_cache_prefill}, {"value_cache_prefill", &value_cache_prefill}})) {}

} // namespace velonskrit
