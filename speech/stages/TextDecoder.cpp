/*
 * Builds the arrays a decode works on, seeds them with a prompt and optionally with precomputed
 * cache rows, and runs single model steps. Array sizes come from the loaded model's declared
 * shapes, so a model has to be loaded before inputs are prepared, and a tokenizer set before they
 * are prefilled. A step returns its logits together with new cache rows; the static writers copy
 * such rows into the long-lived caches. The two masks and the cache length must agree on the next
 * position to write. The language filter is shared between decodes under a mutex, and progress
 * callbacks run on a separate one-thread queue.
 */
#include "speech/stages/TextDecoder.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/core/MLModelHelpers.hpp"
#include "speech/core/ModelUtilities.hpp"
#include "speech/stages/ModelProviders.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/system/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velonskrit {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using quorincore::Logging;
namespace ModelDimensions = quorincore::ModelUtilities;

namespace {

// Gives rejected cache and alignment writes one error kind, decodingFailed, with the cause in the
// text.
WhisperError cacheError(const std::string& detail) {
    return WhisperError(WhisperError::Kind::decodingFailed, "Cache update rejected: " + detail);
}

// A missing feature and one that holds no array both come back as nullopt. The caller decides what
// that means: prefillKVCache throws, while predictLogits passes the gap on.
std::optional<MLMultiArray> arrayOutput(const platform::ml::MLFeatureProvider& output,
                                        std::string_view name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

} // namespace

// MARK: inputs and prefill (shared implementations)

std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(std::vector<int64_t> prompt) const {
    const auto fail = [](const char* what) {
        return WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, what);
    };
    // The sizes come from virtual getters, and each is checked before an array is made, so an
    // unknown dimension gives a named error instead of a badly shaped array.
    const auto embedDim = kvCacheEmbedDim();
    if (!embedDim) throw fail("Unable to determine kvCacheEmbedDim");
    const auto length = kvCacheMaxSequenceLength();
    if (!length) throw fail("Unable to determine kvCacheMaxSequenceLength");
    const auto window = windowSize();
    if (!window) throw fail("Unable to determine encoderOutputDim");
    const int64_t e = *embedDim, l = *length, w = *window;
    const auto filled = [](std::vector<int64_t> shape, MLMultiArrayDataType type, std::any value) {
        return quorincore::makeMLMultiArrayFilled(shape, type, value);
    };
    // Fill values travel in a std::any, which keeps the exact type put into it, so each one is
    // written in the element type of its array.
    const platform::ml::Float16 zero(0.0f);
    // With E = 2, L = 16 and W = 4 the caches are [1, 2, 1, 16], the alignment weights [16, 4] and
    // the masks [1, 16]. The padding mask starts at -10000, which closes a position to attention;
    // 0 opens it. The two prefill arrays get no fill value because prefillDecoderInputs replaces
    // them before reading them.
    DecodingInputsArrays arrays{
        .inputIds = filled({1}, MLMultiArrayDataType::int32, int32_t{0}),
        .cacheLength = filled({1}, MLMultiArrayDataType::int32, int32_t{0}),
        .keyCache = filled({1, e, 1, l}, MLMultiArrayDataType::float16, zero),
        .valueCache = filled({1, e, 1, l}, MLMultiArrayDataType::float16, zero),
        .alignmentWeights = filled({l, w}, MLMultiArrayDataType::float16, zero),
        .kvCacheUpdateMask = filled({1, l}, MLMultiArrayDataType::int32, int32_t{0}),
        .decoderKeyPaddingMask =
            filled({1, l}, MLMultiArrayDataType::float16, platform::ml::Float16(-10000.0f)),
        .prefillKeyCache = MLMultiArray({1, e, 1, l}, MLMultiArrayDataType::float16),
        .prefillValueCache = MLMultiArray({1, e, 1, l}, MLMultiArrayDataType::float16),
    };
    // Opens position 0 for the first step: the update mask marks where the step writes, the
    // padding mask lets it be attended to. A cache of length zero has no such position.
    if (l > 0) {
        arrays.kvCacheUpdateMask.setValueAt(0, 1);
        arrays.decoderKeyPaddingMask.setValueAt(0, 0);
    }
    return std::make_shared<DecodingInputs>(std::move(prompt), std::move(arrays));
}

// Builds the prompt and stores it, then either seeds the caches from the prefill model or leaves
// them to start at position 0. The object returned is the one passed in.
DecodingInputsType& TextDecoding::prefillDecoderInputs(DecodingInputsType& inputsType,
                                                       const std::optional<DecodingOptions>& options,
                                                       std::stop_token stop) const {
    // This copy of the shared pointer keeps the tokenizer alive while `special` below may refer
    // into it.
    const auto currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    auto* inputs = dynamic_cast<DecodingInputs*>(&inputsType);
    if (inputs == nullptr) {
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed,
                           "Unable to cast decoderInputs to DecodingInputs");
    }
    const SpecialTokens& special = currentTokenizer->specialTokens();
    // Without options the prompt is this one token.
    std::vector<int64_t> ids{special.startOfTranscriptToken};
    // Declared outside the options branch because the prefill below needs both. For a model that
    // is not multilingual they keep these defaults and do not enter the prompt.
    int64_t languageToken = special.englishToken;
    int64_t taskToken = special.transcribeToken;
    if (options) {
        if (isModelMultilingual()) {
            // A language code the tokenizer does not know falls back to English without an error;
            // "de" is looked up as "<|de|>".
            languageToken = currentTokenizer->convertTokenToId("<|" + options->language.value_or("en") + "|>")
                                .value_or(special.englishToken);
            ids.push_back(languageToken);
            const char* taskText =
                options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>";
            taskToken = currentTokenizer->convertTokenToId(taskText).value_or(special.transcribeToken);
            ids.push_back(taskToken);
        }
        // A multilingual prompt now reads start, language, task, then either the no-timestamps
        // token or the first timestamp.
        ids.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
        // Cuts to the last `keep` tokens first and filters afterwards, so special tokens use up
        // part of the allowance. With 120 tokens and keep = 111 the copy starts at index 9; if
        // three of those 111 are special, 108 remain.
        const auto lastTextTokens = [&](const std::vector<int64_t>& tokens, size_t keep) {
            std::vector<int64_t> kept;
            const size_t from = tokens.size() > keep ? tokens.size() - keep : 0;
            for (size_t i = from; i < tokens.size(); ++i) {
                if (special.isTextToken(tokens[i])) kept.push_back(tokens[i]);
            }
            return kept;
        };
        // Earlier text goes in front of the start-of-transcript token, behind its own marker. An
        // empty but present list still adds the marker.
        if (options->promptTokens) {
            std::vector<int64_t> withPrevious{special.startOfPreviousToken};
            const auto kept = lastTextTokens(*options->promptTokens, 111);
            withPrevious.insert(withPrevious.end(), kept.begin(), kept.end());
            withPrevious.insert(withPrevious.end(), ids.begin(), ids.end());
            ids = std::move(withPrevious);
        }
        // The prefix goes at the very end, so that decoding continues from it as if the model had
        // already produced it.
        if (options->prefixTokens) {
            const auto kept = lastTextTokens(*options->prefixTokens, 112);
            ids.insert(ids.end(), kept.begin(), kept.end());
        }
    }
    // Replaces the prompt given to prepareDecoderInputs. It is stored before the cache prefill so
    // that the early return below still leaves a complete prompt.
    inputs->setInitialPrompt(ids);

    // The prefill model is given just a task and a language, so its rows cannot reflect earlier
    // text; prompt tokens therefore turn it off.
    if (options && options->usePrefillCache && prefillData() && !options->promptTokens) {
        // The task is passed as 0 for transcribe and 1 otherwise, the language as its token id.
        const std::vector<int64_t> task{taskToken == special.transcribeToken ? 0 : 1};
        const std::vector<int64_t> language{languageToken};
        const auto cache = prefillKVCache(quorincore::makeIntMultiArray(task, 1),
                                          quorincore::makeIntMultiArray(language, 1), stop);
        // An empty result means the prefill model is not loaded. Decoding can go on without the
        // shortcut, because freshly prepared inputs already have position 0 open.
        if (!cache || !cache->keyCache || !cache->valueCache) {
            Logging::error("Unable to prefill cache");
            return *inputs;
        }
        inputs->setPrefillKeyCache(*cache->keyCache);
        inputs->setPrefillValueCache(*cache->valueCache);
        // Prompt tokens are excluded in this branch, so the start token comes first and the
        // position is 0. The cache length and masks set below count from 0 and rely on that.
        const auto start = std::find(ids.begin(), ids.end(), special.startOfTranscriptToken);
        const int64_t position = start == ids.end() ? 0 : start - ids.begin();
        updateKVCache(inputs->keyCache(), inputs->prefillKeyCache(), inputs->valueCache(),
                      inputs->prefillValueCache(), position);
        // Reading dimension 3 relies on updateKVCache having already checked that the slice has
        // four dimensions.
        const int64_t prefilled = inputs->prefillKeyCache().shape()[3];
        const int64_t maskLength = inputs->kvCacheUpdateMask().count();
        // The step after the prefilled positions must still fit in the cache.
        if (prefilled >= maskLength) throw cacheError("prefill fills the whole cache");
        // With 3 prefilled positions the cache length becomes 3, positions 0 to 3 are open to
        // attention, and the next step writes position 3.
        inputs->cacheLength().setValueAt(0, static_cast<double>(prefilled));
        for (int64_t i = 0; i <= prefilled; ++i) {
            inputs->kvCacheUpdateMask().setValueAt(i, 0);
            inputs->decoderKeyPaddingMask().setValueAt(i, 0);
        }
        // Has to follow the loop, which also clears this entry. One marked position remains among
        // those touched, so the mark set at position 0 by prepareDecoderInputs is gone.
        inputs->kvCacheUpdateMask().setValueAt(prefilled, 1);
        return *inputs;
    }
    // Without a prefill the first step writes position 0. Other mask entries are left as they are,
    // so the inputs are expected to be fresh.
    if (inputs->kvCacheUpdateMask().count() > 0) {
        inputs->kvCacheUpdateMask().setValueAt(0, 1);
        inputs->decoderKeyPaddingMask().setValueAt(0, 0);
    }
    return *inputs;
}

// Runs the prefill model once for a task and language. No loaded model gives nullopt, which the
// caller tolerates; a loaded model without the two expected outputs throws.
std::optional<DecodingCache> TextDecoding::prefillKVCache(const MLMultiArray& task,
                                                          const MLMultiArray& language,
                                                          std::stop_token stop) const {
    // The local shared pointers keep the prefill model alive during the prediction, even if
    // unloadModel drops the decoder's own pointer meanwhile.
    const auto holder = prefillData();
    const auto model = holder ? holder->model() : nullptr;
    if (!model) return std::nullopt;
    platform::system::throwIfCancelled(stop);
    const auto output = quorincore::asyncPrediction(*model, TextDecoderCachePrefillInput(task, language),
                                                    platform::ml::MLPredictionOptions{}, stop);
    auto key = arrayOutput(output, "key_cache_prefill");
    auto value = arrayOutput(output, "value_cache_prefill");
    if (!key || !value) {
        throw WhisperError(WhisperError::Kind::prefillFailed,
                           "Prefill model output lacks key_cache_prefill or value_cache_prefill");
    }
    return DecodingCache{std::move(key), std::move(value), std::nullopt};
}

// MARK: cache writers

void TextDecoding::updateKVCache(const MLMultiArray& keyTensor, const MLMultiArray& keySlice,
                                 const MLMultiArray& valueTensor, const MLMultiArray& valueSlice,
                                 int64_t insertAtIndex) {
    // The checks all come before the first write, so a rejected update leaves both caches
    // untouched. The copy moves raw 16-bit patterns without conversion, hence the element size
    // test. The arrays are const references, yet the storage behind the two cache tensors is
    // changed.
    for (const MLMultiArray* array : {&keyTensor, &keySlice, &valueTensor, &valueSlice}) {
        if (array->shape().size() < 4) throw cacheError("arrays must have four dimensions");
        if (platform::ml::elementSize(array->dataType()) != 2)
            throw cacheError("arrays must hold 16-bit values");
    }
    if (keyTensor.shape() != valueTensor.shape() || keySlice.shape() != valueSlice.shape()) {
        throw cacheError("key and value shapes differ");
    }
    const int64_t rows = keyTensor.shape()[1];
    const int64_t length = keyTensor.shape()[3];
    const int64_t sliceLength = keySlice.shape()[3];
    // A slice may have more rows than the cache; the surplus is ignored.
    if (keySlice.shape()[1] < rows) throw cacheError("slice has fewer rows than the cache");
    // Subtracting on the right avoids overflow for a huge index, and a slice longer than the cache
    // makes the bound negative, which rejects every index. For L = 16 and one position, 15 is the
    // last index accepted.
    if (insertAtIndex < 0 || insertAtIndex > length - sliceLength) {
        throw cacheError(std::to_string(sliceLength) + " positions at " + std::to_string(insertAtIndex) +
                         " do not fit a cache of length " + std::to_string(length));
    }
    // Each array is walked with its own strides, since rows need not be packed. In a packed [1, 2,
    // 1, 16] cache the strides are 32, 16, 16, 1, so row 1 at position 5 is element 16 + 5 = 21.
    const auto& ts = keyTensor.strides();
    const auto& vs = valueTensor.strides();
    const auto& ss = keySlice.strides();
    const auto& vss = valueSlice.strides();
    auto* key = static_cast<uint16_t*>(keyTensor.dataPointer());
    auto* value = static_cast<uint16_t*>(valueTensor.dataPointer());
    const auto* keyFrom = static_cast<const uint16_t*>(keySlice.dataPointer());
    const auto* valueFrom = static_cast<const uint16_t*>(valueSlice.dataPointer());
    for (int64_t c = 0; c < rows; ++c) {
        for (int64_t j = 0; j < sliceLength; ++j) {
            key[c * ts[1] + (insertAtIndex + j) * ts[3]] = keyFrom[c * ss[1] + j * ss[3]];
            value[c * vs[1] + (insertAtIndex + j) * vs[3]] = valueFrom[c * vss[1] + j * vss[3]];
        }
    }
}

// Copies the first row of the slice along its second dimension, after the same kind of checks as
// updateKVCache.
void TextDecoding::updateAlignmentWeights(const MLMultiArray& alignmentTensor,
                                          const MLMultiArray& alignmentSlice, int64_t insertAtIndex) {
    if (alignmentTensor.shape().size() != 2 || alignmentSlice.shape().size() < 2 ||
        platform::ml::elementSize(alignmentTensor.dataType()) != 2 ||
        platform::ml::elementSize(alignmentSlice.dataType()) != 2) {
        throw cacheError("alignment weights must be 16-bit [rows, frames] arrays");
    }
    // Weights land one row below the step's index: index 4 writes row 5. With 16 rows, index 14 is
    // the last that fits, and -1 would address row 0.
    const int64_t row = insertAtIndex + 1;
    const int64_t width = alignmentTensor.shape()[1];
    // A slice wider than the tensor is accepted and its extra frames are dropped; a narrower one
    // would be read past its end, so it is rejected.
    if (row < 0 || row >= alignmentTensor.shape()[0] || alignmentSlice.shape()[1] < width) {
        throw cacheError("alignment row " + std::to_string(row) + " does not fit");
    }
    auto* to = static_cast<uint16_t*>(alignmentTensor.dataPointer());
    const auto* from = static_cast<const uint16_t*>(alignmentSlice.dataPointer());
    const auto& ts = alignmentTensor.strides();
    const int64_t fromStride = alignmentSlice.strides()[1];
    for (int64_t j = 0; j < width; ++j) to[row * ts[0] + j * ts[1]] = from[j * fromStride];
}

// MARK: TextDecoder

TextDecoder::TextDecoder() : progressQueue_(std::make_unique<platform::system::ThreadPool>(1)) {}

// Members are destroyed in reverse order of declaration, so the progress queue goes first, while
// the early-stop state its tasks look up still exists.
TextDecoder::~TextDecoder() = default;

// Tests for the presence of the output; the size of dimension 0 does not matter. As in the getters
// below, the local pointer keeps the model alive during the query if another thread unloads it.
bool TextDecoder::supportsWordTimestamps() const {
    const auto current = model();
    return ModelDimensions::getModelOutputDimension(current.get(), "alignment_heads_weights", 0).has_value();
}

// Dimension 2 of [1, 1, V] is the vocabulary size.
std::optional<int64_t> TextDecoder::logitsSize() const {
    const auto current = model();
    return ModelDimensions::getModelOutputDimension(current.get(), "logits", 2);
}

// The cache is [1, E, 1, L]: this returns E, and kvCacheMaxSequenceLength returns L.
std::optional<int64_t> TextDecoder::kvCacheEmbedDim() const {
    const auto current = model();
    return ModelDimensions::getModelInputDimension(current.get(), "key_cache", 1);
}

std::optional<int64_t> TextDecoder::kvCacheMaxSequenceLength() const {
    const auto current = model();
    return ModelDimensions::getModelInputDimension(current.get(), "key_cache", 3);
}

std::optional<int64_t> TextDecoder::windowSize() const {
    const auto current = model();
    return ModelDimensions::getModelInputDimension(current.get(), "encoder_output_embeds", 3);
}

std::optional<int64_t> TextDecoder::embedSize() const {
    const auto current = model();
    return ModelDimensions::getModelInputDimension(current.get(), "encoder_output_embeds", 1);
}

// The language filter is built for one vocabulary size and one tokenizer, so it must not outlive
// the model. A detection that already holds the filter keeps its own shared pointer and is not
// disturbed.
void TextDecoder::unloadModel() {
    WhisperMLModel::unloadModel();
    setPrefillData(nullptr);
    std::scoped_lock lock(languageFilterMutex_);
    languageLogitsFilter_.reset();
}

// Without a model both fields are empty and nothing is thrown, so callers must test the logits.
// With a model the cache is present, but its entries can be empty one by one; alignment weights
// are missing in models without that output.
TextDecoderMLMultiArrayOutputType TextDecoder::predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                                                             std::stop_token stop) const {
    const auto current = model();
    if (!current) return {};
    const TextDecoderInput input(inputs.inputIds, inputs.cacheLength, inputs.keyCache, inputs.valueCache,
                                 inputs.kvCacheUpdateMask, inputs.encoderOutputEmbeds,
                                 inputs.decoderKeyPaddingMask);
    platform::system::throwIfCancelled(stop);
    const auto output =
        quorincore::asyncPrediction(*current, input, platform::ml::MLPredictionOptions{}, stop);
    return {arrayOutput(output, "logits"), DecodingCache{arrayOutput(output, "key_cache_updates"),
                                                         arrayOutput(output, "value_cache_updates"),
                                                         arrayOutput(output, "alignment_heads_weights")}};
}

std::vector<std::shared_ptr<LogitsFiltering>>
TextDecoder::createLogitsFilters(const DecodingOptions& options, int64_t /*prefilledIndex*/,
                                 int64_t initialPromptIndex, const WhisperTokenizer& tokenizer) const {
    // Works on a copy of the configured list, so the filters added for this decode do not pile up
    // in the decoder's settings.
    std::vector<std::shared_ptr<LogitsFiltering>> filters =
        logitsFilters().value_or(std::vector<std::shared_ptr<LogitsFiltering>>{});
    const SpecialTokens& special = tokenizer.specialTokens();
    if (options.suppressBlank)
        filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
    // Special tokens are taken out of the list, so options cannot suppress control tokens such as
    // the end of the text. A list made up of special tokens alone still adds a filter, with
    // nothing in it.
    if (!options.supressTokens.empty()) {
        std::vector<int64_t> text;
        for (const int64_t token : options.supressTokens) {
            if (special.isTextToken(token)) text.push_back(token);
        }
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(text)));
    }
    if (!options.withoutTimestamps) {
        std::optional<int64_t> maxInitial;
        if (options.maxInitialTimestamp) {
            // Converts seconds to timestamp steps of 0.02 s, dropping any fraction: 1.0 s gives 50
            // steps.
            const float steps = *options.maxInitialTimestamp / 0.02f;
            // Converting NaN, infinity or a value beyond 64 bits to an integer is undefined
            // behaviour. The bound lies just under 2^63; values outside it leave the limit unset.
            if (std::isfinite(steps) && std::abs(steps) < 9.2e18f) maxInitial = static_cast<int64_t>(steps);
        }
        filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex, maxInitial,
                                                                 isModelMultilingual()));
    }
    return filters;
}

void TextDecoder::debugCaches(const DecodingInputs& inputs, int64_t tokenIndex, int64_t prefillSize) const {
    (void)tokenIndex;
    // Leaves before any array is read, so the table costs next to nothing at other log levels.
    if (Logging::shared().logLevel() != Logging::LogLevel::debug) return;
    char line[160];
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f",
                  inputs.cacheLength().valueAt(0), inputs.inputIds().valueAt(0));
    Logging::debug(line);
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    const int64_t width =
        inputs.alignmentWeights().shape().size() == 2 ? inputs.alignmentWeights().shape()[1] : 0;
    // Shows four positions beyond the prefill, at most 224. The two counts keep the loop inside
    // the mask and the key cache, whatever size was asked for.
    const int64_t rows = std::min(
        {prefillSize + 4, int64_t{224}, inputs.kvCacheUpdateMask().count(), inputs.keyCache().count()});
    for (int64_t i = 0; i < rows; ++i) {
        // The weights are rows of `width` frames, so this picks frame 0 of row i; with width 4,
        // row 3 starts at element 12.
        const int64_t alignmentIndex = i * width;
        const double alignment = alignmentIndex < inputs.alignmentWeights().count()
                                     ? inputs.alignmentWeights().valueAt(alignmentIndex)
                                     : 0.0;
        std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %lld",
                      inputs.keyCache().valueAt(i), inputs.valueCache().valueAt(i), alignment,
                      inputs.kvCacheUpdateMask().valueAt(i), inputs.decoderKeyPaddingMask().valueAt(i),
                      static_cast<long long>(i));
        Logging::debug(line);
    }
}

// Made on first use and then shared. Until unloadModel drops it, later calls get the same filter
// whatever arguments they pass. The returned shared pointer stays valid after the lock is
// released.
std::shared_ptr<const LanguageLogitsFilter> TextDecoder::languageFilter(const WhisperTokenizer& tokenizer,
                                                                        int64_t logitsDim) {
    std::scoped_lock lock(languageFilterMutex_);
    if (!languageLogitsFilter_) {
        languageLogitsFilter_ =
            std::make_shared<LanguageLogitsFilter>(tokenizer.allLanguageTokens(), logitsDim, 0);
    }
    return languageLogitsFilter_;
}

// Queues one report and returns without waiting for the callback. The task owns copies of what it
// needs and does not capture the decoder itself.
void TextDecoder::reportProgress(const DecodingCallback& callback, TranscriptionProgress progress,
                                 const platform::system::Uuid& windowId, bool stillInPrompt) {
    std::weak_ptr<quorincore::EarlyStopActor> actor = earlyStopActor_;
    (void)progressQueue_->submit([actor, callback, progress = std::move(progress), windowId, stillInPrompt] {
        // If the decoder's early-stop state is gone, the report is dropped before the callback is
        // called.
        const auto flags = actor.lock();
        if (!flags) return;
        const std::optional<bool> answer = callback(progress);
        // An empty answer does not equal false, so a callback that returns nothing lets decoding
        // continue. The stop is recorded under the window id, which leaves other windows on the
        // same decoder running.
        if (answer == false && !stillInPrompt) {
            Logging::debug("Early stopping");
            flags->set(true, windowId);
        }
    });
}

// MARK: list forms

std::vector<DecodingResult> TextDecoding::decodeText(const MLMultiArray& encoderOutput,
                                                     DecodingInputs& inputs, TokenSampling& sampler,
                                                     const DecodingOptions& options,
                                                     const DecodingCallback& callback, std::stop_token stop) {
    // The std::any wrapper and the base-class reference lead to the virtual overload. With the
    // arguments passed on unchanged, the call would match this function again and recurse without
    // end.
    return {decodeText(std::any(encoderOutput), static_cast<DecodingInputsType&>(inputs), sampler, options,
                       callback, std::move(stop))};
}

std::vector<DecodingResult> TextDecoding::detectLanguage(const MLMultiArray& encoderOutput,
                                                         DecodingInputs& inputs, TokenSampling& sampler,
                                                         const DecodingOptions& options,
                                                         platform::dsp::Half temperature,
                                                         std::stop_token stop) {
    // Forwards to the virtual overload in the same way as decodeText; the braces make a list of
    // one result.
    return {detectLanguage(std::any(encoderOutput), static_cast<DecodingInputsType&>(inputs), sampler,
                           options, temperature, std::move(stop))};
}

} // namespace velonskrit
