#pragma once

// The numerical heart of PocketTTS synthesis: the transformer's key-value cache and how a voice
// and a text fill it (cond_step), one autoregressive step with its end-of-speech logit
// (flowlm_step), the flow decoding of one 32-value latent frame (flow_decoder), and the frame loop
// of one text chunk. The state of a running synthesis (cache, noise generator) belongs to the
// caller and is passed in.
//
//   auto state = PocketTtsSynthesizer::prefillKVCache(voice, rows, models.cond, models.condKeys);
//   PocketTtsSynthesizer::runFrameLoop(state, budget, margin, models, rng, 0.7F, onLatent, {}, stop);
//
// Every step blocks its caller; a stop request ends a prediction with
// platform::system::CancellationError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "audio/tts/pockettts/PocketTtsLayerKeys.hpp"
#include "audio/tts/pockettts/SeededRNG.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli::PocketTtsSynthesizer {

struct KVCacheState {
    std::vector<platform::ml::MLMultiArray> caches;    // one [2, 1, 512, 16, 64] per layer
    std::vector<platform::ml::MLMultiArray> positions; // one [1] per layer: filled positions

    // A deep copy: new arrays of the same shapes and element types, elements copied.
    [[nodiscard]] KVCacheState clone() const;
};

// Zeroed caches and positions of 0 for `layerCount` layers.
[[nodiscard]] KVCacheState makeEmptyKVCache(int64_t layerCount);
// A cache holding a voice snapshot's keys and values. Throws PocketTTSError (processingFailed)
// when the layer count differs, the snapshot is longer than the cache or a layer's size is wrong.
[[nodiscard]] KVCacheState makeKVCache(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t expectedLayers);

// Element 0 of the first layer's position: the positions filled so far.
[[nodiscard]] int64_t cachePosition(const KVCacheState& state);

// A voice is usable when it has a snapshot, or when its prompt holds promptLength rows of 1024
// finite values and promptLength is not negative. Throws PocketTTSError (processingFailed)
// otherwise.
void checkVoice(const PocketTtsVoiceData& voice);

// The first `count` values of any array, read by its element type and strides. Throws
// PocketTTSError (processingFailed, naming `what`) when the array holds fewer.
[[nodiscard]] std::vector<float> multiArrayToFloats(const platform::ml::MLMultiArray& array, int64_t count,
                                                    std::string_view what = "model output");

// Array builders.
[[nodiscard]] platform::ml::MLMultiArray makeConditioningArray(std::span<const float> values, int64_t offset,
                                                               int64_t count);
// [1, count] of the array's first `count` values.
[[nodiscard]] platform::ml::MLMultiArray makeTransformerOutArray(const platform::ml::MLMultiArray& array,
                                                                 int64_t count);
// [1, 1, 32] of quiet NaN: the sequence of a chunk's first step.
[[nodiscard]] platform::ml::MLMultiArray makeInitialSequence();
[[nodiscard]] platform::ml::MLMultiArray makeSequenceArray(std::span<const float> latent);
// [32] of the first 32 values; PocketTTSError (processingFailed) for fewer.
[[nodiscard]] platform::ml::MLMultiArray makeBosEmbeddingArray(std::span<const float> values);

// One conditioning row through cond_step; the state takes the model's cache and position outputs.
void condStep(const platform::ml::MLMultiArray& conditioning, KVCacheState& state,
              const platform::ml::MLModel& model, const PocketTtsLayerKeys& keys, std::stop_token stop = {});

// Feeds rows of 1024 values through cond_step in order. Rows that would pass the cache's capacity
// are not fed; a warning says so. Throws PocketTTSError (processingFailed) for a row of another width.
void condStepRows(const std::vector<std::vector<float>>& rows, KVCacheState& state,
                  const platform::ml::MLModel& model, const PocketTtsLayerKeys& keys,
                  std::stop_token stop = {});

// Fills a cache from the voice (its snapshot, or its prompt rows through cond_step) and then the
// text rows. Rows that would pass the cache's capacity are not fed; a warning says so.
[[nodiscard]] KVCacheState prefillKVCache(const PocketTtsVoiceData& voice,
                                          const std::vector<std::vector<float>>& textEmbeddings,
                                          const platform::ml::MLModel& model, const PocketTtsLayerKeys& keys,
                                          std::stop_token stop = {});

struct FlowlmOutput {
    platform::ml::MLMultiArray transformerOut;
    float eosLogit = 0.0F;
};
[[nodiscard]] FlowlmOutput flowlmStep(const platform::ml::MLMultiArray& sequence,
                                      const platform::ml::MLMultiArray& bosEmb, KVCacheState& state,
                                      const platform::ml::MLModel& model, const PocketTtsLayerKeys& keys,
                                      std::stop_token stop = {});

// The flow decoder's velocity at (latent, s, t): its single output's first 32 values.
[[nodiscard]] std::vector<float> flowVelocity(const platform::ml::MLMultiArray& transformerOut,
                                              std::span<const float> latent, float s, float t,
                                              const platform::ml::MLModel& model, std::stop_token stop = {});
// Gaussian start noise scaled by sqrt(temperature), integrated over `steps` Euler steps.
[[nodiscard]] std::vector<float> flowDecode(const platform::ml::MLMultiArray& transformerOut, int64_t steps,
                                            const platform::ml::MLModel& model, SeededRNG& rng,
                                            float temperature, std::stop_token stop = {});

struct FrameLoopModels {
    std::shared_ptr<const platform::ml::MLModel> stepModel;
    std::shared_ptr<const platform::ml::MLModel> flowModel;
    PocketTtsLayerKeys flowlmKeys;
    platform::ml::MLMultiArray bosEmb{std::vector<int64_t>{32}, platform::ml::MLMultiArrayDataType::float32};
};

struct FrameLoopResult {
    int64_t frames = 0;
    std::optional<int64_t> eosStep;
    bool cancelled = false;
};

// The frame loop of one chunk after its prefill: flowlm_step, the end-of-speech rule (the frame
// of the first step whose logit passes -4.0 is still made, then eosMargin + 1 more), flow decoding
// and the caller's frame step, until the budget or the end-of-speech limit ends it. A stop request
// before a step, or a full cache, ends the chunk quietly (cancelled / warning). `onEos` hears the
// end-of-speech step once.
[[nodiscard]] FrameLoopResult runFrameLoop(KVCacheState& state, int64_t frameBudget, int64_t eosMargin,
                                           const FrameLoopModels& models, SeededRNG& rng, float temperature,
                                           const std::function<void(std::vector<float>, int64_t)>& frameStep,
                                           const std::function<void(int64_t)>& onEos, std::stop_token stop);

} // namespace corvandeli::PocketTtsSynthesizer
