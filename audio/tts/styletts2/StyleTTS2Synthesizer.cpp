/*
 * Turns token ids and a voice style into a waveform by running four kinds of model in turn. The
 * text predictor's duration logits give the frame count and the alignment; its text features drive
 * the diffusion sampler, whose style is blended with the voice. The remaining features are spread
 * from ids to frames and pass through the f0n_energy model and the decoder. Model inputs have
 * fixed sizes, so shorter data is padded and outputs are cut back to the real ids or frames.
 * Intermediate results travel as values from stage to stage, each relying on the counts found
 * before it.
 */
#include "audio/tts/styletts2/StyleTTS2Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "audio/tts/styletts2/StyleTTS2Noise.hpp"
#include "audio/tts/styletts2/StyleTTS2Sampler.hpp"
#include "platform/ml/Float16.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace K = StyleTTS2Constants;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// These widths must agree with the models' arrays. They also serve as row lengths in the index
// arithmetic below, so a wrong one would mix up channels.
constexpr int64_t kEncodingWidth = K::hiddenDim; // "t_en" channels
constexpr int64_t kProsodyWidth = 640;           // "d" values per id
constexpr int64_t kDurationLogits = 50;          // "pred_dur_log" values per id
constexpr int64_t kTextFeatureWidth = 768;       // "bert_dur" values per id
constexpr int64_t kF0nFrames = 4096;
constexpr int64_t kSamplesPerFrame = 600;
constexpr int64_t kTrimmedTail = 50;

std::string number(int64_t value) {
    return std::to_string(value);
}

void requireStyle(std::span<const float> style, const char* what, int64_t expected) {
    if (static_cast<int64_t>(style.size()) != expected) {
        throw StyleTTS2Error::invalidConfiguration(std::string(what) + " must hold " + number(expected) +
                                                   " values, got " +
                                                   number(static_cast<int64_t>(style.size())));
    }
    // Runs after the length check, so an empty or short style is reported by its size. The text
    // found here completes the sentence of the message.
    if (const auto bad = findNonFinite(style, "value"))
        throw StyleTTS2Error::invalidConfiguration(std::string(what) + " must be finite, but " + *bad);
}

// The sampler has the same limit on steps, but it comes into play only after the text predictor
// has run; testing here makes a bad count fail at once.
void requireOptions(const StyleTTS2Synthesizer::Options& options) {
    if (options.diffusionSteps < 1 || options.diffusionSteps > K::maximumDiffusionSteps)
        throw StyleTTS2Error::invalidConfiguration("diffusion steps must lie in 1..." +
                                                   number(K::maximumDiffusionSteps) + ", got " +
                                                   number(options.diffusionSteps));
    // A NaN or infinite weight turns both styles, and so every sample, into NaN.
    for (const auto& [name, weight] : {std::pair{"alpha", options.alpha}, std::pair{"beta", options.beta}})
        if (!std::isfinite(weight))
            throw StyleTTS2Error::invalidConfiguration(std::string(name) + " must be a finite number, got " +
                                                       platform::system::swiftDescription(weight));
}

// A stage's output as the next one takes it, or processingFailed naming the stage and the output.
void requireFinite(std::span<const float> values, const std::string& stageOutput) {
    if (const auto bad = findNonFinite(values, "value"))
        throw StyleTTS2Error::processingFailed(stageOutput + " is not finite: " + *bad);
}

void requireInput(bool condition, const std::string& message) {
    if (!condition) throw StyleTTS2Error::invalidConfiguration(message);
}

float* floats(const MLMultiArray& array) {
    return array.data<float>();
}

// A zero-filled float32 array of `shape` holding `values` from its start.
MLMultiArray floatArray(std::vector<int64_t> shape, std::span<const float> values) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    // Copies no more than the shape holds: surplus values are dropped without an error, and a
    // shortfall stays zero. The decoder's curves need the latter, with 2 · frames values in an
    // array for 2 · bucket. Callers for whom a loss would matter check the length first.
    const auto n = std::min<int64_t>(array.count(), static_cast<int64_t>(values.size()));
    std::copy_n(values.data(), n, floats(array));
    return array;
}

// `rows` × `frames` channel-major values placed in the first `frames` columns of a
// [1, rows, width] array.
MLMultiArray paddedColumns(std::span<const float> values, int64_t rows, int64_t frames, int64_t width) {
    MLMultiArray array({1, rows, width}, MLMultiArrayDataType::float32);
    float* out = floats(array);
    // Rows lie `frames` apart in the source and `width` apart in the array, so one block copy
    // would misplace all rows but the first. With 3 frames and a width of 8, the row with index 2
    // is read from 6 and written at 16. The callers make sure that `frames` fits in `width` and
    // that `values` is long enough.
    for (int64_t c = 0; c < rows; ++c) std::copy_n(values.data() + c * frames, frames, out + c * width);
    return array;
}

std::optional<MLMultiArray> output(const MLDictionaryFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// Element `i` in logical order as a float, by the array's element type.
float elementAt(const MLMultiArray& array, int64_t i) {
    // Only a contiguous array can be indexed by logical position. Other layouts, and element types
    // without a case here, take the slower way through the storage offset.
    if (array.isContiguous()) {
        switch (array.dataType()) {
        case MLMultiArrayDataType::float32:
            return array.data<float>()[i];
        case MLMultiArrayDataType::float16:
            return array.data<platform::ml::Float16>()[i].toFloat();
        case MLMultiArrayDataType::float64:
            return narrowedToFloat(array.data<double>()[i]);
        default:
            break;
        }
    }
    return narrowedToFloat(array.readStorage(array.storageOffsetOfLinear(i)));
}

std::string seconds(int64_t samples) {
    return platform::system::fixed(static_cast<double>(samples) / static_cast<double>(K::sampleRate), 2);
}

} // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(StyleTTS2ModelStore& modelStore) : modelStore_(modelStore) {}

std::vector<std::byte> StyleTTS2Synthesizer::synthesizeWav(std::span<const int32_t> tokens,
                                                           std::span<const float> voiceStyle,
                                                           const Options& options) {
    const auto samples = synthesize(tokens, voiceStyle, options);
    return AudioWAV::data(samples, static_cast<double>(K::sampleRate));
}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const int32_t> tokens,
                                                    std::span<const float> voiceStyle,
                                                    const Options& options) {
    // The halves, the predictor's style and the sampler's features are all cut from the voice, and
    // the sampler needs a step: refuse both before any model is opened.
    requireStyle(voiceStyle, "voice style", K::refStyleDim);
    requireOptions(options);

    std::vector<int32_t> ids;
    ids.reserve(tokens.size() + 1);
    // The pad id comes first and is treated as a token from here on: it has its own duration and
    // features, and `count` includes it. An empty token list therefore still runs, with a count of
    // 1.
    ids.push_back(static_cast<int32_t>(K::padTokenId));
    ids.insert(ids.end(), tokens.begin(), tokens.end());
    const auto count = static_cast<int64_t>(ids.size());
    const int64_t largestTextBucket = K::textPredictorBuckets.back();
    // The limit applies with the pad id included, so a largest bucket of 512 leaves room for 511
    // tokens.
    if (count > largestTextBucket) {
        throw StyleTTS2Error::processingFailed("input length " + number(count) +
                                               " exceeds largest text_predictor bucket " +
                                               number(largestTextBucket));
    }
    const auto predicted = runTextPredictor(ids, StyleTTS2ModelStore::textPredictorBucket(count), voiceStyle);

    const auto durations = predictDurations(predicted.predDurLog, count);
    int64_t frames = 0;
    // A duration lies in 1...50, so the total lies between `count` and 50 · `count`. A text that
    // fits its bucket can still ask for too many frames: 100 ids may reach 5000.
    for (const int64_t duration : durations) frames += duration;
    if (count == 0 || frames <= 0) throw StyleTTS2Error::processingFailed("predicted T_mel was 0");
    const int64_t largestDecoderBucket = K::decoderBuckets.back();
    // Tested ahead of the sampler, so a text that is too long costs one model run and not the
    // diffusion steps as well.
    if (frames > largestDecoderBucket) {
        throw StyleTTS2Error::processingFailed(
            "T_mel " + number(frames) + " exceeds largest decoder bucket " + number(largestDecoderBucket));
    }
    const int64_t decoderBucket = StyleTTS2ModelStore::decoderBucket(frames);

    const auto noise = makeNoise(K::refStyleDim, options.randomSeed);
    const auto sampled = sampleStyle(noise, predicted.bertDur, count, voiceStyle, options.diffusionSteps);
    // The first half of a style goes to the decoder, the second to the f0n_energy model, and each
    // has its own weight. This needs `refStyleDim` to be twice `styleDim`; otherwise the two
    // second halves would differ in length and be refused.
    const auto half = static_cast<size_t>(K::styleDim);
    const std::span<const float> sampledStyle(sampled);
    const auto acoustic = blendStyle(sampledStyle.first(half), voiceStyle.first(half), options.alpha);
    const auto prosodic =
        blendStyle(sampledStyle.subspan(half, half), voiceStyle.subspan(half), options.beta);

    // The durations add up to `frames`, so the alignment has exactly that many entries and both
    // expanded arrays have rows of that length.
    const auto alignment = buildAlignment(durations, frames);
    auto en = expandTokenFeatures(predicted.d, alignment);
    auto asr = expandChannelFeatures(predicted.tEn, alignment);
    // Both feature sets are shifted by the same one frame, so they stay in step with each other.
    // The curves are predicted from the shifted features.
    shiftFramesRight(en, kProsodyWidth, frames);
    shiftFramesRight(asr, kEncodingWidth, frames);

    const auto [f0, energy] = runF0nEnergy(en, frames, prosodic);
    auto waveform = runDecoder(asr, f0, energy, acoustic, frames, decoderBucket);
    requireFinite(waveform, "decoder: waveform");

    // The decoder's output covers its whole bucket, of which only the part for real frames is
    // kept. 100 frames give 60000 samples, and 59950 after the tail is cut. A waveform no longer
    // than the tail is left whole, so the length cannot fall to zero here or below it.
    auto length = std::min<int64_t>(kSamplesPerFrame * frames, static_cast<int64_t>(waveform.size()));
    if (length > kTrimmedTail) length -= kTrimmedTail;
    waveform.resize(static_cast<size_t>(length));
    logger_.info("Synthesized " + number(count) + " tokens \u2192 T_mel=" + number(frames) + " \u2192 " +
                 number(length) + " samples (" + seconds(length) + "s)");
    return waveform;
}

// Pads the ids to the bucket, runs the model and cuts its four outputs back to the real ids. In
// the result, `tEn` is ordered channel by channel and the other three id by id, an order that the
// two expand functions and `predictDurations` count on.
StyleTTS2Synthesizer::TextPredictorOutput
StyleTTS2Synthesizer::runTextPredictor(std::span<const int32_t> ids, int64_t bucket,
                                       std::span<const float> style) {
    const auto count = static_cast<int64_t>(ids.size());
    const auto model = modelStore_.textPredictor(bucket);
    // The copy below has no limit of its own and would write past the end of the array if there
    // were more ids than the bucket holds.
    requireInput(count <= bucket,
                 "text_predictor: " + number(count) + " ids exceed bucket " + number(bucket));

    MLMultiArray tokens({1, bucket}, MLMultiArrayDataType::int32);
    std::copy(ids.begin(), ids.end(), tokens.data<int32_t>());
    // `synthesize` hands over the whole voice, but the model takes only `styleDim` values. These
    // are the first half, the same part that is blended into the acoustic style.
    const auto styleCount = std::min<size_t>(style.size(), static_cast<size_t>(K::styleDim));
    MLMultiArray styleArray = floatArray({1, K::styleDim}, style.first(styleCount));

    const auto outputs = model->prediction(MLDictionaryFeatureProvider(
        {{"tokens", MLFeatureValue(tokens)}, {"style", MLFeatureValue(styleArray)}}));
    const auto tEn = output(outputs, "t_en");
    const auto d = output(outputs, "d");
    const auto predDurLog = output(outputs, "pred_dur_log");
    const auto bertDur = output(outputs, "bert_dur");
    if (!tEn || !d || !predDurLog || !bertDur)
        throw StyleTTS2Error::processingFailed(
            "text_predictor: missing one of t_en/d/pred_dur_log/bert_dur outputs");
    TextPredictorOutput read{
        readTokenFeatures(*tEn, "t_en", bucket, kEncodingWidth, count, true),
        readTokenFeatures(*d, "d", bucket, kProsodyWidth, count, false),
        readTokenFeatures(*predDurLog, "pred_dur_log", bucket, kDurationLogits, count, false),
        readTokenFeatures(*bertDur, "bert_dur", bucket, kTextFeatureWidth, count, false)};
    // An infinite duration logit still gives a duration; the features must be finite.
    requireFinite(read.tEn, "text_predictor: t_en");
    requireFinite(read.d, "text_predictor: d");
    requireFinite(read.bertDur, "text_predictor: bert_dur");
    return read;
}

std::vector<float> StyleTTS2Synthesizer::sampleStyle(std::span<const float> noise,
                                                     std::span<const float> bertDur, int64_t tokenCount,
                                                     std::span<const float> voiceStyle, int64_t steps) {
    // Checks its inputs itself, before the model is opened, and does not count on `synthesize`
    // having done so.
    requireStyle(voiceStyle, "voice style", K::refStyleDim);
    // Beyond the capacity, `floatArray` would drop the last tokens without a word.
    requireInput(tokenCount >= 0 && tokenCount <= K::diffusionTokenCapacity,
                 "token count must lie in 0..." + number(K::diffusionTokenCapacity) + ", got " +
                     number(tokenCount));
    requireInput(static_cast<int64_t>(bertDur.size()) >= tokenCount * kTextFeatureWidth,
                 "bert_dur holds " + number(static_cast<int64_t>(bertDur.size())) + " values, expected " +
                     number(tokenCount * kTextFeatureWidth));
    const auto model = modelStore_.diffusionStep();

    // The text embedding and the voice stay the same through all diffusion steps, so their arrays
    // are built once; only the sample and the level are made anew for each call. Places after the
    // last id remain zero.
    const MLFeatureValue embedding(
        floatArray({1, K::diffusionTokenCapacity, kTextFeatureWidth},
                   bertDur.first(static_cast<size_t>(tokenCount * kTextFeatureWidth))));
    const MLFeatureValue features(floatArray({1, K::refStyleDim}, voiceStyle));
    // The lambda holds references to local values. That works because `sample` makes all its calls
    // before it returns.
    return StyleTTS2Sampler::sample(steps, noise, [&](std::span<const float> x, float sigma) {
        return runDiffusionStep(x, sigma, embedding, features, *model);
    });
}

std::vector<float> StyleTTS2Synthesizer::runDiffusionStep(std::span<const float> xNoisy, float sigma,
                                                          const MLFeatureValue& embedding,
                                                          const MLFeatureValue& features,
                                                          const platform::ml::MLModel& model) {
    const MLMultiArray x = floatArray({1, 1, K::refStyleDim}, xNoisy);
    // The span covers the parameter itself as a single value, which `floatArray` copies into the
    // array.
    const MLMultiArray level = floatArray({1}, std::span<const float>(&sigma, 1));
    const auto outputs = model.prediction(MLDictionaryFeatureProvider({{"x_noisy", MLFeatureValue(x)},
                                                                       {"sigma", MLFeatureValue(level)},
                                                                       {"embedding", embedding},
                                                                       {"features", features}}));
    const auto denoised = output(outputs, "denoised");
    if (!denoised) throw StyleTTS2Error::processingFailed("diffusion_step: missing denoised output");
    // Reads at most `refStyleDim` values. A shorter output is not refused here but by the sampler,
    // which compares it with the length of its sample.
    auto values = readFloats(*denoised, K::refStyleDim);
    // Stops at the first bad estimate, which would otherwise run through all later steps and
    // surface far from its cause.
    requireFinite(values, "diffusion_step: denoised");
    return values;
}

std::pair<std::vector<float>, std::vector<float>>
StyleTTS2Synthesizer::runF0nEnergy(std::span<const float> en, int64_t frameCount,
                                   std::span<const float> style) {
    // `paddedColumns` checks nothing, so this guards both its reads from `en` and its writes into
    // rows of 4096 frames.
    requireInput(frameCount >= 0 && frameCount <= kF0nFrames &&
                     static_cast<int64_t>(en.size()) >= kProsodyWidth * frameCount,
                 "f0n_energy: en does not hold 640 x " + number(frameCount) + " values within 4096 frames");
    const auto model = modelStore_.f0nEnergy();
    const MLMultiArray enArray = paddedColumns(en, kProsodyWidth, frameCount, kF0nFrames);
    const MLMultiArray styleArray = floatArray({1, K::styleDim}, style);
    const auto outputs = model->prediction(
        MLDictionaryFeatureProvider({{"en", MLFeatureValue(enArray)}, {"s", MLFeatureValue(styleArray)}}));
    const auto f0 = output(outputs, "F0");
    const auto energy = output(outputs, "N");
    if (!f0 || !energy) throw StyleTTS2Error::processingFailed("f0n_energy: missing F0/N output");
    // Both curves have two values per frame: 100 frames take the first 200 of each. Cutting comes
    // before the finite check, so values that belong to the padding cannot fail it.
    auto curves = std::pair{readFloats(*f0, 2 * frameCount), readFloats(*energy, 2 * frameCount)};
    requireFinite(curves.first, "f0n_energy: F0");
    requireFinite(curves.second, "f0n_energy: N");
    return curves;
}

std::vector<float> StyleTTS2Synthesizer::runDecoder(std::span<const float> asr, std::span<const float> f0,
                                                    std::span<const float> n, std::span<const float> style,
                                                    int64_t frameCount, int64_t bucket) {
    const auto model = modelStore_.decoder(bucket);
    // Plays the same part as the check in `runF0nEnergy`, with the bucket as the row length.
    requireInput(frameCount >= 0 && frameCount <= bucket &&
                     static_cast<int64_t>(asr.size()) >= kEncodingWidth * frameCount,
                 "decoder: asr does not hold 512 x " + number(frameCount) + " values within bucket " +
                     number(bucket));
    const MLMultiArray asrArray = paddedColumns(asr, kEncodingWidth, frameCount, bucket);
    // The curves run at two values per frame, hence twice the bucket. Real values fill the start
    // and zeros the rest, in line with the padded columns of `asr`.
    const MLMultiArray f0Array = floatArray({1, 2 * bucket}, f0);
    const MLMultiArray energyArray = floatArray({1, 2 * bucket}, n);
    const MLMultiArray styleArray = floatArray({1, K::styleDim}, style);
    const auto outputs = model->prediction(MLDictionaryFeatureProvider({{"asr", MLFeatureValue(asrArray)},
                                                                        {"F0_curve", MLFeatureValue(f0Array)},
                                                                        {"N", MLFeatureValue(energyArray)},
                                                                        {"s", MLFeatureValue(styleArray)}}));
    const auto waveform = output(outputs, "waveform");
    if (!waveform) throw StyleTTS2Error::processingFailed("decoder: missing waveform output");
    // Returns the samples of the whole bucket, unchecked; `synthesize` tests them and cuts them to
    // length.
    return readFloats(*waveform, waveform->count());
}

std::vector<float> StyleTTS2Synthesizer::makeNoise(int64_t count, std::optional<int64_t> seed) {
    return StyleTTS2Noise::makeNoise(count, seed);
}

// Adds up the sigmoids of an id's 50 logits and rounds the sum to a number of frames. Logits of
// zero count 0.5 each and give 25 frames; infinite ones count as exactly 0 or 1, so the sum stays
// within 0...50.
std::vector<int64_t> StyleTTS2Synthesizer::predictDurations(std::span<const float> predDurLog,
                                                            int64_t count) {
    requireInput(count >= 0 && static_cast<int64_t>(predDurLog.size()) >= count * kDurationLogits,
                 "pred_dur_log does not hold 50 values for each of " + number(count) + " ids");
    std::vector<int64_t> durations(static_cast<size_t>(count));
    for (int64_t t = 0; t < count; ++t) {
        float sum = 0.0F;
        for (int64_t k = 0; k < kDurationLogits; ++k) {
            const float x = predDurLog[static_cast<size_t>(t * kDurationLogits + k)];
            sum += 1.0F / (1.0F + std::exp(-x));
        }
        // A NaN logit has no duration; rounding it would be undefined.
        if (std::isnan(sum)) {
            throw StyleTTS2Error::processingFailed("text_predictor: non-finite duration logits for token " +
                                                   number(t));
        }
        // An id gets at least one frame, so none drops out of the alignment: a sum of 0.3 rounds
        // to 0 and is raised to 1. Halves round away from zero, so 2.5 becomes 3.
        durations[static_cast<size_t>(t)] = std::max<int64_t>(1, static_cast<int64_t>(std::round(sum)));
    }
    return durations;
}

// Lists, for each frame, the index of the id it belongs to. Durations of 2, 1 and 3 with six
// frames give 0, 0, 1, 2, 2, 2, and with four frames 0, 0, 1, 2. When the durations add up to less
// than `frameCount` the list is shorter, and a negative count gives an empty one.
std::vector<int64_t> StyleTTS2Synthesizer::buildAlignment(std::span<const int64_t> durations,
                                                          int64_t frameCount) {
    std::vector<int64_t> alignment;
    alignment.reserve(static_cast<size_t>(std::max<int64_t>(frameCount, 0)));
    for (size_t t = 0; t < durations.size(); ++t) {
        for (int64_t k = 0; k < durations[t] && static_cast<int64_t>(alignment.size()) < frameCount; ++k)
            alignment.push_back(static_cast<int64_t>(t));
    }
    return alignment;
}

// Repeats each id's row for its frames and turns the layout around, from id by id to channel by
// channel. With the alignment 0, 0, 1, channel 2 of the last frame is read from 1 · 640 + 2 = 642
// and written at 2 · 3 + 2 = 8. The alignment's indices must lie within the rows of `d`.
std::vector<float> StyleTTS2Synthesizer::expandTokenFeatures(std::span<const float> d,
                                                             std::span<const int64_t> alignment) {
    const auto frames = static_cast<int64_t>(alignment.size());
    std::vector<float> en(static_cast<size_t>(kProsodyWidth * frames));
    for (int64_t f = 0; f < frames; ++f) {
        const float* row = d.data() + alignment[static_cast<size_t>(f)] * kProsodyWidth;
        for (int64_t c = 0; c < kProsodyWidth; ++c) en[static_cast<size_t>(c * frames + f)] = row[c];
    }
    return en;
}

std::vector<float> StyleTTS2Synthesizer::expandChannelFeatures(std::span<const float> tEn,
                                                               std::span<const int64_t> alignment) {
    const auto frames = static_cast<int64_t>(alignment.size());
    // The number of ids is worked out from the size, which is right only because the bucket's
    // padding was removed when `t_en` was read. With a width of 512, 3584 values mean 7 ids. The
    // layout is already channel by channel, so rows are stretched and not turned.
    const auto count = static_cast<int64_t>(tEn.size()) / kEncodingWidth;
    std::vector<float> asr(static_cast<size_t>(kEncodingWidth * frames));
    for (int64_t c = 0; c < kEncodingWidth; ++c) {
        const float* channel = tEn.data() + c * count;
        float* out = asr.data() + c * frames;
        for (int64_t f = 0; f < frames; ++f) out[f] = channel[alignment[static_cast<size_t>(f)]];
    }
    return asr;
}

void StyleTTS2Synthesizer::shiftFramesRight(std::span<float> values, int64_t channels, int64_t frameCount) {
    // With fewer than two frames nothing can move, and `frameCount` − 1 would turn into a huge
    // size for a count of zero.
    if (frameCount < 2) return;
    for (int64_t c = 0; c < channels; ++c) {
        float* row = values.data() + c * frameCount;
        // Source and target overlap, which memmove allows and memcpy does not. The first value
        // stays in place as well: 1, 2, 3, 4 becomes 1, 1, 2, 3, and the last frame's value is
        // lost.
        std::memmove(row + 1, row, static_cast<size_t>(frameCount - 1) * sizeof(float));
    }
}

std::vector<float> StyleTTS2Synthesizer::blendStyle(std::span<const float> sampled,
                                                    std::span<const float> reference, float weight) {
    requireInput(sampled.size() == reference.size(),
                 "styles to blend differ in length: " + number(static_cast<int64_t>(sampled.size())) +
                     " and " + number(static_cast<int64_t>(reference.size())));
    // A weight of 1 gives the sampled style, 0 the reference. With 0.3, a sampled 2 and a
    // reference 1 make 1.3. The weight is not held to 0...1; a value outside it goes beyond one of
    // the two styles.
    const float rest = 1.0F - weight;
    std::vector<float> blended(sampled.size());
    for (size_t i = 0; i < sampled.size(); ++i) blended[i] = sampled[i] * weight + rest * reference[i];
    return blended;
}

std::vector<float> StyleTTS2Synthesizer::readFloats(const MLMultiArray& array, int64_t maxCount) {
    // The result may be shorter than asked for when the array holds less, and a negative
    // `maxCount` gives an empty one. Callers that need an exact length have to check it.
    const int64_t n = std::max<int64_t>(0, std::min(array.count(), maxCount));
    std::vector<float> values(static_cast<size_t>(n));
    // Copies in one go when the storage already has the right type and order; anything else is
    // converted value by value.
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::copy_n(array.data<float>(), n, values.data());
        return values;
    }
    for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = elementAt(array, i);
    return values;
}

std::vector<float> StyleTTS2Synthesizer::readTokenFeatures(const MLMultiArray& array, std::string_view name,
                                                           int64_t bucket, int64_t width, int64_t count,
                                                           bool channelFirst) {
    // Counts up to the last value that will be read. Channel by channel, the last row needs no
    // padding behind its ids: width 512, bucket 32 and 10 ids need 511 · 32 + 10 = 16362 values.
    // Id by id, the real rows come first, so 10 ids of width 640 need 6400.
    const int64_t needed = channelFirst ? (width - 1) * bucket + count : count * width;
    if (count > 0 && array.count() < needed) {
        throw StyleTTS2Error::processingFailed("text_predictor: " + std::string(name) + " has " +
                                               number(array.count()) + " values, expected at least " +
                                               number(needed));
    }
    // In this layout the padding lies behind all real ids, so reading the front of the array is
    // enough.
    if (!channelFirst) return readFloats(array, count * width);
    std::vector<float> values(static_cast<size_t>(width * count));
    const bool direct = array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32;
    // Here each channel ends in its own padding. Rows are therefore read `bucket` apart and
    // written `count` apart, which closes the gaps.
    for (int64_t c = 0; c < width; ++c) {
        for (int64_t t = 0; t < count; ++t) {
            values[static_cast<size_t>(c * count + t)] =
                direct ? array.data<float>()[c * bucket + t] : elementAt(array, c * bucket + t);
        }
    }
    return values;
}

} // namespace corvandeli
