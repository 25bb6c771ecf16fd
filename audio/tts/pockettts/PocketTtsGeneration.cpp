/*
 * Runs the models that turn a voice and text embeddings into latent audio frames, carrying a
 * KVCacheState through the steps as both input and output. prefillKVCache starts from a snapshot
 * or an empty cache and feeds the conditioning rows. runFrameLoop then alternates flowlmStep,
 * which advances the cache and gives the transformer output, with flowDecode, which turns noise
 * into the next latent, and feeds that latent back. The conditioning and frame steps write at the
 * cache position, so it is compared with the capacity before each of them. Invalid input and
 * missing outputs throw PocketTTSError.
 */
#include "audio/tts/pockettts/PocketTtsGeneration.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/PocketTtsConstants.hpp"

namespace corvandeli::PocketTtsSynthesizer {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace C = PocketTtsConstants;

constexpr int64_t kHeadValues = 16 * 64; // values of one position: heads x head width

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// The snapshot's layout [2, 1, S, 16, 64] with S widened to the model's capacity; the third axis
// counts positions.
const std::vector<int64_t>& cacheShape() {
    static const std::vector<int64_t> shape = {2, 1, C::kvCacheCapacity, 16, 64};
    return shape;
}

MLMultiArray floatArray(std::vector<int64_t> shape, std::span<const float> values) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

// The new array has its own storage. Only a contiguous source can be copied as one block;
// otherwise the elements are read one by one by logical index.
MLMultiArray copyOf(const MLMultiArray& source) {
    MLMultiArray copy(source.shape(), source.dataType());
    if (source.isContiguous()) {
        std::memcpy(copy.dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(source.count() * platform::ml::elementSize(source.dataType())));
    } else {
        for (int64_t i = 0; i < source.count(); ++i) copy.setValueAt(i, source.valueAt(i));
    }
    return copy;
}

MLMultiArray requireArray(const MLDictionaryFeatureProvider& output, const std::string& name,
                          const std::string& missingMessage) {
    const auto value = output.featureValue(name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw PocketTTSError::processingFailed(missingMessage + name);
    return *array;
}

std::string layerName(std::string_view stem, std::size_t index) {
    return std::string(stem) + std::to_string(index);
}

// Replaces the state's arrays with the step's outputs, layer by layer.
void takeLayerOutputs(const MLDictionaryFeatureProvider& output, KVCacheState& state,
                      const PocketTtsLayerKeys& keys, const std::string& modelName) {
    // Needs one position key per cache key and at least as many layers in the state, which
    // addLayerInputs checks earlier in the same step. A missing output throws between layers with
    // the earlier ones already replaced, so the state must not be used after that.
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        state.caches[i] = requireArray(output, keys.cacheKeys[i], "Missing " + modelName + " cache output: ");
        state.positions[i] =
            requireArray(output, keys.positionKeys[i], "Missing " + modelName + " position output: ");
    }
}

void addLayerInputs(MLDictionaryFeatureProvider& input, const KVCacheState& state, std::size_t layers) {
    // Extra layers in the state are ignored, fewer are refused before the loop indexes them.
    // Inputs have fixed names such as cache0 and position0, whereas the output names come from the
    // keys.
    if (state.caches.size() < layers || state.positions.size() < layers) {
        throw PocketTTSError::processingFailed("key-value cache has " + std::to_string(state.caches.size()) +
                                               " layers, the model " + std::to_string(layers));
    }
    for (std::size_t i = 0; i < layers; ++i) {
        input.set(layerName("cache", i), MLFeatureValue(state.caches[i]));
        input.set(layerName("position", i), MLFeatureValue(state.positions[i]));
    }
}

} // namespace

KVCacheState KVCacheState::clone() const {
    KVCacheState copy;
    copy.caches.reserve(caches.size());
    copy.positions.reserve(positions.size());
    for (const auto& array : caches) copy.caches.push_back(copyOf(array));
    for (const auto& array : positions) copy.positions.push_back(copyOf(array));
    return copy;
}

// Neither array is written here, so the starting position is whatever the MLMultiArray constructor
// fills in. A count of zero or less gives a state without layers.
KVCacheState makeEmptyKVCache(int64_t layerCount) {
    KVCacheState state;
    for (int64_t i = 0; i < layerCount; ++i) {
        state.caches.emplace_back(cacheShape(), MLMultiArrayDataType::float32);
        state.positions.emplace_back(std::vector<int64_t>{1}, MLMultiArrayDataType::float32);
    }
    return state;
}

KVCacheState makeKVCache(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t expectedLayers) {
    const auto layers = static_cast<int64_t>(snapshot.layers.size());
    if (layers != expectedLayers) {
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(layers) +
                                               " != model layer count " + std::to_string(expectedLayers));
    }
    const int64_t n = snapshot.cacheSeqLen;
    if (n > C::kvCacheCapacity) {
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(n) +
                                               " exceeds model capacity " +
                                               std::to_string(C::kvCacheCapacity));
    }
    // A negative length or offset cannot come from a valid file; refuse it rather than index with it.
    if (n < 0)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(n) + " is negative");
    for (int64_t i = 0; i < layers; ++i) {
        const auto& layer = snapshot.layers[static_cast<std::size_t>(i)];
        const auto count = static_cast<int64_t>(layer.cache.size());
        // With 2 positions a layer must hold 2 x 2 x 1024 = 4096 floats. By now n is limited to
        // the capacity, and the copies below rely on that and on this exact count.
        if (count != n * 2 * kHeadValues) {
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(count) + " floats, expected " +
                                                   std::to_string(n * 2 * kHeadValues));
        }
        // An offset equal to the capacity is accepted: it means a full cache, to which no further
        // row is added.
        if (layer.offset < 0 || layer.offset > C::kvCacheCapacity) {
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " offset " +
                                                   std::to_string(layer.offset) + " is outside the cache");
        }
    }
    KVCacheState state;
    const auto half = static_cast<std::size_t>(n * kHeadValues);
    for (const auto& layer : snapshot.layers) {
        MLMultiArray cache(cacheShape(), MLMultiArrayDataType::float32);
        auto* data = cache.data<float>();
        std::memcpy(data, layer.cache.data(), half * sizeof(float));
        // The first axis splits a layer into two halves, and in row-major order the second starts
        // after all positions of the first. It therefore moves: with n = 2 it is read from float
        // 2048 on but written from float capacity x 1024 on. One single copy would put it into the
        // first half's unused positions.
        std::memcpy(data + C::kvCacheCapacity * kHeadValues, layer.cache.data() + half, half * sizeof(float));
        MLMultiArray position(std::vector<int64_t>{1}, MLMultiArrayDataType::float32);
        position.data<float>()[0] = static_cast<float>(layer.offset);
        state.caches.push_back(std::move(cache));
        state.positions.push_back(std::move(position));
    }
    return state;
}

// Reads the first layer only, relying on all layers advancing together. No layers or an empty
// array count as position 0.
int64_t cachePosition(const KVCacheState& state) {
    if (state.positions.empty()) return 0;
    const double value = state.positions.front().count() > 0 ? state.positions.front().valueAt(0) : 0.0;
    // NaN or infinity has no integer value, and converting it would be undefined. The largest
    // integer makes the capacity checks see a full cache, so generation stops instead of going on
    // from a broken position.
    if (!std::isfinite(value)) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(value);
}

void checkVoice(const PocketTtsVoiceData& voice) {
    if (voice.cacheSnapshot) return;
    // A NaN in the prompt reaches every frame through the cache.
    if (const auto bad = findNonFinite(voice.audioPrompt, "value"))
        throw PocketTTSError::processingFailed("voice prompt is not finite: " + *bad);
    if (voice.promptLength < 0) {
        throw PocketTTSError::processingFailed("voice promptLength " + std::to_string(voice.promptLength) +
                                               " is negative");
    }
    // Counts whole frames: 3000 floats make 2 frames of 1024, so a promptLength of 3 is refused.
    // Dividing the size avoids multiplying a promptLength that may be huge. Surplus floats are
    // allowed.
    const auto available = static_cast<int64_t>(voice.audioPrompt.size()) / C::embeddingDim;
    if (available < voice.promptLength) {
        throw PocketTTSError::processingFailed(
            "voice prompt holds " + std::to_string(voice.audioPrompt.size()) + " floats, expected " +
            std::to_string(voice.promptLength) + " x " + std::to_string(C::embeddingDim));
    }
}

std::vector<float> multiArrayToFloats(const MLMultiArray& array, int64_t count, std::string_view what) {
    if (array.count() < count) {
        throw PocketTTSError::processingFailed(std::string(what) + " holds " + std::to_string(array.count()) +
                                               " values, expected at least " + std::to_string(count));
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    // Only packed float32 data can be copied as bytes; other element types and strided arrays are
    // converted value by value.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
    }
    for (int64_t i = 0; i < count; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.valueAt(i));
    return values;
}

MLMultiArray makeConditioningArray(std::span<const float> values, int64_t offset, int64_t count) {
    // Tested while the numbers are signed, because a negative offset or count would become a huge
    // size in the casts below. An offset of 1024 with a count of 1024 needs 2048 values.
    if (offset < 0 || count < 0 || offset + count > static_cast<int64_t>(values.size())) {
        throw PocketTTSError::processingFailed("conditioning row " + std::to_string(offset) + "+" +
                                               std::to_string(count) + " lies outside " +
                                               std::to_string(values.size()) + " values");
    }
    return floatArray({1, 1, count},
                      values.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count)));
}

MLMultiArray makeTransformerOutArray(const MLMultiArray& array, int64_t count) {
    const auto values = multiArrayToFloats(array, count, "flowlm_step transformer output");
    return floatArray({1, count}, values);
}

// Before the first frame there is no latent to feed back, so the sequence is all NaN, which no
// finite latent can be mistaken for; flowlmStep passes the BOS embedding beside it. Zeros would
// look like an ordinary latent.
MLMultiArray makeInitialSequence() {
    MLMultiArray array({1, 1, C::latentDim}, MLMultiArrayDataType::float32);
    auto* data = array.data<float>();
    for (int64_t i = 0; i < C::latentDim; ++i) data[i] = std::numeric_limits<float>::quiet_NaN();
    return array;
}

MLMultiArray makeSequenceArray(std::span<const float> latent) {
    if (static_cast<int64_t>(latent.size()) < C::latentDim) {
        throw PocketTTSError::processingFailed("latent holds " + std::to_string(latent.size()) + " values");
    }
    return floatArray({1, 1, C::latentDim}, latent.first(C::latentDim));
}

MLMultiArray makeBosEmbeddingArray(std::span<const float> values) {
    if (static_cast<int64_t>(values.size()) < C::latentDim) {
        throw PocketTTSError::processingFailed("BOS embedding holds " + std::to_string(values.size()) +
                                               " values, expected 32");
    }
    return floatArray({C::latentDim}, values.first(C::latentDim));
}

void condStep(const MLMultiArray& conditioning, KVCacheState& state, const platform::ml::MLModel& model,
              const PocketTtsLayerKeys& keys, std::stop_token stop) {
    MLDictionaryFeatureProvider input;
    input.set("conditioning", MLFeatureValue(conditioning));
    addLayerInputs(input, state, keys.cacheKeys.size());
    // The state is replaced only after the prediction returns, so one that throws leaves the cache
    // at its previous position.
    const auto output = model.prediction(input, {}, stop);
    takeLayerOutputs(output, state, keys, "cond_step");
}

namespace {

// The models write each row at the current position: a full cache has no room for it.
bool feedRow(std::span<const float> row, KVCacheState& state, const platform::ml::MLModel& model,
             const PocketTtsLayerKeys& keys, bool& warned, std::stop_token stop) {
    // The last position that can still be written is capacity - 1. The caller owns the warned
    // flag, so a run of rows logs one warning.
    if (cachePosition(state) >= C::kvCacheCapacity) {
        if (!warned) {
            logger().warning("KV cache full at " + std::to_string(C::kvCacheCapacity) +
                             " positions; remaining conditioning rows dropped");
        }
        warned = true;
        return false;
    }
    condStep(makeConditioningArray(row, 0, C::embeddingDim), state, model, keys, std::move(stop));
    return true;
}

} // namespace

void condStepRows(const std::vector<std::vector<float>>& rows, KVCacheState& state,
                  const platform::ml::MLModel& model, const PocketTtsLayerKeys& keys, std::stop_token stop) {
    bool warned = false;
    for (const auto& row : rows) {
        // makeConditioningArray would take the first 1024 values of a longer row without
        // complaint, so the exact width is tested here. Rows before a bad one are already in the
        // cache when this throws.
        if (static_cast<int64_t>(row.size()) != C::embeddingDim) {
            throw PocketTTSError::processingFailed("text embedding row has " + std::to_string(row.size()) +
                                                   " values, expected 1024");
        }
        if (!feedRow(row, state, model, keys, warned, stop)) return;
    }
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voice,
                            const std::vector<std::vector<float>>& textEmbeddings,
                            const platform::ml::MLModel& model, const PocketTtsLayerKeys& keys,
                            std::stop_token stop) {
    // Has to come first: the subspan calls below do not check their bounds and rely on the prompt
    // holding promptLength whole frames.
    checkVoice(voice);
    const auto layers = static_cast<int64_t>(keys.cacheKeys.size());
    KVCacheState state =
        voice.cacheSnapshot ? makeKVCache(*voice.cacheSnapshot, layers) : makeEmptyKVCache(layers);
    if (!voice.cacheSnapshot) {
        bool warned = false;
        const std::span<const float> prompt(voice.audioPrompt);
        for (int64_t k = 0; k < voice.promptLength; ++k) {
            if (!feedRow(prompt.subspan(static_cast<std::size_t>(k * C::embeddingDim), C::embeddingDim),
                         state, model, keys, warned, stop))
                break;
        }
    }
    // The voice takes the earlier positions and the text follows it. If the prompt overfilled the
    // cache, the first text row finds it full too, and the text is dropped with a second warning.
    condStepRows(textEmbeddings, state, model, keys, stop);
    logger().info("KV cache prefilled to position " + std::to_string(cachePosition(state)));
    return state;
}

FlowlmOutput flowlmStep(const MLMultiArray& sequence, const MLMultiArray& bosEmb, KVCacheState& state,
                        const platform::ml::MLModel& model, const PocketTtsLayerKeys& keys,
                        std::stop_token stop) {
    // Both names are optional, since condStep reads neither, so they are checked before they are
    // dereferenced.
    if (!keys.transformerOut || !keys.eosLogit) {
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    }
    MLDictionaryFeatureProvider input;
    input.set("sequence", MLFeatureValue(sequence));
    input.set("bos_emb", MLFeatureValue(bosEmb));
    addLayerInputs(input, state, keys.cacheKeys.size());
    const auto output = model.prediction(input, {}, stop);
    const auto transformer = output.featureValue(*keys.transformerOut);
    const auto transformerArray = transformer ? transformer->multiArrayValue() : std::nullopt;
    if (!transformerArray) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = output.featureValue(*keys.eosLogit);
    const auto eosArray = eos ? eos->multiArrayValue() : std::nullopt;
    if (!eosArray) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    const float logit = multiArrayToFloats(*eosArray, 1, "flowlm_step EOS logit")[0];
    // Taken last: a missing transformer or EOS output has thrown by now, with the state still at
    // the previous step.
    takeLayerOutputs(output, state, keys, "flowlm_step");
    return {*transformerArray, logit};
}

std::vector<float> flowVelocity(const MLMultiArray& transformerOut, std::span<const float> latent, float s,
                                float t, const platform::ml::MLModel& model, std::stop_token stop) {
    // The velocity's name is not fixed, so the first output in the model's description is used.
    const auto& outputs = model.modelDescription().outputs;
    if (outputs.empty()) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
    MLDictionaryFeatureProvider input;
    input.set("transformer_out", MLFeatureValue(transformerOut));
    input.set("latent", MLFeatureValue(floatArray({1, C::latentDim}, latent)));
    input.set("s", MLFeatureValue(floatArray({1, 1}, std::span<const float>(&s, 1))));
    input.set("t", MLFeatureValue(floatArray({1, 1}, std::span<const float>(&t, 1))));
    const auto output = model.prediction(input, {}, stop);
    const auto value = output.featureValue(outputs.front().name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
    return multiArrayToFloats(*array, C::latentDim, "flow decoder velocity");
}

std::vector<float> flowDecode(const MLMultiArray& transformerOut, int64_t steps,
                              const platform::ml::MLModel& model, SeededRNG& rng, float temperature,
                              std::stop_token stop) {
    const auto noise = flowStartNoise(rng, temperature);
    std::vector<float> x(noise.begin(), noise.end());
    const MLMultiArray flowInput = makeTransformerOutArray(transformerOut, C::transformerDim);
    // Euler integration from time 0 to 1 in equal steps. With steps = 4, dt is 0.25 and the
    // decoder gets (s, t) = (0, 0.25), (0.25, 0.5), (0.5, 0.75), (0.75, 1). steps must be at least
    // 1.
    const float dt = 1.0F / static_cast<float>(steps);
    for (int64_t j = 0; j < steps; ++j) {
        const float s = dt * static_cast<float>(j);
        const float t = dt * static_cast<float>(j + 1);
        const auto v = flowVelocity(flowInput, x, s, t, model, stop);
        for (std::size_t k = 0; k < x.size(); ++k) x[k] = x[k] + v[k] * dt;
    }
    return x;
}

FrameLoopResult runFrameLoop(KVCacheState& state, int64_t frameBudget, int64_t eosMargin,
                             const FrameLoopModels& models, SeededRNG& rng, float temperature,
                             const std::function<void(std::vector<float>, int64_t)>& frameStep,
                             const std::function<void(int64_t)>& onEos, std::stop_token stop) {
    FrameLoopResult result;
    // The loop tests the budget only after a frame and by equality, so zero or less has to be
    // caught here or it would never match.
    if (frameBudget <= 0) return result;
    const int64_t limit = eosMargin + C::extraFramesAfterEos;
    MLMultiArray sequence = makeInitialSequence();
    for (int64_t step = 0;; ++step) {
        if (stop.stop_requested()) {
            result.cancelled = true;
            return result;
        }
        // Each step writes one position; past the capacity the models would write outside the cache.
        if (cachePosition(state) >= C::kvCacheCapacity) {
            logger().warning("KV cache full at " + std::to_string(C::kvCacheCapacity) +
                             " positions; chunk ended after " + std::to_string(step) + " frames");
            return result;
        }
        const auto out =
            flowlmStep(sequence, models.bosEmb, state, *models.stepModel, models.flowlmKeys, stop);
        // Only the first step above the threshold counts, so onEos is called at most once and
        // later logits cannot move the end.
        if (out.eosLogit > C::eosThreshold && !result.eosStep) {
            result.eosStep = step;
            if (onEos) onEos(step);
        }
        // With a limit of 3 and EOS at step 10, steps 10, 11 and 12 still give frames; step 13
        // returns here with 13 frames, although its flowlmStep has already advanced the cache. A
        // limit of 0 ends at the EOS step itself.
        if (result.eosStep && step >= *result.eosStep + limit) return result;
        auto latent = flowDecode(out.transformerOut, C::flowSteps, *models.flowModel, rng, temperature, stop);
        // Must precede the frameStep call, which moves the latent away; this copy becomes the next
        // step's input.
        sequence = makeSequenceArray(latent);
        frameStep(std::move(latent), step);
        ++result.frames;
        // A budget of 5 ends after step 4 without running the step model once more.
        if (step + 1 == frameBudget) return result;
    }
}

} // namespace corvandeli::PocketTtsSynthesizer
