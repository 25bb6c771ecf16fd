/*
 * Turns token ids, two style vectors and a speed into audio samples by feeding named tensors
 * through seven predictions. synthesize checks its arguments, builds the tensors that several
 * stages share, then calls runStage in a fixed order, because each stage after the first consumes
 * outputs of earlier ones. Every output is fetched by name and, where needed, copied into the
 * precision its consumer gets. The rounded durations serve twice, as the frame count held against
 * the cap and as the alignment's input. Failures are thrown, so no partial result is returned.
 */
#include "audio/tts/kokoroane/KokoroAneSynthesizer.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/KokoroAneVariant.hpp"
#include "platform/ml/Float16.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli::KokoroAneSynthesizer {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr int64_t kStyleWidth = 128;

// The product of shape must equal values.size(): the copy writes every value without comparing the
// two.
MLMultiArray makeInt32Array(std::vector<int64_t> shape, const std::vector<int32_t>& values) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), array.data<int32_t>());
    return array;
}

// The storage is addressed as 16-bit words because the conversion writes half-precision bit
// patterns. The span takes its length from the shape, so shape and values must agree in count.
MLMultiArray makeFloat16Array(std::vector<int64_t> shape, const std::vector<float>& values) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float16);
    platform::ml::convertFloatToHalf(values, std::span(reinterpret_cast<uint16_t*>(array.dataPointer()),
                                                       static_cast<std::size_t>(array.count())));
    return array;
}

MLMultiArray makeFloat32Array(std::vector<int64_t> shape, const std::vector<float>& values) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array.data<float>());
    return array;
}

// The source's values in logical order, whatever its element type and strides.
std::vector<float> floatValues(const MLMultiArray& array) {
    // Reading the buffer straight through is right only when the elements have no gaps. A strided
    // array therefore skips both quick routes and is read by the array's own floatValues(), as is
    // any other element type.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        const float* data = array.data<float>();
        return {data, data + array.count()};
    }
    if (array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous()) {
        std::vector<float> out(static_cast<std::size_t>(array.count()));
        platform::ml::convertHalfToFloat(
            std::span(static_cast<const uint16_t*>(array.dataPointer()), out.size()), out);
        return out;
    }
    return array.floatValues();
}

// Builds a new array from the logical values, so the source's strides are not carried into the
// next stage.
MLMultiArray float16Copy(const MLMultiArray& source) {
    return makeFloat16Array(source.shape(), floatValues(source));
}

MLMultiArray float32Copy(const MLMultiArray& source) {
    return makeFloat32Array(source.shape(), floatValues(source));
}

using Inputs = std::map<std::string, MLMultiArray>;

platform::ml::MLDictionaryFeatureProvider runStage(KokoroAneStage stage, const KokoroAneModelStore& store,
                                                   const Inputs& inputs, KokoroAneStageTimings& timings) {
    // Stands outside the try block, so the store's error for a model that is not loaded reaches
    // the caller as it is, without being turned into predictionFailed.
    const auto model = store.model(stage);
    MLDictionaryFeatureProvider provider;
    for (const auto& [name, array] : inputs) provider.set(name, MLFeatureValue(array));
    // The clock starts after the model is fetched and the inputs are packed, so the stage's time
    // covers the prediction alone.
    const auto start = std::chrono::steady_clock::now();
    try {
        auto outputs = model->prediction(provider);
        timings.forStage(stage) =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return outputs;
    } catch (const std::exception& error) {
        throw KokoroAneError::predictionFailed(std::string(toRaw(stage)), error.what());
    }
}

// An output that is absent and one that holds no multi-array both leave the optional empty and end
// in the same error, which names the stage and the output.
MLMultiArray outputArray(const MLDictionaryFeatureProvider& outputs, const std::string& name,
                         KokoroAneStage stage) {
    const auto value = outputs.featureValue(name);
    auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array)
        throw KokoroAneError::unexpectedOutputShape(std::string(toRaw(stage)),
                                                    "MLMultiArray for '" + name + "'", "nil");
    return *array;
}

} // namespace

std::vector<int32_t> integerDurations(const std::vector<float>& durations) {
    std::vector<int32_t> out;
    out.reserve(durations.size());
    for (const float d : durations) {
        const double rounded = std::round(static_cast<double>(d));
        // Tested on the double before the cast, since converting a value outside the range to
        // int32_t is undefined behaviour. NaN stays NaN through the rounding and fails the
        // isfinite test.
        if (!std::isfinite(rounded) || rounded > 2147483647.0 || rounded < -2147483648.0)
            throw KokoroAneError::unexpectedOutputShape("postAlbert",
                                                        "finite 32-bit durations for 'duration'",
                                                        platform::system::swiftDescription(d));
        // Each token keeps at least one frame: 0.2 rounds to 0 and becomes 1, -3 becomes 1, and
        // 2.5 rounds to 3.
        out.push_back(std::max<int32_t>(1, static_cast<int32_t>(rounded)));
    }
    return out;
}

void checkSpeed(float speed) {
    // Written as a negated acceptance test so that NaN, for which both comparisons are false, is
    // refused too. A speed of 10 passes, 0 does not.
    if (!(speed > 0.0F && speed <= kMaximumSpeed)) {
        throw KokoroAneError::inputProcessingFailed("speed must be a number above 0 and at most " +
                                                    platform::system::swiftDescription(kMaximumSpeed) +
                                                    ", got " + platform::system::swiftDescription(speed));
    }
}

KokoroAneSynthesisResult synthesize(const std::vector<int32_t>& inputIds, const std::vector<float>& styleS,
                                    const std::vector<float>& styleTimbre, float speed,
                                    const KokoroAneModelStore& store) {
    // All argument checks come before the first model is fetched, so a bad speed or style costs no
    // prediction.
    checkSpeed(speed);
    // The style tensors below have a fixed width of 128 while the copy takes its length from the
    // vector, so the two must be known to agree here.
    if (std::ssize(styleS) != kStyleWidth || std::ssize(styleTimbre) != kStyleWidth)
        throw KokoroAneError::inputProcessingFailed("style vectors must hold 128 values (got " +
                                                    std::to_string(styleS.size()) + " and " +
                                                    std::to_string(styleTimbre.size()) + ")");
    for (const auto* style : {&styleS, &styleTimbre})
        if (const auto bad = findNonFinite(*style, "style value"))
            throw KokoroAneError::inputProcessingFailed("style vectors must be finite: " + *bad);
    const auto n = std::ssize(inputIds);
    KokoroAneSynthesisResult result;
    result.encoderTokens = n;
    auto& timings = result.timings;

    const auto ids = makeInt32Array({1, n}, inputIds);
    // The ids carry no padding, so every position is marked as present.
    const auto mask = makeInt32Array({1, n}, std::vector<int32_t>(static_cast<std::size_t>(n), 1));
    const auto styleS16 = makeFloat16Array({1, kStyleWidth}, styleS);
    // The timbre is kept in two precisions because the noise stage takes it in single and the
    // vocoder in half.
    const auto timbre32 = makeFloat32Array({1, kStyleWidth}, styleTimbre);
    const auto timbre16 = makeFloat16Array({1, kStyleWidth}, styleTimbre);
    const auto speed16 = makeFloat16Array({1}, {speed});

    using S = KokoroAneStage;
    const auto albert = runStage(S::albert, store, {{"input_ids", ids}, {"attention_mask", mask}}, timings);
    // Outputs are taken right after their stage, so a missing one is reported under the stage that
    // should have produced it.
    const auto bertDur = float16Copy(outputArray(albert, "bert_dur", S::albert));

    const auto post = runStage(S::postAlbert, store,
                               {{"bert_dur", bertDur},
                                {"input_ids", ids},
                                {"attention_mask", mask},
                                {"style_s", styleS16},
                                {"speed", speed16}},
                               timings);
    const auto durations = integerDurations(floatValues(outputArray(post, "duration", S::postAlbert)));
    const auto d = float16Copy(outputArray(post, "d", S::postAlbert));
    const auto tEn = float16Copy(outputArray(post, "t_en", S::postAlbert));
    int64_t frames = 0;
    // Summed in 64 bits because a single duration may be as large as 2147483647, and a 32-bit sum
    // could overflow before the cap is checked.
    for (const auto v : durations) frames += v;
    // Checked before the alignment runs. A sum equal to the cap passes; with a cap of 2000, ten
    // durations of 201 give 2010 and are refused.
    if (frames > KokoroAneConstants::maxAcousticFrames)
        throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
    result.acousticFrames = frames;
    // The alignment receives the rounded and raised counts, not the model's raw durations, so its
    // input agrees with acousticFrames.
    const auto predDur = makeInt32Array({1, std::ssize(durations)}, durations);

    const auto alignment =
        runStage(S::alignment, store, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings);
    const auto en = float16Copy(outputArray(alignment, "en", S::alignment));
    const auto asr = float16Copy(outputArray(alignment, "asr", S::alignment));

    const auto prosody = runStage(S::prosody, store, {{"en", en}, {"style_s", styleS16}}, timings);
    // Left as returned because it goes out twice, in single precision to the noise stage and in
    // half precision to the vocoder.
    const auto f0 = outputArray(prosody, "F0", S::prosody);
    const auto nPred = outputArray(prosody, "N", S::prosody);

    const auto noise =
        runStage(S::noise, store, {{"F0_curve", float32Copy(f0)}, {"style_timbre", timbre32}}, timings);
    const auto source0 = float16Copy(outputArray(noise, "x_source_0", S::noise));
    const auto source1 = float16Copy(outputArray(noise, "x_source_1", S::noise));

    const auto vocoder = runStage(S::vocoder, store,
                                  {{"asr", asr},
                                   {"F0_curve", float16Copy(f0)},
                                   {"N_pred", float16Copy(nPred)},
                                   {"x_source_0", source0},
                                   {"x_source_1", source1},
                                   {"style_timbre", timbre16}},
                                  timings);
    const auto xPre = float32Copy(outputArray(vocoder, "x_pre", S::vocoder));

    const auto tail = runStage(S::tail, store, {{"x_pre", xPre}}, timings);
    result.samples = floatValues(outputArray(tail, "audio", S::tail));
    // A single NaN or infinite sample fails the whole synthesis under the tail's name, although
    // the tail's prediction itself returned normally.
    if (const auto bad = findNonFinite(result.samples))
        throw KokoroAneError::predictionFailed(std::string(toRaw(S::tail)), "audio is not finite: " + *bad);
    result.sampleRate = KokoroAneConstants::sampleRate;
    return result;
}

} // namespace corvandeli::KokoroAneSynthesizer
