#pragma once

// Turns symbol ids and a voice's 256-value reference style into 24 kHz mono samples through the
// bundle's four models, one after the other: the text predictor (bucketed by id count) gives text
// encodings, duration logits and text features; the durations give the frame count and the frames'
// ids; the diffusion sampler samples a style that is blended with the voice's; the F0 and energy
// model predicts the pitch and energy curves; the decoder (bucketed by frame count) renders the
// waveform, which is cut to 600 samples per frame less a 50-sample tail.
//
// Layouts: "channel-major" arrays hold channel c of position t at c·count + t, "id-major" arrays
// row t at t·width. Calls may come from several threads; the store serialises model loading.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class StyleTTS2Synthesizer {
public:
    struct Options {
        int64_t diffusionSteps = 0; // at least 1
        float alpha = 0.0F;         // weight of the sampled acoustic style against the voice's
        float beta = 0.0F;          // the same for the prosodic style
        std::optional<int64_t> randomSeed;
        bool operator==(const Options&) const = default;
    };

    struct TextPredictorOutput {
        std::vector<float> tEn;        // 512 × N, channel-major
        std::vector<float> d;          // N × 640, id-major
        std::vector<float> predDurLog; // N × 50, id-major
        std::vector<float> bertDur;    // N × 768, id-major
    };

    // The store outlives the synthesizer.
    explicit StyleTTS2Synthesizer(StyleTTS2ModelStore& modelStore);

    // The WAV file bytes of `synthesize`'s samples at 24000 Hz.
    [[nodiscard]] std::vector<std::byte>
    synthesizeWav(std::span<const int32_t> tokens, std::span<const float> voiceStyle, const Options& options);

    // `tokens` as the vocabulary encodes them; the leading pad id 0 is added here. Throws
    // StyleTTS2Error: invalidConfiguration for a voice that is not 256 finite values, diffusion
    // steps outside 1...maximumDiffusionSteps or an alpha or beta that is not finite (before any
    // model runs); processingFailed for more than 512 ids, no frames, more than 4096 frames, a NaN
    // duration logit, a missing or short model output, or one that is not finite (naming the stage
    // and output, "decoder: waveform is not finite: value 3 of 600 is NaN"); the store's and the
    // runtime's errors unchanged. No partial audio is returned.
    [[nodiscard]] std::vector<float> synthesize(std::span<const int32_t> tokens,
                                                std::span<const float> voiceStyle, const Options& options);

    // `ids` (including the leading 0) on the text predictor of `bucket`, with the first 128 values
    // of `style`; each output read for the ids alone.
    [[nodiscard]] TextPredictorOutput runTextPredictor(std::span<const int32_t> ids, int64_t bucket,
                                                       std::span<const float> style);

    // A 256-value style sampled from `noise`, conditioned on the first `tokenCount` rows of
    // `bertDur` (N × 768) and the voice's 256 values, with the diffusion-step model as denoiser.
    [[nodiscard]] std::vector<float> sampleStyle(std::span<const float> noise, std::span<const float> bertDur,
                                                 int64_t tokenCount, std::span<const float> voiceStyle,
                                                 int64_t steps);

    // The F0 and energy curves (2·frameCount values each) of `en` (640 × frameCount).
    [[nodiscard]] std::pair<std::vector<float>, std::vector<float>>
    runF0nEnergy(std::span<const float> en, int64_t frameCount, std::span<const float> style);

    // The whole waveform of `asr` (512 × frameCount) and the two curves, on the decoder of `bucket`.
    [[nodiscard]] std::vector<float> runDecoder(std::span<const float> asr, std::span<const float> f0,
                                                std::span<const float> n, std::span<const float> style,
                                                int64_t frameCount, int64_t bucket);

    // One call of the diffusion-step model: the denoised estimate, at most 256 values.
    [[nodiscard]] static std::vector<float> runDiffusionStep(std::span<const float> xNoisy, float sigma,
                                                             const platform::ml::MLFeatureValue& embedding,
                                                             const platform::ml::MLFeatureValue& features,
                                                             const platform::ml::MLModel& model);

    [[nodiscard]] static std::vector<float> makeNoise(int64_t count, std::optional<int64_t> seed);

    // Per id: the sum of the sigmoids of its 50 logits, rounded half away from zero, at least 1.
    // Throws StyleTTS2Error processingFailed for a NaN logit.
    [[nodiscard]] static std::vector<int64_t> predictDurations(std::span<const float> predDurLog,
                                                               int64_t count);
    // For each of the `frameCount` frames the index of the id whose run of frames holds it.
    [[nodiscard]] static std::vector<int64_t> buildAlignment(std::span<const int64_t> durations,
                                                             int64_t frameCount);
    // `d` (N × 640, id-major) to 640 × T, channel-major, one column per frame.
    [[nodiscard]] static std::vector<float> expandTokenFeatures(std::span<const float> d,
                                                                std::span<const int64_t> alignment);
    // `tEn` (512 × N, channel-major) to 512 × T.
    [[nodiscard]] static std::vector<float> expandChannelFeatures(std::span<const float> tEn,
                                                                  std::span<const int64_t> alignment);
    // Every channel row one frame later: frame 0 repeats, the last frame is lost; T < 2 unchanged.
    static void shiftFramesRight(std::span<float> values, int64_t channels, int64_t frameCount);
    // sampled·w + (1 − w)·reference, element by element.
    [[nodiscard]] static std::vector<float> blendStyle(std::span<const float> sampled,
                                                       std::span<const float> reference, float weight);
    // The first min(count, maxCount) elements in order, as floats.
    [[nodiscard]] static std::vector<float> readFloats(const platform::ml::MLMultiArray& array,
                                                       int64_t maxCount);
    // Id-major: the first count·width elements. Channel-first: for c < width, t < count the element
    // c·bucket + t. Throws StyleTTS2Error processingFailed (naming `name`) when the array is too small.
    [[nodiscard]] static std::vector<float> readTokenFeatures(const platform::ml::MLMultiArray& array,
                                                              std::string_view name, int64_t bucket,
                                                              int64_t width, int64_t count,
                                                              bool channelFirst);

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    StyleTTS2ModelStore& modelStore_;
};

} // namespace corvandeli
