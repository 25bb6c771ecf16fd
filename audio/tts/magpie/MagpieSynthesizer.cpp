/*
 * Turns text into speech samples: text is tokenized and encoded, the speaker's context is run into
 * the decoder's key-value cache, a loop then produces one frame of codes per step, and the codec
 * turns the codes into audio. The public entry points differ in how they join these stages: whole
 * input at once, chunks decoded in the background while the next is generated, or a producer
 * thread feeding a stream. They all go through generateFrames, which holds generationMutex_, so
 * one generation runs at a time per synthesizer and the cached sampler is guarded. Codec decoding
 * stays outside that lock. The models and constants must be present in the store before a call
 * needs them.
 */
#include "audio/tts/magpie/MagpieSynthesizer.hpp"
#include "audio/foundation/common/Elapsed.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "audio/tts/magpie/MagpieConstants.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpieNanocodec.hpp"
#include "audio/tts/magpie/MagpiePrefill.hpp"
#include "platform/ml/Float16.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Channel.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/text/Characters.hpp"

namespace corvandeli {

namespace ml = platform::ml;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

using platform::system::fixed;

int64_t nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

std::string_view code(MagpieLanguage language) {
    return toRaw(language);
}

// minFrames (32) is above maxSteps (16), so no step may end early and the loop runs its 16 steps
// as long as the cache has room. A cfgScale of 1 leaves out the unconditional pass, and the fixed
// seed makes each warmup draw from the same random sequence.
MagpieSynthesisOptions warmupOptions() {
    MagpieSynthesisOptions options;
    options.temperature = 1.0f;
    options.topK = 1;
    options.maxSteps = 16;
    options.minFrames = 32;
    options.cfgScale = 1.0f;
    options.seed = 0;
    options.peakNormalize = false;
    options.allowIpaOverride = false;
    return options;
}

// One generated chunk on its way to the codec. It carries its own copy of the text chunk because
// the consumer needs the text and the pause after decoding.
struct ProducedFrames {
    int64_t index = 0;
    MagpieChunkFrames frames;
    MagpieTextChunk chunk;
};

// The internal stream between the frame producer and the codec consumer: chunks, then the end or
// the producer's error.
struct FrameQueue {
    platform::system::Channel<ProducedFrames> items;
    std::mutex mutex;
    std::exception_ptr error;
    // The error is stored before the channel is closed: a consumer woken by the close looks for
    // the error next, and in the other order it could take a failure for a normal end.
    void fail(std::exception_ptr e) {
        {
            std::scoped_lock lock(mutex);
            error = std::move(e);
        }
        items.close();
    }
    // Hands the error over once and clears it; null means that the producer closed the channel
    // without failing.
    std::exception_ptr takeError() {
        std::scoped_lock lock(mutex);
        return std::exchange(error, nullptr);
    }
};

} // namespace

MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store,
                                     std::shared_ptr<MagpieTokenizer> tokenizer)
    : logger_("MagpieSynthesizer"), store_(std::move(store)), tokenizer_(std::move(tokenizer)) {}

// Must be called with generationMutex_ held, since it reads and replaces the cached members.
// Constants and weights are compared by pointer, and keeping the old pointers alive means that a
// newly loaded bundle cannot turn up at the same address and pass for the old one.
std::shared_ptr<const MagpieLocalSampler>
MagpieSynthesizer::sampler(const std::shared_ptr<const MagpieConstantsBundle>& constants,
                           const std::shared_ptr<const MagpieLocalTransformerWeights>& weights) {
    // Built once per loaded weights and tables: they are large and never change.
    if (!sampler_ || samplerConstants_ != constants || samplerWeights_ != weights) {
        sampler_ = std::make_shared<const MagpieLocalSampler>(MagpieLocalTransformer(*weights),
                                                              constants->audioEmbeddings);
        samplerConstants_ = constants;
        samplerWeights_ = weights;
    }
    return sampler_;
}

// Writes the mean of one embedding row per codebook into the first dModel values of destination,
// which must be at least that long. The decoder thus gets a single vector for a whole frame of
// codes; an empty frame gives zeros.
void MagpieSynthesizer::fillAudioEmbedding(std::span<float> destination, int64_t dModel,
                                           std::span<const int32_t> codes,
                                           const std::vector<std::vector<float>>& audioEmbeddings) {
    std::fill(destination.begin(), destination.begin() + dModel, 0.0f);
    if (codes.empty()) return;
    if (codes.size() > audioEmbeddings.size())
        throw MagpieError::invalidConstants("fewer audio embedding tables than codebooks");
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto& table = audioEmbeddings[i];
        const int64_t offset = static_cast<int64_t>(codes[i]) * dModel;
        // Tables are flat, row after row: with dModel 4, code 3 starts at offset 12 and needs a
        // table of at least 16 values. A code outside the table throws here instead of reading
        // past its end.
        if (codes[i] < 0 || offset + dModel > static_cast<int64_t>(table.size()))
            throw MagpieError::inferenceFailed("synthesize", "code " + std::to_string(codes[i]) +
                                                                 " outside the embedding table of codebook " +
                                                                 std::to_string(i));
        for (int64_t d = 0; d < dModel; ++d)
            destination[static_cast<std::size_t>(d)] += table[static_cast<std::size_t>(offset + d)];
    }
    // Dividing by the number of codes, not of tables, keeps this a true mean when fewer codes than
    // tables are given.
    const float scale = 1.0f / static_cast<float>(codes.size());
    for (int64_t d = 0; d < dModel; ++d) destination[static_cast<std::size_t>(d)] *= scale;
}

// Turns a failed allocation into an empty result, so that the caller can go on without guidance
// instead of losing the whole generation.
std::optional<MLMultiArray> MagpieSynthesizer::makeHiddenBuffer(int64_t dModel) {
    try {
        MLMultiArray buffer({1, 1, dModel}, MLMultiArrayDataType::float16);
        MagpieKvCache::zeroFill(buffer);
        return buffer;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs the decoder for one frame and returns its hidden state as dModel floats. It first tries to
// have the model write into the cache's own buffers and into hidden; if that throws, it runs the
// same inputs again with freshly allocated outputs. Either way the cache is brought up to date
// before returning, so the next step must follow on the same cache.
std::vector<float> MagpieSynthesizer::decoderStep(const MLMultiArray& audioEmbedding,
                                                  const MLMultiArray& encoderOutput,
                                                  const MLMultiArray& encoderMask, MagpieKvCache& cache,
                                                  const MLMultiArray& hidden, int64_t dModel,
                                                  const ml::MLModel& model, std::stop_token stop) const {
    MagpieKvCache::Inputs inputs{{"audio_embed", ml::MLFeatureValue(audioEmbedding)},
                                 {"encoder_output", ml::MLFeatureValue(encoderOutput)},
                                 {"encoder_mask", ml::MLFeatureValue(encoderMask)}};
    cache.addInputs(inputs);
    const ml::MLDictionaryFeatureProvider provider(std::move(inputs));
    std::optional<ml::MLDictionaryFeatureProvider> outputs;
    bool backed = false;
    if (cache.useOutputBackings()) {
        ml::MLPredictionOptions options;
        cache.addOutputBackings(options.outputBackings);
        // The hidden state gets a backing too, so that on success it is already in the caller's
        // buffer and needs no copy.
        options.outputBackings.insert_or_assign(std::string(MagpieKvCache::hiddenOutputName), hidden);
        try {
            outputs = model.prediction(provider, options, stop);
            // Reached only when the prediction did not throw, so a rejected attempt leaves the
            // buffers unswapped for the retry below.
            cache.swapBuffers();
            backed = true;
        } catch (const platform::system::CancellationError&) {
            // A cancel must leave the function here; caught by the general handler, it would count
            // as a rejection and start a second prediction.
            throw;
        } catch (const std::exception& error) {
            // Turned off on this cache, so later steps go straight to the fallback and do not pay
            // for a failing attempt each time. The other pass has a cache of its own.
            cache.setUseOutputBackings(false);
            logger_.debug(std::string("decoder_step outputBackings rejected (") + error.what() +
                          "); switching to fresh-alloc fallback for the rest of the run");
        }
    }
    if (!backed) {
        outputs = model.prediction(provider, {}, stop);
        cache.updateFromOutputs(*outputs);
    }
    const auto value = outputs->featureValue(MagpieKvCache::hiddenOutputName);
    const auto state = value ? value->multiArrayValue() : std::nullopt;
    if (!state) throw MagpieError::inferenceFailed("decoder_step", "missing hidden output key input");
    // Type and count are checked before anything is read, because the copies below take hidden's
    // count and assume two-byte values on both sides.
    if (state->dataType() != MLMultiArrayDataType::float16 || state->count() != hidden.count())
        throw MagpieError::inferenceFailed(
            "decoder_step",
            "decoder hidden mismatch (dtype=" + std::to_string(static_cast<int32_t>(state->dataType())) +
                " count=" + std::to_string(state->count()) + " expected=" + std::to_string(hidden.count()) +
                ")");
    auto* target = hidden.data<ml::Float16>();
    // When the model wrote into the backing there is nothing to copy. Otherwise the values are
    // brought into hidden, so that the conversion below has one place to read from.
    if (!state->sharesStorageWith(hidden)) {
        if (state->isContiguous()) {
            std::memcpy(target, state->data<ml::Float16>(), static_cast<std::size_t>(hidden.count()) * 2);
        } else {
            const auto* source = state->data<ml::Float16>();
            // A result with gaps in its storage cannot be copied as one block; each linear index
            // is mapped to its real offset first.
            for (int64_t i = 0; i < hidden.count(); ++i) target[i] = source[state->storageOffsetOfLinear(i)];
        }
    }
    // Reads no more than hidden holds. If dModel were larger, the remaining values of the result
    // would stay 0.
    const int64_t width = std::min(dModel, hidden.count());
    std::vector<float> result(static_cast<std::size_t>(dModel), 0.0f);
    ml::convertHalfToFloat(
        std::span<const uint16_t>(reinterpret_cast<const uint16_t*>(target), static_cast<std::size_t>(width)),
        std::span<float>(result.data(), static_cast<std::size_t>(width)));
    return result;
}

// The decoder's inputs from the text encoder and its cache and hidden buffer, for one pass: the
// conditional one, or the unconditional one of guidance.
struct MagpieSynthesizer::DecodePass {
    MLMultiArray encoderOutput;
    MLMultiArray encoderMask;
    MagpieKvCache cache;
    std::optional<MLMultiArray> hidden{}; // made after the prefill
};

struct MagpieSynthesizer::FrameLoop {
    std::vector<std::vector<int32_t>> frames; // numCodebooks codes each
    // Stays false when the loop ran out of steps, whether through maxSteps or a full cache.
    bool finishedOnEos = false;
    int64_t decoderNanoseconds = 0;
    int64_t samplerNanoseconds = 0;
};

namespace {

// The speaker's context rows, once the constants and options pass the checks every generation
// makes.
const std::vector<float>& speakerContext(const MagpieConstantsBundle& constants, MagpieSpeaker speaker,
                                         const MagpieSynthesisOptions& options,
                                         const MagpieTokenizedText& text) {
    const auto& config = constants.config;
    const int64_t speakerIndex = toRaw(speaker);
    if (speakerIndex >= static_cast<int64_t>(constants.speakerEmbeddings.size()))
        throw MagpieError::invalidSpeakerIndex(speakerIndex);
    // The returned reference points into the constants, so the caller has to keep the bundle alive
    // while using it; generateFrames does so with its shared pointer.
    const auto& speakerEmbedding = constants.speakerEmbeddings[static_cast<std::size_t>(speakerIndex)];
    // The embedding is a flat block of rows: 2 context rows of width 4 must hold exactly 8 values.
    // A different size would make the prefill read the wrong rows.
    const int64_t expected = config.speakerContextLength * config.dModel;
    if (static_cast<int64_t>(speakerEmbedding.size()) != expected)
        throw MagpieError::invalidConstants("speaker embedding " + std::to_string(speakerIndex) + " holds " +
                                            std::to_string(speakerEmbedding.size()) + " values, expected " +
                                            std::to_string(expected));
    if (static_cast<int64_t>(constants.audioEmbeddings.size()) < config.numCodebooks)
        throw MagpieError::invalidConstants("fewer audio embedding tables than codebooks");
    if (options.maxSteps < 0)
        throw MagpieError::inferenceFailed("synthesize", "maxSteps must not be negative (got " +
                                                             std::to_string(options.maxSteps) + ")");
    // encodeText copies a full window out of both vectors without looking at their sizes, so
    // shorter ones must be turned away here.
    constexpr int64_t window = MagpieConstants::maxTextLength;
    if (static_cast<int64_t>(text.paddedIds.size()) < window ||
        static_cast<int64_t>(text.mask.size()) < window)
        throw MagpieError::inferenceFailed("text_encoder", "the text window holds fewer than 256 ids");
    return speakerEmbedding;
}

// The text encoder's output and the mask it was given, over the 256-id window.
std::pair<MLMultiArray, MLMultiArray> encodeText(const ml::MLModel& textEncoder,
                                                 const MagpieTokenizedText& text, std::stop_token stop) {
    constexpr int64_t window = MagpieConstants::maxTextLength;
    MLMultiArray tokens({1, window}, MLMultiArrayDataType::int32);
    // Takes the first 256 ids, and below as many mask values; longer vectors are cut without an
    // error.
    std::copy_n(text.paddedIds.begin(), window, tokens.data<int32_t>());
    MLMultiArray mask({1, window}, MLMultiArrayDataType::float32);
    std::copy_n(text.mask.begin(), window, mask.data<float>());
    const auto encoded =
        textEncoder.prediction(ml::MLDictionaryFeatureProvider({{"text_tokens", ml::MLFeatureValue(tokens)},
                                                                {"text_mask", ml::MLFeatureValue(mask)}}),
                               {}, stop);
    const auto value = encoded.featureValue("encoder_output");
    const auto output = value ? value->multiArrayValue() : std::nullopt;
    if (!output) throw MagpieError::inferenceFailed("text_encoder", "missing encoder_output key");
    // The mask is returned along with the output because the prefill and each decoder step need it
    // again.
    return {*output, mask};
}

// numCodebooks rows of one code per frame.
std::vector<std::vector<int32_t>> codebookRows(const std::vector<std::vector<int32_t>>& frames,
                                               int64_t numCodebooks) {
    // Turns the data from one entry per frame to one row per codebook, the layout handed to the
    // codec. With 2 codebooks the frames {1, 2}, {3, 4}, {5, 6} become {1, 3, 5} and {2, 4, 6}.
    std::vector<std::vector<int32_t>> rows(static_cast<std::size_t>(numCodebooks),
                                           std::vector<int32_t>(frames.size()));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // Codes beyond numCodebooks are ignored, but a shorter frame would be read past its end,
        // so it throws.
        if (static_cast<int64_t>(frames[f].size()) < numCodebooks)
            throw MagpieError::inferenceFailed("synthesize", "a frame holds fewer codes than codebooks");
        for (int64_t c = 0; c < numCodebooks; ++c)
            rows[static_cast<std::size_t>(c)][f] = frames[f][static_cast<std::size_t>(c)];
    }
    return rows;
}

} // namespace

// Runs the speaker's context through the decoder so that the caches hold it before the first
// frame. With a prefill model in the store this is done in a batch, otherwise step by step with
// the ordinary decoder. Returns true for the batched way, which the caller uses for its log line.
// A null unconditional means no guidance.
bool MagpieSynthesizer::prefill(DecodePass& conditional, DecodePass* unconditional,
                                std::span<const float> speakerEmbedding, int64_t contextRows, int64_t dModel,
                                const std::shared_ptr<const ml::MLModel>& decoder) const {
    const auto prefillModel = store_->decoderPrefill();
    // The unconditional pass gets zeros in place of the speaker, but the same number of rows.
    // runFrameLoop measures the free cache room on the conditional pass alone and so relies on
    // both passes being equally long.
    const std::vector<float> silence(static_cast<std::size_t>(contextRows * dModel), 0.0f);
    if (prefillModel) {
        MagpiePrefill::prefillBatched(*prefillModel, speakerEmbedding, contextRows, dModel,
                                      conditional.encoderOutput, conditional.encoderMask, conditional.cache);
        if (unconditional)
            MagpiePrefill::prefillBatched(*prefillModel, silence, contextRows, dModel,
                                          unconditional->encoderOutput, unconditional->encoderMask,
                                          unconditional->cache);
        return true;
    }
    const MagpiePrefill stepwise(decoder);
    stepwise.prefillStepwise(speakerEmbedding, contextRows, dModel, conditional.encoderOutput,
                             conditional.encoderMask, conditional.cache);
    if (unconditional)
        stepwise.prefillStepwise(silence, contextRows, dModel, unconditional->encoderOutput,
                                 unconditional->encoderMask, unconditional->cache);
    return false;
}

// Generates frames one after the other, each step fed with the codes of the step before. Both
// caches must be prefilled and the hidden buffers made, since they are dereferenced without a
// check. Ends on an end code, at maxSteps or when the cache is full, and throws if no frame came
// out.
MagpieSynthesizer::FrameLoop
MagpieSynthesizer::runFrameLoop(DecodePass& conditional, DecodePass* unconditional,
                                const MagpieConstantsBundle& constants,
                                const MagpieLocalSampler& localSampler, const MagpieSynthesisOptions& options,
                                const ml::MLModel& decoder, std::stop_token stop) const {
    const auto& config = constants.config;
    const int64_t dModel = config.dModel;
    // There is no earlier frame at the first step, so each codebook starts with the begin code.
    std::vector<int32_t> codes(static_cast<std::size_t>(config.numCodebooks), config.audioBosId);
    // Made anew for each call: with a fixed seed the chunks of a long text all start from the same
    // random state, and a repeated call draws the same sequence.
    MagpieSamplerRng rng(options.seed);
    MLMultiArray audioEmbedding({1, 1, dModel}, MLMultiArrayDataType::float32);
    // A view into the tensor itself: filling it at the top of each step changes the decoder's
    // input in place, without a new allocation.
    const std::span<float> embedding(audioEmbedding.data<float>(), static_cast<std::size_t>(dModel));

    // Every step takes one cache position: past the cache's end the decoder would overwrite or
    // lose context, so generation stops there.
    const int64_t capacity = std::max<int64_t>(0, config.maxCacheLength - conditional.cache.position());
    const int64_t steps = std::min(options.maxSteps, capacity);
    FrameLoop loop;
    for (int64_t t = 0; t < steps; ++t) {
        platform::system::throwIfCancelled(stop);
        fillAudioEmbedding(embedding, dModel, codes, constants.audioEmbeddings);

        auto tick = Clock::now();
        const auto conditionalHidden =
            decoderStep(audioEmbedding, conditional.encoderOutput, conditional.encoderMask, conditional.cache,
                        *conditional.hidden, dModel, decoder, stop);
        std::optional<std::vector<float>> unconditionalState;
        // The second pass sees the same audio embedding but the text-free encoder inputs and its
        // own cache. The sampler gets both states, or an empty optional in place of the second.
        if (unconditional)
            unconditionalState =
                decoderStep(audioEmbedding, unconditional->encoderOutput, unconditional->encoderMask,
                            unconditional->cache, *unconditional->hidden, dModel, decoder, stop);
        loop.decoderNanoseconds += nanosecondsSince(tick);

        tick = Clock::now();
        // Steps count from 0, so minFrames 3 forbids the end at steps 0, 1 and 2, and at least 3
        // frames are kept unless the step limit comes first.
        const bool forbidEnd = t < options.minFrames;
        std::optional<std::span<const float>> unconditionalSpan;
        if (unconditionalState) unconditionalSpan = std::span<const float>(*unconditionalState);
        codes = localSampler.sampleCodes(conditionalHidden, unconditionalSpan, forbidEnd, options, rng);
        loop.samplerNanoseconds += nanosecondsSince(tick);

        // An end code in any one codebook finishes the loop. The break comes before push_back, so
        // the frame with the end code is not part of the audio.
        if (t >= options.minFrames &&
            std::find(codes.begin(), codes.end(), config.audioEosId) != codes.end()) {
            logger_.info("EOS at step " + std::to_string(t));
            loop.finishedOnEos = true;
            break;
        }
        loop.frames.push_back(codes);
    }
    // Warns only when the cache, not maxSteps, set the limit; otherwise a text cut off by the
    // cache would look like a finished one.
    if (!loop.finishedOnEos && steps < options.maxSteps && static_cast<int64_t>(loop.frames.size()) == steps)
        logger_.warning("Stopped after " + std::to_string(steps) + " frames: the key-value cache holds " +
                        std::to_string(config.maxCacheLength) + " positions");
    // Happens with maxSteps 0, with a cache the prefill has filled, or when the very first step
    // ends with minFrames 0. Callers can therefore count on at least one frame.
    if (loop.frames.empty()) throw MagpieError::inferenceFailed("synthesize", "no audio frames generated");
    return loop;
}

// Divides by both the time and the number of frames: the time is checked here, and runFrameLoop
// throws rather than return an empty list.
void MagpieSynthesizer::logFrameLoop(const FrameLoop& loop, double seconds) const {
    if (seconds <= 0) return;
    const auto n = static_cast<double>(loop.frames.size());
    const double decoderMs = static_cast<double>(loop.decoderNanoseconds) / 1e6;
    const double samplerMs = static_cast<double>(loop.samplerNanoseconds) / 1e6;
    logger_.info("AR loop: " + std::to_string(loop.frames.size()) + " frames in " + fixed(seconds, 2) +
                 "s (" + fixed(n / seconds, 1) + " fps) decoder=" + fixed(decoderMs, 0) + "ms (" +
                 fixed(decoderMs / n, 1) + "ms/step) sampler=" + fixed(samplerMs, 0) + "ms (" +
                 fixed(samplerMs / n, 1) + "ms/step)");
}

// Runs all stages from token ids to codebook rows for one text window and measures each. The steps
// depend on their order: the encoder output feeds both the prefill and the loop, and the loop
// continues on the caches the prefill has filled.
MagpieChunkFrames MagpieSynthesizer::generateFrames(const MagpieTokenizedText& text, MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options,
                                                    std::stop_token stop) {
    // These shared pointers keep the models and tables alive for the whole call, even if the store
    // lets go of them meanwhile. They are fetched before the lock, so a missing one fails without
    // waiting for another generation.
    const auto constants = store_->requireConstants();
    const auto weights = store_->requireLocalTransformerWeights();
    const auto textEncoder = store_->requireTextEncoder();
    const auto decoder = store_->requireDecoderStep();
    // Held to the end of the function: it guards the cached sampler and lets a second caller wait
    // until this generation is done.
    std::scoped_lock lock(generationMutex_);
    const auto localSampler = sampler(constants, weights);
    const auto& config = constants->config;
    const auto& speakerEmbedding = speakerContext(*constants, speaker, options, text);
    MagpieChunkFrames result;

    auto start = Clock::now();
    auto [encoderOutput, encoderMask] = encodeText(*textEncoder, text, stop);
    result.textEncoderSeconds = secondsSince(start);
    logger_.info("text_encoder done in " + fixed(result.textEncoderSeconds * 1000.0, 0) + "ms");

    // Guidance (cfgScale not 1) runs an unconditional pass beside the conditional one.
    const auto makeCache = [&] {
        return MagpieKvCache(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    };
    DecodePass conditional{encoderOutput, encoderMask, makeCache()};
    std::optional<DecodePass> unconditional;
    // The test is for exactly 1; any other scale, 0 included, doubles the decoder work, as each
    // step then runs twice. The inputs are shaped like the real encoder output so that the same
    // decoder accepts them.
    if (options.cfgScale != 1.0f) {
        auto [output, mask] = MagpiePrefill::makeUnconditionalEncoderInputs(encoderOutput.shape(),
                                                                            MagpieConstants::maxTextLength);
        unconditional.emplace(DecodePass{std::move(output), std::move(mask), makeCache()});
    }

    start = Clock::now();
    const bool batched = prefill(conditional, unconditional ? &*unconditional : nullptr, speakerEmbedding,
                                 config.speakerContextLength, config.dModel, decoder);
    result.prefillSeconds = secondsSince(start);
    logger_.info("Prefill done in " + fixed(result.prefillSeconds, 2) + "s (" +
                 (batched ? "fast batched" : "slow loop") + ")");

    // This buffer is required, so a failed allocation throws. The one for guidance goes through
    // makeHiddenBuffer, where a failure drops the unconditional pass and generation goes on with
    // the conditional one.
    conditional.hidden.emplace(std::vector<int64_t>{1, 1, config.dModel}, MLMultiArrayDataType::float16);
    MagpieKvCache::zeroFill(*conditional.hidden);
    if (unconditional) {
        unconditional->hidden = makeHiddenBuffer(config.dModel);
        if (!unconditional->hidden) unconditional.reset(); // no guidance without its buffer
    }
    const auto loopStart = Clock::now();
    const auto loop = runFrameLoop(conditional, unconditional ? &*unconditional : nullptr, *constants,
                                   *localSampler, options, *decoder, stop);
    result.arLoopSeconds = secondsSince(loopStart);
    logFrameLoop(loop, result.arLoopSeconds);
    result.finishedOnEos = loop.finishedOnEos;
    result.codebookRows = codebookRows(loop.frames, config.numCodebooks);
    result.numFrames = static_cast<int64_t>(loop.frames.size());
    // Both sums are parts of arLoopSeconds, not additions to it, so the timings must not simply be
    // added up.
    result.decoderStepSeconds = static_cast<double>(loop.decoderNanoseconds) / 1e9;
    result.samplerSeconds = static_cast<double>(loop.samplerNanoseconds) / 1e9;
    return result;
}

// Takes no generation lock, so it can run while another call generates frames.
std::vector<float> MagpieSynthesizer::decodeFrames(const MagpieChunkFrames& frames) const {
    const auto model = store_->requireNanocodecDecoder();
    const auto constants = store_->requireConstants();
    return MagpieNanocodec(model, constants->config.numCodebooks, MagpieConstants::nanocodecMaxFrames,
                           MagpieConstants::nanocodecSamplesPerFrame)
        .decode(frames.codebookRows);
}

// Turns away requests that could not give a sensible result before any model runs. The language is
// empty when the text is already tokenized, as then there is none to check.
void MagpieSynthesizer::checkRequest(std::optional<MagpieLanguage> language,
                                     const MagpieSynthesisOptions& options) {
    // The language picks tables and tokenizers by its position: a value outside the eight would
    // read past them.
    if (language && !isKnownLanguage(*language))
        throw MagpieError::unsupportedLanguage(std::to_string(static_cast<int>(*language)));
    // NaN or infinity would spread through the sampling arithmetic instead of failing at a clear
    // place, so both values are refused by name.
    for (const auto& [name, value] :
         {std::pair{"temperature", options.temperature}, std::pair{"cfgScale", options.cfgScale}})
        if (!std::isfinite(value))
            throw MagpieError::inferenceFailed("synthesize",
                                               std::string(name) + " must be a finite number (got " +
                                                   platform::system::swiftDescription(value) + ")");
    // speakerContext tests this again for callers that do not come through here, such as warmup.
    if (options.maxSteps < 0)
        throw MagpieError::inferenceFailed("synthesize", "maxSteps must not be negative (got " +
                                                             std::to_string(options.maxSteps) + ")");
}

// Sends a single full stop through tokenizer, generation and codec and throws the audio away, so
// that the first real request does not carry the first-use cost. Failures reach the caller.
void MagpieSynthesizer::warmup() {
    const auto options = warmupOptions();
    const auto ids = tokenizer_->tokenize(".", MagpieLanguage::english, options);
    const auto frames = generateFrames(ids, MagpieSpeaker::john, options);
    (void)decodeFrames(frames);
    logger_.info("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)");
}

// Scales all samples by one factor so that the loudest reaches the target; quiet audio is raised
// as well as loud audio lowered. With a peak of 0.5 each sample is multiplied by twice the target.
// Empty or silent audio is left as it is, which also avoids dividing by 0.
void MagpieSynthesizer::peakNormalize(std::vector<float>& samples) {
    float peak = 0;
    for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
    if (samples.empty() || !(peak > 0)) return;
    const float scale = MagpieConstants::peakNormalizationTarget / peak;
    for (auto& sample : samples) sample *= scale;
}

int64_t MagpieSynthesizer::pauseSamples(int64_t pauseMs) noexcept {
    if (pauseMs < 1) return 0;
    // Multiplying first keeps fractions of a second: at a rate of 24000, 250 ms gives 6000
    // samples, while 250 / 1000 taken first would give 0.
    return pauseMs * MagpieConstants::sampleRate / 1000;
}

// Ramps the first and last 5 ms so that a chunk starts and ends at 0 and does not click where it
// meets silence. At a rate of 1000 that is 5 samples with gains 0, 0.2, 0.4, 0.6 and 0.8, mirrored
// at the end.
void MagpieSynthesizer::applyEdgeFade(std::vector<float>& samples, int64_t sampleRate) {
    const auto count = static_cast<int64_t>(samples.size());
    // Half the length is the limit, so in short audio the two ramps meet but never overlap and no
    // sample is scaled twice. Fewer than 2 samples are left unchanged.
    const int64_t n = std::min(count / 2, sampleRate * 5 / 1000);
    if (n < 1) return;
    for (int64_t i = 0; i < n; ++i) {
        const float gain = static_cast<float>(i) / static_cast<float>(n);
        samples[static_cast<std::size_t>(i)] *= gain;
        samples[static_cast<std::size_t>(count - 1 - i)] *= gain;
    }
}

// Generates and decodes one window in sequence on the calling thread. No chunking takes place
// here, so the text must already fit the window.
MagpieSynthesisResult MagpieSynthesizer::synthesizeTokenized(const MagpieTokenizedText& text,
                                                             MagpieSpeaker speaker,
                                                             const MagpieSynthesisOptions& options,
                                                             std::stop_token stop) {
    checkRequest(std::nullopt, options);
    const auto frames = generateFrames(text, speaker, options, stop);
    const auto start = Clock::now();
    auto samples = decodeFrames(frames);
    const double codecSeconds = secondsSince(start);
    logger_.info("nanocodec done in " + fixed(codecSeconds * 1000.0, 0) + "ms");
    if (options.peakNormalize) peakNormalize(samples);
    // The result and its timings are filled by position, so a change in the order of the fields
    // has to be made here too.
    return {std::move(samples),
            MagpieConstants::sampleRate,
            frames.numFrames,
            frames.finishedOnEos,
            {frames.textEncoderSeconds, frames.prefillSeconds, frames.arLoopSeconds,
             frames.decoderStepSeconds, frames.samplerSeconds, codecSeconds}};
}

// Takes ready token ids, so neither the chunker nor the text tokenizer is involved; the ids are
// only padded to the window and synthesized in one piece.
MagpieSynthesisResult MagpieSynthesizer::synthesizePhonemes(const MagpiePhonemeTokens& tokens,
                                                            MagpieSpeaker speaker,
                                                            const MagpieSynthesisOptions& options) {
    return synthesizeTokenized(tokenizer_->padTokenIds(tokens.tokenIds), speaker, options);
}

// Splits long text into chunks, generates their frames one by one and decodes each in the
// background while the next is generated. The pieces are then joined in text order with the
// chunker's pauses between them.
MagpieSynthesisResult MagpieSynthesizer::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                    MagpieLanguage language,
                                                    const MagpieSynthesisOptions& options,
                                                    std::stop_token stop) {
    checkRequest(language, options);
    const auto chunks = MagpieChunker::chunk(text, language);
    logger_.info("Chunker produced " + std::to_string(chunks.size()) + " chunk(s) from " +
                 std::to_string(platform::text::characterCount(text)) +
                 "-char input (lang=" + std::string(code(language)) + ")");
    // With one chunk or none, the text as given is used, not the chunk's version of it, and the
    // whole job takes the simple path.
    if (chunks.size() < 2)
        return synthesizeTokenized(tokenizer_->tokenize(text, language, options), speaker, options, stop);

    auto chunkOptions = options;
    // Normalization waits for the joined audio; done per chunk, it would bring quiet and loud
    // chunks to the same peak and change their balance.
    chunkOptions.peakNormalize = false;
    const auto model = store_->requireNanocodecDecoder();
    const auto constants = store_->requireConstants();
    // The background tasks use this object by reference. It is declared before the futures, so if
    // an exception leaves the function they are destroyed first, and a future from std::async
    // waits for its task.
    const MagpieNanocodec codec(model, constants->config.numCodebooks, MagpieConstants::nanocodecMaxFrames,
                                MagpieConstants::nanocodecSamplesPerFrame);

    struct Job {
        int64_t chunkIndex;
        std::vector<float> samples;
        double seconds;
    };
    // One slot per chunk, filled by index, so the order in which decoding ends has no influence on
    // the order of the audio.
    std::vector<std::vector<float>> audio(chunks.size());
    // Sums over all chunks. Decoding overlaps with generation, so together they can exceed the
    // time that really passed.
    MagpieSynthesisTimings totals;
    int64_t frameTotal = 0;
    bool finishedOnEos = false;
    std::future<Job> previous;
    const auto collect = [&](std::future<Job>& job) {
        // get waits for the decode and rethrows what it threw, so a codec failure reaches the
        // caller from here.
        auto done = job.get();
        audio[static_cast<std::size_t>(done.chunkIndex)] = std::move(done.samples);
        totals.nanocodecSeconds += done.seconds;
    };
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        logger_.info("Synthesizing chunk " + std::to_string(i + 1) + "/" + std::to_string(chunks.size()) +
                     " (" + std::to_string(platform::text::characterCount(chunk.text)) + " chars, est " +
                     std::to_string(chunk.estimatedCodes) + " codes)");
        const auto ids = tokenizer_->tokenize(chunk.text, language, chunkOptions);
        auto frames = generateFrames(ids, speaker, chunkOptions, stop);
        frameTotal += frames.numFrames;
        // Only the codebook rows are moved into the task; the counts and timings of frames are
        // still read below.
        auto job = std::async(std::launch::async, [&codec, rows = std::move(frames.codebookRows), i] {
            const auto start = Clock::now();
            auto samples = codec.decode(rows);
            return Job{static_cast<int64_t>(i), std::move(samples), secondsSince(start)};
        });
        // The previous decode is collected only after the new one has started, so it had the whole
        // generation of this chunk to run in, and no more than two decodes are under way at once.
        if (previous.valid()) collect(previous);
        totals.textEncoderSeconds += frames.textEncoderSeconds;
        totals.prefillSeconds += frames.prefillSeconds;
        totals.arLoopSeconds += frames.arLoopSeconds;
        totals.decoderStepSeconds += frames.decoderStepSeconds;
        totals.samplerSeconds += frames.samplerSeconds;
        previous = std::move(job);
        // The flag speaks for the end of the whole text, so an earlier chunk that was cut short
        // does not show in it.
        if (i + 1 == chunks.size()) finishedOnEos = frames.finishedOnEos;
    }
    // The last decode is still open after the loop. The future is valid because at least two
    // chunks reach this path.
    collect(previous);

    std::size_t total = 0;
    // Pauses count only between chunks: pieces of 1000 and 2000 samples with a 500-sample pause
    // after the first give 3500, and a pause after the last chunk is dropped.
    for (std::size_t i = 0; i < chunks.size(); ++i)
        total += audio[i].size() +
                 (i + 1 < chunks.size() ? static_cast<std::size_t>(pauseSamples(chunks[i].pauseAfterMs)) : 0);
    std::vector<float> joined;
    joined.reserve(total);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        joined.insert(joined.end(), audio[i].begin(), audio[i].end());
        if (i + 1 < chunks.size())
            joined.resize(joined.size() + static_cast<std::size_t>(pauseSamples(chunks[i].pauseAfterMs)),
                          0.0f);
    }
    if (options.peakNormalize) peakNormalize(joined);
    return {std::move(joined), MagpieConstants::sampleRate, frameTotal, finishedOnEos, totals};
}

MagpieAudioStream MagpieSynthesizer::stream(std::string text, MagpieSpeaker speaker, MagpieLanguage language,
                                            const MagpieSynthesisOptions& options) {
    // Checked in the call itself, so a bad request throws here to the caller instead of surfacing
    // later inside the stream.
    checkRequest(language, options);
    // The text is moved into the closure and outlives this call, but the synthesizer is captured
    // as a bare pointer and must live as long as the stream's work.
    return MagpieAudioStream([this, text = std::move(text), speaker, language,
                              options](const MagpieAudioStream::Yield& yield, std::stop_token stop) {
        runStream(text, speaker, language, options, yield, std::move(stop));
    });
}

// Lets a producer thread generate frames while this thread decodes, fades and yields them in text
// order. The producer's errors travel through the queue and are rethrown here.
void MagpieSynthesizer::runStream(std::string_view text, MagpieSpeaker speaker, MagpieLanguage language,
                                  const MagpieSynthesisOptions& options,
                                  const MagpieAudioStream::Yield& yield, std::stop_token stop) {
    checkRequest(language, options);
    const auto chunks =
        MagpieChunker::chunkForStreaming(text, language, MagpieChunker::streamingFirstChunkMaxCodes);
    logger_.info("[stream] chunker produced " + std::to_string(chunks.size()) + " chunk(s) from " +
                 std::to_string(platform::text::characterCount(text)) +
                 "-char input (lang=" + std::string(code(language)) + ")");
    if (chunks.empty()) return;
    const auto model = store_->requireNanocodecDecoder();
    const auto constants = store_->requireConstants();
    const MagpieNanocodec codec(model, constants->config.numCodebooks, MagpieConstants::nanocodecMaxFrames,
                                MagpieConstants::nanocodecSamplesPerFrame);

    auto queue = std::make_shared<FrameQueue>();
    auto producerOptions = options;
    // No call to peakNormalize follows in this function either, so streamed samples keep the level
    // the codec gave them.
    producerOptions.peakNormalize = false;
    // The thread reads chunks by reference. They are declared before it, so they outlive it on
    // each way out: the destructor of a jthread requests a stop and joins.
    std::jthread producer(
        [this, queue, &chunks, language, speaker, producerOptions](std::stop_token producerStop) {
            try {
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    platform::system::throwIfCancelled(producerStop);
                    const auto ids = tokenizer_->tokenize(chunks[i].text, language, producerOptions);
                    auto frames = generateFrames(ids, speaker, producerOptions, producerStop);
                    (void)queue->items.push(
                        ProducedFrames{static_cast<int64_t>(i), std::move(frames), chunks[i]});
                }
                queue->items.close();
            } catch (...) {
                // Catches everything, cancellation included, since an exception leaving a thread's
                // function would end the process.
                queue->fail(std::current_exception());
            }
        });
    // Cancelling the caller's work cancels the producer as well.
    const std::stop_callback forward(stop, [&producer] { producer.request_stop(); });

    const auto count = static_cast<int64_t>(chunks.size());
    int64_t yielded = 0;
    for (;;) {
        std::optional<ProducedFrames> item;
        try {
            item = queue->items.pop(stop);
        } catch (const platform::system::CancellationError&) {
            break; // the caller left while we waited: the internal stream ends here
        }
        // No item means that the channel was closed. Whether that was the normal end or a failure
        // is known only from the stored error.
        if (!item) {
            if (auto error = queue->takeError()) {
                producer.request_stop();
                std::rethrow_exception(error);
            }
            break;
        }
        // A stop seen with an item in hand throws, whereas one during the wait above just ends the
        // loop.
        platform::system::throwIfCancelled(stop);
        // The get follows at once, so this thread waits for the decode and the references to codec
        // and item stay valid.
        auto samples = std::async(std::launch::async, [&codec, &item] {
                           return codec.decode(item->frames.codebookRows);
                       }).get();
        // The fade comes before the pause is added; afterwards it would ramp the silence and leave
        // the end of the speech untouched.
        applyEdgeFade(samples, MagpieConstants::sampleRate);
        const bool last = item->index + 1 == count;
        if (!last)
            samples.resize(samples.size() + static_cast<std::size_t>(pauseSamples(item->chunk.pauseAfterMs)),
                           0.0f);
        yield(MagpieAudioChunk{std::move(samples), MagpieConstants::sampleRate, item->index, last,
                               item->chunk.text, item->frames.numFrames, item->frames.finishedOnEos});
        ++yielded;
    }
    // Reached after a cancelled wait too, so a caller who left after 1 of 3 chunks is logged as
    // 1/3.
    if (yielded != count)
        logger_.warning("[stream] producer ended early: " + std::to_string(yielded) + "/" +
                        std::to_string(count) + " chunks yielded");
    // After an early break the producer may still be generating; asking it to stop shortens the
    // join on return.
    producer.request_stop();
}

} // namespace corvandeli
