/*
 * Turns audio into text by way of mel features, encoder states and tokens. Both public entry
 * points refuse non-finite audio first, then hand one window at a time to transcribeWindow, which
 * extracts and fits the features, encodes them and runs the token loop. transcribe takes a single
 * window; transcribeLong walks overlapping windows and joins their token lists before any text is
 * made. Models come in from the caller with each call, loaded beforehand by loadModels, and the
 * mel extractor is the one member.
 */
#include "audio/asr/encdec/CoherePipeline.hpp"

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/foundation/hub/ModelNames.hpp"

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/system/NumberText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

const AppLogger& logger() {
    // A function-local static is built on first use and its construction is thread-safe, which
    // overlapping transcriptions rely on.
    static const AppLogger instance("CoherePipeline");
    return instance;
}

} // namespace

std::string_view CoherePipeline::toRaw(DecoderVariant variant) noexcept {
    return variant == DecoderVariant::v2 ? "v2" : "v1";
}

std::string_view CoherePipeline::decoderFile(DecoderVariant variant) noexcept {
    return variant == DecoderVariant::v2 ? ModelNames::CohereTranscribe::decoderCacheExternalV2CompiledFile
                                         : ModelNames::CohereTranscribe::decoderCacheExternalCompiledFile;
}

// A 400-sample window goes into a 512-point FFT, so each mel band weighs 257 frequency bins.
CohereMelSpectrogram::Config CoherePipeline::defaultMelConfig() {
    return {.sampleRate = CohereAsrConfig::sampleRate,
            .winLength = 400,
            .hopLength = CohereAsrConfig::MelSpec::hopLength,
            .nMels = CohereAsrConfig::MelSpec::nMels,
            .fMin = CohereAsrConfig::MelSpec::fMin,
            .fMax = CohereAsrConfig::MelSpec::fMax,
            .preemph = CohereAsrConfig::MelSpec::preemph,
            .magPower = 2.0f,
            .logZeroGuard = 5.9604645e-8f,
            .cmvnEpsilon = 1e-5f};
}

CoherePipeline::CoherePipeline() : melExtractor_(defaultMelConfig()) {}

// The extractor must yield at least the 128 bands that encode asks for; with fewer, each
// transcription is refused there.
CoherePipeline::CoherePipeline(CohereMelSpectrogram melExtractor) : melExtractor_(std::move(melExtractor)) {}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const std::filesystem::path& encoderDirectory,
                                                        const std::filesystem::path& decoderDirectory,
                                                        const std::filesystem::path& vocabularyDirectory,
                                                        DecoderVariant decoderVariant,
                                                        platform::ml::MLComputeUnits computeUnits) {
    const platform::ml::MLModelConfiguration configuration{.computeUnits = computeUnits};
    const auto encoderPath = encoderDirectory / ModelNames::CohereTranscribe::encoderCompiledFile;
    const auto decoderPath = decoderDirectory / decoderFile(decoderVariant);
    // The error_code overload does not throw on a file system failure, so an unreadable path is
    // reported as a missing decoder like any other.
    std::error_code error;
    if (!std::filesystem::exists(decoderPath, error))
        throw CohereAsrError(CohereAsrError::Kind::modelNotFound,
                             "Decoder not found at " + decoderPath.string() +
                                 " (variant: " + std::string(toRaw(decoderVariant)) + ").");
    logger().info("Loading encoder from " + encoderPath.string());
    auto encoder = platform::ml::MLModel::load(encoderPath, configuration);
    logger().info("Loading decoder from " + decoderPath.string());
    auto decoder = platform::ml::MLModel::load(decoderPath, configuration);
    // The input names are known once the model is open, so this check has to follow the load. The
    // first key cache stands for the whole set; the others are not looked up here.
    if (decoder->modelDescription().input("k_cache_0") == nullptr)
        throw CohereAsrError(CohereAsrError::Kind::decodingFailed,
                             "Decoder at " + decoderPath.string() +
                                 " is not cache-external (missing k_cache_0).");
    auto vocabulary = loadVocabulary(vocabularyDirectory);
    return {std::move(encoder), std::move(decoder), std::move(vocabulary), decoderVariant};
}

namespace {

// NaN or infinite samples spread over every frame of the features: the decoder would answer noise.
void requireFiniteAudio(std::span<const float> samples) {
    if (const auto bad = findNonFinite(samples))
        throw CohereAsrError(CohereAsrError::Kind::invalidInput, "Audio is not finite: " + *bad);
}

} // namespace

// Expects finite samples, which both callers check beforehand. It returns tokens and not text,
// because transcribeLong must merge lists before they are decoded.
CoherePipeline::WindowTokens CoherePipeline::transcribeWindow(std::span<const float> samples,
                                                              const LoadedModels& models,
                                                              CohereAsrConfig::Language language,
                                                              int64_t maxNewTokens, float repetitionPenalty,
                                                              int64_t noRepeatNgramSize) const {
    // The encoder input has a fixed width, so short audio is padded with zero frames and longer
    // audio loses its tail here.
    const auto features =
        CohereMelSpectrogram::fitFrames(melExtractor_.compute(samples), CohereAsrConfig::windowFrames);
    // The count is samples / hop rounded down: at a hop of 160, 159 samples give 0 and are
    // refused, 160 give 1 and pass. The test stands before the encoder call so that no model runs
    // for nothing.
    if (features.validFrames < 1)
        throw CohereAsrError(CohereAsrError::Kind::invalidInput, "Audio too short to extract mel features");
    // The clock starts after feature extraction, so that time shows up in totalSeconds but in
    // neither of the two model times.
    const auto t1 = std::chrono::steady_clock::now();
    const auto encoded = encode(features.mel, features.validFrames, *models.encoder);
    const auto t2 = std::chrono::steady_clock::now();
    // The variant is passed on because the self-attention mask differs: v2 takes a fixed width of
    // 108, v1 one that grows by a column per step.
    auto tokens =
        decode(encoded.hiddenStates, encoded.encoderLength, language, maxNewTokens, noRepeatNgramSize,
               *models.decoder, models.decoderVariant == DecoderVariant::v2, repetitionPenalty);
    const auto t4 = std::chrono::steady_clock::now();
    return {std::move(tokens), secondsBetween(t1, t2), secondsBetween(t2, t4)};
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> samples,
                                                               const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               int64_t maxNewTokens, float repetitionPenalty,
                                                               int64_t noRepeatNgramSize) const {
    const auto t0 = std::chrono::steady_clock::now();
    requireFiniteAudio(samples);
    // This branch just warns; the cut itself happens when transcribeWindow fits the frames. 35 s
    // at 16 kHz are 560000 samples, which at a hop of 160 fill exactly 3500 frames.
    if (std::ssize(samples) > CohereAsrConfig::maxAudioSamples)
        logger().warning(
            "Audio is " +
            platform::system::fixed(static_cast<double>(samples.size()) / CohereAsrConfig::sampleRate, 2) +
            " s long; only its first " + platform::system::fixed(CohereAsrConfig::maxAudioSeconds, 2) +
            " s are transcribed (transcribeLong takes any length)");
    auto window =
        transcribeWindow(samples, models, language, maxNewTokens, repetitionPenalty, noRepeatNgramSize);
    // The text has to be made before the next statement moves the tokens into the result.
    auto text = decodeTokens(window.tokens, models.vocabulary);
    return {std::move(text), std::move(window.tokens), window.encoderSeconds, window.decoderSeconds,
            secondsSince(t0)};
}

CoherePipeline::TranscriptionResult
CoherePipeline::transcribeLong(std::span<const float> samples, const LoadedModels& models,
                               CohereAsrConfig::Language language, int64_t maxNewTokens,
                               float repetitionPenalty, int64_t noRepeatNgramSize) const {
    const auto t0 = std::chrono::steady_clock::now();
    requireFiniteAudio(samples);
    const auto n = std::ssize(samples);
    // Audio that fits one window needs no merging, and its length raises no warning in transcribe.
    if (n <= CohereAsrConfig::maxAudioSamples)
        return transcribe(samples, models, language, maxNewTokens, repetitionPenalty, noRepeatNgramSize);
    // Neighbouring windows share 80000 samples, 5 s at 16 kHz, which gives the merge common tokens
    // to match.
    constexpr int64_t stride = CohereAsrConfig::maxAudioSamples - 80'000;
    std::vector<int32_t> running;
    double encoderSum = 0.0, decoderSum = 0.0;
    // The exit is at the bottom of the loop. Two minutes, 1920000 samples, give starts at 0,
    // 480000, 960000 and 1440000, the last window being 30 s long. A further window is begun only
    // when audio remains past the current one, so it holds more than the 80000 shared samples and
    // cannot be too short for a frame.
    for (int64_t start = 0;; start += stride) {
        const int64_t end = std::min(n, start + CohereAsrConfig::maxAudioSamples);
        const std::vector<float> window(samples.begin() + start, samples.begin() + end);
        const auto tokens =
            transcribeWindow(window, models, language, maxNewTokens, repetitionPenalty, noRepeatNgramSize);
        encoderSum += tokens.encoderSeconds;
        decoderSum += tokens.decoderSeconds;
        // At most 32 tokens on either side of the seam are compared, and a common run must have at
        // least 4 to count as the overlap.
        running = mergeOverlappingTokens(running, tokens.tokens, 32, 4);
        if (start + CohereAsrConfig::maxAudioSamples >= n) break;
    }
    // Decoding the merged list once keeps words from the shared 5 s from appearing twice.
    auto text = decodeTokens(running, models.vocabulary);
    return {std::move(text), std::move(running), encoderSum, decoderSum, secondsSince(t0)};
}

CoherePipeline::Encoded CoherePipeline::encode(const std::vector<std::vector<float>>& features,
                                               int64_t validFrames,
                                               const platform::ml::MLModel& encoder) const {
    constexpr int64_t bins = CohereAsrConfig::numMelBins;
    constexpr int64_t frames = CohereAsrConfig::windowFrames;
    // The row count is tested first because begin() + bins would run past the end of a shorter
    // list. Extra rows and columns are allowed and ignored by the copy below.
    const bool fitted = std::ssize(features) >= bins &&
                        std::all_of(features.begin(), features.begin() + bins,
                                    [](const std::vector<float>& row) { return std::ssize(row) >= frames; });
    if (!fitted)
        throw CohereAsrError(CohereAsrError::Kind::invalidInput,
                             "Features must hold 128 rows of 3500 frames");
    const MLMultiArray input({1, bins, frames}, MLMultiArrayDataType::float32);
    float* destination = input.data<float>();
    // Row r starts at element r * 3500 of the flat buffer, so each band is one contiguous copy.
    for (int64_t r = 0; r < bins; ++r)
        std::memcpy(destination + r * frames, features[static_cast<size_t>(r)].data(),
                    frames * sizeof(float));
    const MLMultiArray length({1}, MLMultiArrayDataType::int32);
    // Tells the encoder how many of the 3500 frames are audio and how many are padding.
    length.data<int32_t>()[0] = static_cast<int32_t>(validFrames);
    const MLDictionaryFeatureProvider inputs(
        {{"input_features", MLFeatureValue(input)}, {"feature_length", MLFeatureValue(length)}});
    const auto outputs = encoder.prediction(inputs);
    const auto value = outputs.featureValue("hidden_states");
    // An output that is absent and one that is not an array both end up empty, and so raise the
    // same error.
    auto hidden = value ? value->multiArrayValue() : std::nullopt;
    if (!hidden)
        throw CohereAsrError(CohereAsrError::Kind::encodingFailed, "Encoder output missing 'hidden_states'");
    // Positions are the second dimension; a result with fewer than two dimensions counts as one
    // position.
    const int64_t positions = hidden->shape().size() > 1 ? hidden->shape()[1] : 1;
    // Scales the valid frames to encoder positions. The product is taken in double, and rounding
    // up lets a partly filled position count; a full 3500 frames give exactly
    // encoderPositionsPerWindow.
    const auto estimate = static_cast<int64_t>(
        std::ceil(static_cast<double>(validFrames) * CohereAsrConfig::encoderPositionsPerWindow / frames));
    // The lower bound keeps at least one position open to the decoder, and the upper one keeps the
    // length within what the encoder returned.
    return {*hidden, std::max<int64_t>(1, std::min(positions, estimate))};
}

// Joins two token lists at the longest run shared by the end of one and the start of the other.
// With 1 2 3 4 5 and 9 2 3 4 5 6 the run is 2 3 4 5, so 6 alone is appended; the 9 ahead of the
// run is dropped as part of the overlap.
std::vector<int32_t> CoherePipeline::mergeOverlappingTokens(std::span<const int32_t> previous,
                                                            std::span<const int32_t> next, int64_t window,
                                                            int64_t minimumMatch) {
    if (previous.empty()) return {next.begin(), next.end()};
    if (next.empty()) return {previous.begin(), previous.end()};
    // Taking the smaller size keeps the subtraction from wrapping when the list is shorter than
    // the window.
    const auto tail = previous.subspan(previous.size() - std::min<size_t>(previous.size(), window));
    const auto head = next.first(std::min<size_t>(next.size(), window));
    // Longest common run: lengths[i][j] is the run ending at tail[i - 1] and head[j - 1].
    std::vector<int64_t> row(head.size() + 1, 0), prior(head.size() + 1, 0);
    // bestEnd is one past the run's last token in head, and since head starts where next does, it
    // indexes next as well.
    int64_t bestLength = 0, bestEnd = 0;
    for (size_t i = 1; i <= tail.size(); ++i) {
        for (size_t j = 1; j <= head.size(); ++j) {
            // A run grows along the diagonal, so the cell needs just the previous row; a mismatch
            // resets it to 0.
            row[j] = tail[i - 1] == head[j - 1] ? prior[j - 1] + 1 : 0;
            // The strict comparison keeps the first run found when several are equally long.
            if (row[j] > bestLength) {
                bestLength = row[j];
                bestEnd = static_cast<int64_t>(j);
            }
        }
        // The finished row becomes prior. The old one can be reused uncleared, as cells from 1 up
        // are rewritten and cell 0 stays 0.
        std::swap(row, prior);
    }
    std::vector<int32_t> merged(previous.begin(), previous.end());
    // A run below the minimum is taken for chance, and the whole of next is appended so that no
    // words are lost.
    const auto from = bestLength < minimumMatch ? next.begin() : next.begin() + bestEnd;
    merged.insert(merged.end(), from, next.end());
    return merged;
}

} // namespace corvandeli
