/*
 * Pairs a provider class for what goes into each model with one for what comes out. Input members
 * are public and looked up at call time, so a caller can swap an array between predictions without
 * building a new object. Output classes can wrap an existing provider through the inherited
 * constructor or be built from plain arrays; both ways end in the same shared provider. The typed
 * accessors look a feature up on each call, and the ShapedArray variants add an element-by-element
 * copy in half precision.
 */
#pragma once

// Named inputs and outputs of the four speech models, as feature providers. Input classes hold
// one array per model input (any element type); output classes wrap a prediction result and
// give typed access to its arrays. An instance is used by one thread at a time.

#include "platform/ml/Float16.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velonskrit {

// A half-precision copy of an array, row-major.
struct Float16ShapedArray {
    // Dimension sizes, outermost first; their product is the number of scalars.
    std::vector<int64_t> shape;
    // Flat element data. For shape {2, 3}, the element at row 1, column 2 is scalars[1 * 3 + 2],
    // that is scalars[5].
    std::vector<platform::ml::Float16> scalars;
};

// Exposes one feature, "audio"; asking for another name gives nullopt.
class MelSpectrogramInput final : public platform::ml::MLFeatureProvider {
public:
    // Takes the array by value and moves it in. The inner `audio` is the parameter, the outer one
    // the member.
    explicit MelSpectrogramInput(platform::ml::MLMultiArray audio) : audio(std::move(audio)) {}
    [[nodiscard]] std::set<std::string> featureNames() const override;
    [[nodiscard]] std::optional<platform::ml::MLFeatureValue>
    featureValue(std::string_view name) const override;
    platform::ml::MLMultiArray audio;
};

// Its single feature name is the same one that MelSpectrogramOutput reads, so the array from
// `melspectrogramFeatures()` can be passed straight in.
class AudioEncoderInput final : public platform::ml::MLFeatureProvider {
public:
    explicit AudioEncoderInput(platform::ml::MLMultiArray melspectrogram_features)
        : melspectrogram_features(std::move(melspectrogram_features)) {}
    [[nodiscard]] std::set<std::string> featureNames() const override;
    [[nodiscard]] std::optional<platform::ml::MLFeatureValue>
    featureValue(std::string_view name) const override;
    platform::ml::MLMultiArray melspectrogram_features;
};

// Carries the seven arrays of one decoder call. None is checked here for shape or element type, so
// a mismatch is not noticed by this class.
class TextDecoderInput final : public platform::ml::MLFeatureProvider {
public:
    // All seven parameters have the same type, so the compiler cannot catch swapped arguments.
    // `key_cache` and `value_cache` are the easiest pair to mix up.
    TextDecoderInput(platform::ml::MLMultiArray input_ids, platform::ml::MLMultiArray cache_length,
                     platform::ml::MLMultiArray key_cache, platform::ml::MLMultiArray value_cache,
                     platform::ml::MLMultiArray kv_cache_update_mask,
                     platform::ml::MLMultiArray encoder_output_embeds,
                     platform::ml::MLMultiArray decoder_key_padding_mask);
    [[nodiscard]] std::set<std::string> featureNames() const override;
    [[nodiscard]] std::optional<platform::ml::MLFeatureValue>
    featureValue(std::string_view name) const override;
    // Member names double as feature names. Renaming a member alone is harmless to the lookup, but
    // changing the string in the source file changes what the model is offered.
    platform::ml::MLMultiArray input_ids;
    platform::ml::MLMultiArray cache_length;
    platform::ml::MLMultiArray key_cache;
    platform::ml::MLMultiArray value_cache;
    platform::ml::MLMultiArray kv_cache_update_mask;
    // Uses the same feature name as AudioEncoderOutput, whose `encoder_output_embeds()` returns an
    // array that fits this slot by name.
    platform::ml::MLMultiArray encoder_output_embeds;
    platform::ml::MLMultiArray decoder_key_padding_mask;
};

// Exposes two features, "task" and "language". The constructor takes them in that order, and both
// have the same type, so a swap would compile.
class TextDecoderCachePrefillInput final : public platform::ml::MLFeatureProvider {
public:
    TextDecoderCachePrefillInput(platform::ml::MLMultiArray task, platform::ml::MLMultiArray language)
        : task(std::move(task)), language(std::move(language)) {}
    [[nodiscard]] std::set<std::string> featureNames() const override;
    [[nodiscard]] std::optional<platform::ml::MLFeatureValue>
    featureValue(std::string_view name) const override;
    platform::ml::MLMultiArray task;
    platform::ml::MLMultiArray language;
};

// Base of the output classes: forwards to the wrapped provider. The required accessors of the
// subclasses throw WhisperError (decodingFailed) naming the feature when the provider lacks it
// or holds it as something other than a multi-array (a model outside the expected contract).
class ModelOutput : public platform::ml::MLFeatureProvider {
public:
    // Accepts the provider without looking inside. A missing feature therefore shows up at the
    // first accessor call, not at construction.
    explicit ModelOutput(std::shared_ptr<const platform::ml::MLFeatureProvider> provider)
        : provider(std::move(provider)) {}
    [[nodiscard]] std::set<std::string> featureNames() const override;
    // Answers nullopt both for a name the provider lacks and when there is no provider at all.
    [[nodiscard]] std::optional<platform::ml::MLFeatureValue>
    featureValue(std::string_view name) const override;

    // Shared and read-only: copies of an output refer to the same provider, which stays alive as
    // long as one of them holds it.
    std::shared_ptr<const platform::ml::MLFeatureProvider> provider;

protected:
    // For features that the model contract promises; the caller gets an array or an exception,
    // never an empty value.
    [[nodiscard]] platform::ml::MLMultiArray required(std::string_view name) const;
    // For features that some models leave out, where absence is a normal answer and must not
    // throw.
    [[nodiscard]] std::optional<platform::ml::MLMultiArray> optional(std::string_view name) const;
};

// Costs a full copy of the array on each call, so keep the result instead of asking again inside a
// loop.
[[nodiscard]] Float16ShapedArray shapedArray(const platform::ml::MLMultiArray& array);

class MelSpectrogramOutput final : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    // Wraps a ready array as if a model had returned it, so code that expects an output object can
    // be fed without a prediction.
    explicit MelSpectrogramOutput(platform::ml::MLMultiArray melspectrogram_features);
    [[nodiscard]] platform::ml::MLMultiArray melspectrogramFeatures() const {
        return required("melspectrogram_features");
    }
    // Throws like the plain accessor when the feature is missing, because it goes through it
    // first.
    [[nodiscard]] Float16ShapedArray melspectrogram_featuresShapedArray() const {
        return shapedArray(melspectrogramFeatures());
    }
};

class AudioEncoderOutput final : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    explicit AudioEncoderOutput(platform::ml::MLMultiArray encoder_output_embeds);
    // The method name, the feature string and the constructor's key are separate; only the two
    // strings have to agree.
    [[nodiscard]] platform::ml::MLMultiArray encoder_output_embeds() const {
        return required("encoder_output_embeds");
    }
    [[nodiscard]] Float16ShapedArray encoder_output_embedsShapedArray() const {
        return shapedArray(encoder_output_embeds());
    }
};

class TextDecoderOutput final : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    // "alignment_heads_weights" is never put in.
    TextDecoderOutput(platform::ml::MLMultiArray logits, platform::ml::MLMultiArray key_cache_updates,
                      platform::ml::MLMultiArray value_cache_updates);
    // Logits are treated as mandatory: a provider without them makes this throw rather than return
    // an empty array.
    [[nodiscard]] platform::ml::MLMultiArray logits() const { return required("logits"); }
    [[nodiscard]] Float16ShapedArray logitsShapedArray() const { return shapedArray(logits()); }
    [[nodiscard]] platform::ml::MLMultiArray key_cache_updates() const {
        return required("key_cache_updates");
    }
    [[nodiscard]] Float16ShapedArray key_cache_updatesShapedArray() const {
        return shapedArray(key_cache_updates());
    }
    [[nodiscard]] platform::ml::MLMultiArray value_cache_updates() const {
        return required("value_cache_updates");
    }
    [[nodiscard]] Float16ShapedArray value_cache_updatesShapedArray() const {
        return shapedArray(value_cache_updates());
    }
    // Nullopt is the expected answer for outputs built from the three arrays above. Only a wrapped
    // provider can supply these weights, so callers must test the result before use.
    [[nodiscard]] std::optional<platform::ml::MLMultiArray> alignment_heads_weights() const {
        return optional("alignment_heads_weights");
    }
    [[nodiscard]] std::optional<Float16ShapedArray> alignment_heads_weightsShapedArray() const;
};

class TextDecoderCachePrefillOutput final : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    // Key cache first, then value cache, the same order as in the decoder classes; the types would
    // not reveal a swap.
    TextDecoderCachePrefillOutput(platform::ml::MLMultiArray key_cache_prefill,
                                  platform::ml::MLMultiArray value_cache_prefill);
    [[nodiscard]] platform::ml::MLMultiArray key_cache_prefill() const {
        return required("key_cache_prefill");
    }
    [[nodiscard]] Float16ShapedArray key_cache_prefillShapedArray() const {
        return shapedArray(key_cache_prefill());
    }
    [[nodiscard]] platform::ml::MLMultiArray value_cache_prefill() const {
        return required("value_cache_prefill");
    }
    // Independent of the key cache copy: each variant fetches and converts only its own feature,
    // so one can succeed where the other throws.
    [[nodiscard]] Float16ShapedArray value_cache_prefillShapedArray() const {
        return shapedArray(value_cache_prefill());
    }
};

} // namespace velonskrit
