/*
 * Turns a prepared synthesis input into audio samples by running the prefill, decode, flow and
 * HiFT models in turn. synthesize checks the input, runs prefill once, then loops over decodeStep,
 * feeding each sampled token's embedding back until a stop token or the budget ends the loop. flow
 * makes a mel from the prompt and generated tokens, and runHiFT renders the part after the prompt.
 * The key and value caches move through three slots owned by the run, while decodeStep's two flags
 * belong to the object and are covered by the lock synthesize holds.
 */
#include "audio/tts/cosyvoice3/CosyVoice3Synthesizer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3RasSampler.hpp"
#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace K = CosyVoice3Constants;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

using platform::system::fixed;

using Clock = std::chrono::steady_clock;

// A feature that is absent and one that holds no multi-array both come back empty, so callers need
// a single test for a missing output.
std::optional<MLMultiArray> output(const MLDictionaryFeatureProvider& outputs, const char* name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

std::string typeCode(MLMultiArrayDataType type) {
    return std::to_string(static_cast<int32_t>(type));
}

// Shape of one cache array, keys and values alike. It is used for slots 1 and 2 only; slot 0 is
// whatever array the prefill returned.
const std::vector<int64_t> kCacheShape{K::numLayers, 1, K::numKVHeads, K::kvCacheLength, K::headDim};

// The 6761 logits of a decode output whose last dimension holds them.
void readDecodeLogits(const MLMultiArray& logits, std::vector<float>& into) {
    // Both tests are needed: [2, 6761] has the right last dimension and [6761, 1] the right count,
    // yet neither fits. Once both hold, the other dimensions are 1 and the last stride alone
    // reaches every logit.
    if (logits.shape().empty() || logits.shape().back() != K::speechVocabSize ||
        logits.count() != K::speechVocabSize)
        throw CosyVoice3Error::invalidShape("decode: speech_logits of shape " +
                                            SafetensorsFile::shapeText(logits.shape()) + " holds no " +
                                            std::to_string(K::speechVocabSize) + " logits");
    const int64_t stride = logits.strides().back();
    // Packed float32 can be copied as one block. The byte count comes from the size of into, so
    // the caller must pass it already sized to the vocabulary.
    if (stride == 1 && logits.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(into.data(), logits.dataPointer(), into.size() * sizeof(float));
        return;
    }
    // Other element types and wider strides are read one value at a time and converted.
    for (int64_t i = 0; i < K::speechVocabSize; ++i)
        into[i] = static_cast<float>(logits.readStorage(i * stride));
}

// Copies in logical order, so the two arrays may have different strides. Only type and count are
// compared, not the shape. The destination is written through a const reference: constness of the
// array object does not extend to its storage.
void copyCache(const char* name, const MLMultiArray& source, const MLMultiArray& destination) {
    if (source.dataType() != destination.dataType())
        throw CosyVoice3Error::predictionFailed(std::string("decode ") + name + ": dtype mismatch " +
                                                typeCode(source.dataType()) + " vs " +
                                                typeCode(destination.dataType()));
    if (source.count() != destination.count())
        throw CosyVoice3Error::predictionFailed(std::string("decode ") + name + ": count mismatch " +
                                                std::to_string(source.count()) + " vs " +
                                                std::to_string(destination.count()));
    // A raw byte copy is right only because the types were found equal and neither side has gaps.
    if (source.isContiguous() && destination.isContiguous()) {
        std::memcpy(destination.dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(source.count() * platform::ml::elementSize(source.dataType())));
        return;
    }
    // With gaps on either side, element i is looked up at each array's own offset.
    for (int64_t i = 0; i < source.count(); ++i)
        destination.writeStorage(destination.storageOffsetOfLinear(i),
                                 source.readStorage(source.storageOffsetOfLinear(i)));
}

// Runs before any model and protects the plain index loops in prefill and flow, which read these
// vectors without checks of their own. Vectors longer than needed are accepted and the excess is
// not read.
void checkInput(const CosyVoice3SynthesisInput& f) {
    // Zero and negative lengths get the same error as long ones. The lower bound matters because
    // synthesize reads the logits at position tPre - 1.
    if (f.tPre < 1 || f.tPre > K::prefillLength) throw CosyVoice3Error::prefillTooLong(f.tPre);
    // For example, tPre = 10 needs 10 * 896 = 8960 values.
    if (std::ssize(f.lmInputEmbeds) < f.tPre * K::embedDim)
        throw CosyVoice3Error::invalidShape("lmInputEmbeds holds " + std::to_string(f.lmInputEmbeds.size()) +
                                            " values but tPre=" + std::to_string(f.tPre) + " needs " +
                                            std::to_string(f.tPre * K::embedDim));
    // Uses the same limit as flow, so frames past it need no data behind them. A negative count is
    // tested separately, since it would make the required size negative and let any vector pass.
    const int64_t frames = std::min(f.promptMelFrames, K::hiftMaxFrames);
    if (f.promptMelFrames < 0 || std::ssize(f.promptMel) < frames * K::melBins)
        throw CosyVoice3Error::invalidShape("promptMel holds " + std::to_string(f.promptMel.size()) +
                                            " values for " + std::to_string(f.promptMelFrames) + " frames");
    // Only an upper limit: flow copies as many values as are given into an array of this length.
    if (std::ssize(f.spkEmbedding) > K::speakerEmbeddingDim)
        throw CosyVoice3Error::invalidShape("spkEmbedding holds " + std::to_string(f.spkEmbedding.size()) +
                                            " values, more than 192");
}

} // namespace

// What a run's decode loop reuses from step to step. Step s reads cache slot s % 3 and fills slot
// (s + 1) % 3, so one step's output is the next one's input and no step reads and writes the same
// slot.
struct CosyVoice3Synthesizer::DecodeBuffers {
    std::array<MLMultiArray, 3> keys;
    std::array<MLMultiArray, 3> values;
    // The model writes here when it accepts output backings; readDecodeLogits then moves the
    // values to logits, which is what the sampler reads.
    MLMultiArray logitsBacking{{1, 1, K::speechVocabSize}, MLMultiArrayDataType::float32};
    MLMultiArray curLen{{1}, MLMultiArrayDataType::int32};
    MLMultiArray inputsEmbeds{{1, 1, K::embedDim}, MLMultiArrayDataType::float32};
    // Needs its full size from the start, because it is filled by index and never resized.
    // Parentheses give that many zeros, where braces would make a list of one value.
    std::vector<float> logits = std::vector<float>(K::speechVocabSize);
};

CosyVoice3Synthesizer::CosyVoice3Synthesizer(CosyVoice3Models models,
                                             std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings)
    : logger_("com.corvandeli.tts", "CosyVoice3Synthesizer"), models_(std::move(models)),
      embeddings_(std::move(embeddings)) {}

// Copies the tPre embedding rows to the front of an array of the model's fixed length and passes
// the real length beside it as input_len. Returns the logits for the first token and the caches
// that decode step 0 reads.
CosyVoice3Synthesizer::PrefillOutputs
CosyVoice3Synthesizer::prefill(const CosyVoice3SynthesisInput& f) const {
    if (f.tPre > K::prefillLength) throw CosyVoice3Error::prefillTooLong(f.tPre);
    MLMultiArray embeds({1, K::prefillLength, K::embedDim}, MLMultiArrayDataType::float32);
    float* base = embeds.data<float>();
    const auto& s = embeds.strides();
    // The source is packed while the target goes by its strides: row 2, column 5 is read from
    // index 2 * 896 + 5 = 1797 and written to 2 * s[1] + 5 * s[2].
    for (int64_t i = 0; i < f.tPre; ++i)
        for (int64_t j = 0; j < K::embedDim; ++j)
            base[i * s[1] + j * s[2]] = f.lmInputEmbeds[i * K::embedDim + j];
    MLMultiArray inputLen({1}, MLMultiArrayDataType::int32);
    inputLen.data<int32_t>()[0] = static_cast<int32_t>(f.tPre);
    const MLDictionaryFeatureProvider inputs(
        {{"inputs_embeds", MLFeatureValue(embeds)}, {"input_len", MLFeatureValue(inputLen)}});
    const auto outputs = models_.prefill->prediction(inputs);
    auto logits = output(outputs, "speech_logits");
    auto kvK = output(outputs, "kv_k");
    auto kvV = output(outputs, "kv_v");
    if (!logits || !kvK || !kvV) throw CosyVoice3Error::predictionFailed("prefill: missing outputs");
    return {std::move(*logits), std::move(*kvK), std::move(*kvV)};
}

// Runs the decode model once, leaving the new logits in b.logits and the new caches in the target
// slot. The caller must have set inputsEmbeds and curLen for step s. The model is first asked to
// write into the run's own arrays; if that raises an MLModelError, the same step is run again with
// outputs the model allocates, which are then copied.
void CosyVoice3Synthesizer::decodeStep(DecodeBuffers& b, int64_t s, std::stop_token stop) {
    const auto& inputKeys = b.keys[static_cast<std::size_t>(s % 3)];
    const auto& inputValues = b.values[static_cast<std::size_t>(s % 3)];
    // Step 0 reads slot 0 and fills 1, step 1 reads 1 and fills 2, step 2 reads 2 and fills 0.
    // That last one overwrites the prefill's caches, which only step 0 needed.
    const auto& targetKeys = b.keys[static_cast<std::size_t>((s + 1) % 3)];
    const auto& targetValues = b.values[static_cast<std::size_t>((s + 1) % 3)];
    const MLDictionaryFeatureProvider inputs({{"inputs_embeds", MLFeatureValue(b.inputsEmbeds)},
                                              {"cur_len", MLFeatureValue(b.curLen)},
                                              {"kv_k", MLFeatureValue(inputKeys)},
                                              {"kv_v", MLFeatureValue(inputValues)}});
    if (useOutputBackings_) {
        platform::ml::MLPredictionOptions options;
        // The backings are kept apart from the input slot, so the fallback can repeat the step
        // from the same inputs.
        options.outputBackings.emplace("kv_k_out", targetKeys);
        options.outputBackings.emplace("kv_v_out", targetValues);
        options.outputBackings.emplace("speech_logits", b.logitsBacking);
        try {
            (void)models_.decode->prediction(inputs, options, stop);
            readDecodeLogits(b.logitsBacking, b.logits);
            // Logged on the first success only, since this code runs once per token.
            if (!loggedFastPath_) {
                logger_.info("LLM-Decode outputBackings accepted; double-buffered AR loop active");
                loggedFastPath_ = true;
            }
            return;
        } catch (const platform::ml::MLModelError& error) {
            // Later steps then go straight to the fallback instead of failing first each time.
            useOutputBackings_ = false;
            logger_.warning("LLM-Decode outputBackings rejected (" + error.description() +
                            "); switching to fresh-alloc fallback for the rest of the run");
        }
    }
    const auto outputs = models_.decode->prediction(inputs, {}, stop);
    const auto logits = output(outputs, "speech_logits");
    const auto keys = output(outputs, "kv_k_out");
    const auto values = output(outputs, "kv_v_out");
    if (!logits || !keys || !values)
        throw CosyVoice3Error::predictionFailed("decode: missing speech_logits / kv_k_out / kv_v_out");
    // The results go into the target slot rather than staying in the model's arrays, so the next
    // step finds its input in the same place whichever path ran.
    copyCache("kv_k_out", *keys, targetKeys);
    copyCache("kv_v_out", *values, targetValues);
    readDecodeLogits(*logits, b.logits);
}

CosyVoice3SynthesisResult CosyVoice3Synthesizer::synthesize(const CosyVoice3SynthesisInput& input,
                                                            const CosyVoice3ParityOptions& options,
                                                            std::stop_token stop) {
    // One run at a time per object: decodeStep changes useOutputBackings_ and loggedFastPath_
    // without a lock of its own.
    const std::scoped_lock lock(runMutex_);
    const int64_t p = std::ssize(input.promptSpeechIds);
    // Leaves room for at least one new token: of the 250 Flow positions a prompt may take 249,
    // which gives a budget of 1, while a prompt of 250 is refused.
    if (p > K::flowTokenCap - 1) throw CosyVoice3Error::sequenceTooLong(p);
    checkInput(input);
    // With a prompt of 87 tokens, 163 positions remain. A maxNewTokens of 50 gives 50, one of 500
    // gives 163, and an absent value or 0 also gives 163.
    const int64_t budget = !options.maxNewTokens || *options.maxNewTokens < 1
                               ? K::flowTokenCap - p
                               : std::min(K::flowTokenCap - p, *options.maxNewTokens);
    // Created anew for each run, so neither the random state nor a replay queue carries over from
    // the run before.
    CosyVoice3RasSampler sampler(K::samplerTopP, K::samplerTopK, K::samplerWinSize, K::samplerTauR,
                                 K::speechVocabSize, options.seed);
    if (options.replayDecodedTokens) sampler.setReplayQueue(input.replayTokens);

    const auto prefillStart = Clock::now();
    auto prefilled = prefill(input);
    const double prefillSeconds = secondsSince(prefillStart);

    // Slot 0 holds the prefill's caches, ready for step 0. Slots 1 and 2 are each filled by a step
    // before another reads them, so their starting contents do not matter.
    DecodeBuffers buffers{{prefilled.kvK, MLMultiArray(kCacheShape, MLMultiArrayDataType::float32),
                           MLMultiArray(kCacheShape, MLMultiArrayDataType::float32)},
                          {prefilled.kvV, MLMultiArray(kCacheShape, MLMultiArrayDataType::float32),
                           MLMultiArray(kCacheShape, MLMultiArrayDataType::float32)}};

    // The first token's logits: position tPre - 1 of the prefill's output.
    const MLMultiArray& prefillLogits = prefilled.speechLogits;
    // These are lower limits only: the output may cover more positions than the prompt uses. With
    // tPre = 12 the row read below is 11, so at least 12 positions are needed.
    if (prefillLogits.shape().size() < 3 || prefillLogits.shape()[1] < input.tPre ||
        prefillLogits.shape()[2] < K::speechVocabSize)
        throw CosyVoice3Error::invalidShape("prefill: speech_logits of shape " +
                                            SafetensorsFile::shapeText(prefillLogits.shape()) + " holds no " +
                                            std::to_string(K::speechVocabSize) + " logits at position " +
                                            std::to_string(input.tPre - 1));
    const auto& ls = prefillLogits.strides();
    for (int64_t i = 0; i < K::speechVocabSize; ++i)
        buffers.logits[i] =
            static_cast<float>(prefillLogits.readStorage((input.tPre - 1) * ls[1] + i * ls[2]));
    // The list of earlier tokens is empty, as nothing has been generated yet.
    const int32_t first = sampler.sample(buffers.logits, {});
    // A stop token here would leave flow without a token to speak, so the run fails instead of
    // returning empty audio.
    if (K::stopTokenRange.contains(first)) {
        logger_.info("First token " + std::to_string(first) + " is a stop token; no speech generated");
        throw CosyVoice3Error::predictionFailed("LLM produced no speech tokens");
    }

    std::vector<int32_t> tokens{first};
    tokens.reserve(static_cast<std::size_t>(budget));
    bool finishedOnEos = false;
    int64_t steps = 0;
    const auto decodeStart = Clock::now();
    // The first token already uses up a budget of 1, so the loop is then skipped. Otherwise the
    // condition stays true, and the loop ends through a stop token, the budget or an exception.
    for (int64_t s = 0; budget > 1; ++s) {
        // Checked once per token and also handed to the decode model. flow and runHiFT take no
        // stop token, so a request made after the loop no longer ends the run.
        platform::system::throwIfCancelled(stop);
        embeddings_->writeEmbedding(tokens.back(), buffers.inputsEmbeds);
        // The prefill accounts for tPre positions and each step adds one: with tPre = 40, step 0
        // passes 40 and step 3 passes 43.
        buffers.curLen.data<int32_t>()[0] = static_cast<int32_t>(input.tPre + s);
        decodeStep(buffers, s, stop);
        const int32_t token = sampler.sample(buffers.logits, tokens);
        steps = s + 1;
        // The stop token is counted as a step but not appended, so tokens holds only what flow
        // should speak.
        if (K::stopTokenRange.contains(token)) {
            logger_.info("EOS at step " + std::to_string(s + 1) + " (token=" + std::to_string(token) + ")");
            finishedOnEos = true;
            break;
        }
        tokens.push_back(token);
        // The budget includes the first token: with a budget of 50 the loop runs at most 49 steps.
        if (std::ssize(tokens) == budget) break;
    }
    const double decodeSeconds = secondsSince(decodeStart);
    // Also reached when the caller's own maxNewTokens was the limit. The run goes on with the
    // tokens it has, and the result carries finishedOnEos = false.
    if (!finishedOnEos)
        logger_.warning(
            "LLM-Decode budget exhausted: " + std::to_string(tokens.size()) + " generated tokens / " +
            std::to_string(budget) + " cap (no EOS observed). Output truncated at ~" +
            fixed(static_cast<double>(tokens.size()) * K::melFramesPerToken * K::samplesPerMelFrame /
                      K::sampleRate,
                  1) +
            "s of audio. The 250-token Flow input is a structural cap; split long phrases at clause "
            "boundaries (\uFF0C \u3002) to work around.");

    const auto flowStart = Clock::now();
    // numPromptMel is the number of frames the model attributes to the prompt. runHiFT starts
    // there, so the prompt is not heard in the result.
    const auto [mel, numPromptMel] =
        flow(input.promptSpeechIds, tokens, input.promptMel, input.promptMelFrames, input.spkEmbedding);
    const double flowSeconds = secondsSince(flowStart);
    const auto hiftStart = Clock::now();
    auto samples = runHiFT(mel, numPromptMel, K::melFramesPerToken * std::ssize(tokens));
    const double hiftSeconds = secondsSince(hiftStart);

    // The rate is given as 0 when no step ran or no time was measured, which avoids dividing by
    // zero.
    logger_.info(platform::system::formatString(
        "STAGES prefill=%.3fs decode=%.3fs(%d steps, %.2f tok/s) flow=%.3fs hift=%.3fs", prefillSeconds,
        decodeSeconds, static_cast<int>(steps),
        steps == 0 || decodeSeconds <= 0 ? 0.0 : static_cast<double>(steps) / decodeSeconds, flowSeconds,
        hiftSeconds));

    CosyVoice3SynthesisResult result;
    result.samples = std::move(samples);
    result.sampleRate = K::sampleRate;
    // Must come before the next line, which moves the tokens away.
    result.generatedTokenCount = std::ssize(tokens);
    result.decodedTokens = std::move(tokens);
    result.finishedOnEos = finishedOnEos;
    return result;
}

// Puts the prompt tokens and the generated ones end to end in a row of fixed length and tells the
// model where the prompt ends. Returns the mel for both parts with the prompt's frame count. The
// loops over promptMel and speakerEmbedding rely on checkInput having matched their sizes.
std::pair<MLMultiArray, int64_t>
CosyVoice3Synthesizer::flow(const std::vector<int32_t>& promptSpeechIds,
                            const std::vector<int32_t>& generatedTokens, const std::vector<float>& promptMel,
                            int64_t promptMelFrames, const std::vector<float>& speakerEmbedding) const {
    const int64_t p = std::ssize(promptSpeechIds);
    const int64_t total = p + std::ssize(generatedTokens);
    // The budget in synthesize already keeps the sum within the cap; the test here protects the
    // index writes into ids.
    if (total > K::flowTokenCap) throw CosyVoice3Error::sequenceTooLong(total);

    MLMultiArray tokenTotal({1, K::flowTokenCap}, MLMultiArrayDataType::int32);
    auto* ids = tokenTotal.data<int32_t>();
    const int64_t idStride = tokenTotal.strides()[1];
    for (int64_t k = 0; k < p; ++k) ids[k * idStride] = promptSpeechIds[k];
    // Generated tokens start right after the prompt: with p = 87, the first one goes to position
    // 87.
    for (int64_t k = 0; k < std::ssize(generatedTokens); ++k) ids[(p + k) * idStride] = generatedTokens[k];
    MLMultiArray numPromptTokens({1}, MLMultiArrayDataType::int32);
    numPromptTokens.data<int32_t>()[0] = static_cast<int32_t>(p);

    MLMultiArray promptFeat({1, K::hiftMaxFrames, K::melBins}, MLMultiArrayDataType::float32);
    float* feat = promptFeat.data<float>();
    const auto& fs = promptFeat.strides();
    // The input has room for hiftMaxFrames frames; a longer prompt mel loses its end, not its
    // beginning.
    const int64_t frames = std::min(promptMelFrames, K::hiftMaxFrames);
    for (int64_t i = 0; i < frames; ++i)
        for (int64_t j = 0; j < K::melBins; ++j) feat[i * fs[1] + j * fs[2]] = promptMel[i * K::melBins + j];

    MLMultiArray embedding({1, K::speakerEmbeddingDim}, MLMultiArrayDataType::float32);
    float* spk = embedding.data<float>();
    for (int64_t k = 0; k < std::ssize(speakerEmbedding); ++k)
        spk[k * embedding.strides()[1]] = speakerEmbedding[k];

    const MLDictionaryFeatureProvider inputs({{"token_total", MLFeatureValue(tokenTotal)},
                                              {"num_prompt_tokens", MLFeatureValue(numPromptTokens)},
                                              {"prompt_feat", MLFeatureValue(promptFeat)},
                                              {"embedding", MLFeatureValue(embedding)}});
    const auto outputs = models_.flow->prediction(inputs);
    auto mel = output(outputs, "mel");
    const auto numPromptMel = output(outputs, "num_prompt_mel");
    // The count is tested because element 0 is read next.
    if (!mel || !numPromptMel || numPromptMel->count() < 1)
        throw CosyVoice3Error::predictionFailed("flow: missing outputs");
    return {std::move(*mel), static_cast<int64_t>(numPromptMel->valueAt(0))};
}

// Cuts the new speech out of Flow's [1, 80, T] mel, moves it to the front of a fixed-length input
// and returns as many samples as the model reports.
std::vector<float> CosyVoice3Synthesizer::runHiFT(const MLMultiArray& mel, int64_t newMelStart,
                                                  int64_t numNewFrames) const {
    if (mel.shape().size() != 3 || mel.shape()[1] < K::melBins)
        throw CosyVoice3Error::invalidShape("runHiFT: Flow mel of shape " +
                                            SafetensorsFile::shapeText(mel.shape()) + " is not [1, 80, T]");
    const int64_t t = mel.shape()[2];
    // A start equal to t is allowed and leaves zero valid frames.
    if (newMelStart < 0 || newMelStart > t)
        throw CosyVoice3Error::invalidShape("runHiFT: newMelStart=" + std::to_string(newMelStart) +
                                            " out of range [0, " + std::to_string(t) + "]");
    // Limits the cut to what the mel holds, what the new tokens call for and what the input can
    // take. With t = 500, newMelStart = 200 and 260 new frames, the first two limits are 300 and
    // 260.
    const int64_t valid = std::min({t - newMelStart, numNewFrames, K::hiftMaxFrames});
    if (mel.dataType() != MLMultiArrayDataType::float16 && mel.dataType() != MLMultiArrayDataType::float32)
        throw CosyVoice3Error::predictionFailed("runHiFT: unexpected Flow mel dtype " +
                                                typeCode(mel.dataType()) + " (expected fp16 or fp32)");
    MLMultiArray input({1, K::melBins, K::hiftMaxFrames}, MLMultiArrayDataType::float32);
    float* out = input.data<float>();
    const auto& os = input.strides();
    const auto& ms = mel.strides();
    // Frame f of the input is frame newMelStart + f of the mel. Each side uses its own strides, as
    // Flow's array need not be packed.
    for (int64_t c = 0; c < K::melBins; ++c)
        for (int64_t f = 0; f < valid; ++f)
            out[c * os[1] + f * os[2]] =
                narrowedToFloat(mel.readStorage(c * ms[1] + (newMelStart + f) * ms[2]));
    MLMultiArray numValid({1}, MLMultiArrayDataType::int32);
    numValid.data<int32_t>()[0] = static_cast<int32_t>(valid);

    const MLDictionaryFeatureProvider inputs(
        {{"mel", MLFeatureValue(input)}, {"num_valid_frames", MLFeatureValue(numValid)}});
    const auto outputs = models_.hift->prediction(inputs);
    const auto audio = output(outputs, "audio");
    const auto length = output(outputs, "audio_length_samples");
    if (!audio || !length || length->count() < 1)
        throw CosyVoice3Error::predictionFailed("hift: missing outputs");
    // A NaN or huge length has no integer value: checked before it is converted.
    const double reported = length->valueAt(0);
    // 9.0e18 is below 2^63, about 9.22e18, so a value that passes can be converted to int64_t
    // without overflow.
    const bool whole = std::isfinite(reported) && std::fabs(reported) < 9.0e18;
    const int64_t n = whole ? static_cast<int64_t>(reported) : 0;
    // The rank is tested before shape()[1] is read. When the length is not usable, n is only a
    // filler 0, and the message prints the reported value instead.
    if (!whole || audio->shape().size() < 2 || n < 0 || n > audio->shape()[1])
        throw CosyVoice3Error::invalidShape(
            "hift: audio_length_samples=" +
            (whole ? std::to_string(n) : platform::system::swiftDescription(reported)) +
            " exceeds the audio of shape " + SafetensorsFile::shapeText(audio->shape()));
    // Only the first n samples are kept; the rest of the model's output is not part of the speech.
    std::vector<float> samples(static_cast<std::size_t>(n));
    const int64_t stride = audio->strides()[1];
    for (int64_t i = 0; i < n; ++i) samples[i] = narrowedToFloat(audio->readStorage(i * stride));
    // A single NaN or infinity rejects the whole result, so callers never receive such samples.
    if (const auto bad = findNonFinite(samples))
        throw CosyVoice3Error::predictionFailed("hift: audio is not finite: " + *bad);
    return samples;
}

} // namespace corvandeli
