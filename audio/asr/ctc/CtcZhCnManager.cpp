/*
 * Turns audio into text by running three models in a row: a preprocessor makes mel features from
 * samples, an encoder works on those, and a decoder gives the logits from which the text is read.
 * Samples are first checked and fitted to one fixed length, with the real length passed alongside.
 * Both ways to transcribe take the same lock, so one manager handles one recording at a time. The
 * stop token is handed to each prediction.
 */
#include "audio/asr/ctc/CtcZhCnManager.hpp"

#include <algorithm>

#include "audio/asr/ctc/CtcBeamSearch.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "platform/ml/MLFeatureValue.hpp"

namespace corvandeli {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// An output that is absent gives an empty result, which lets each stage name the missing tensor in
// its own error.
std::optional<MLMultiArray> outputArray(const MLDictionaryFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

ASRError processingFailed(std::string message) {
    return ASRError(ASRError::Kind::processingFailed, std::move(message));
}

} // namespace

CtcZhCnManager::CtcZhCnManager(ParakeetLanguageModelSet models, int64_t maxAudioSamples, int64_t sampleRate)
    : models_(std::move(models)), maxAudioSamples_(maxAudioSamples), sampleRate_(sampleRate) {}

std::unique_ptr<CtcZhCnManager>
CtcZhCnManager::load(bool useInt8Encoder,
                     const std::optional<platform::ml::MLModelConfiguration>& configuration,
                     const DownloadUtils::ProgressHandler& progress, std::stop_token stop) {
    // The folder returned by the download is the one loaded, and both calls get the same encoder
    // choice so that they agree on the encoder file.
    const auto folder = CtcZhCnModels::download(std::nullopt, false, useInt8Encoder, false, progress, stop);
    auto models = CtcZhCnModels::load(folder, configuration, useInt8Encoder, progress, std::move(stop));
    return std::make_unique<CtcZhCnManager>(std::move(models));
}

std::string CtcZhCnManager::transcribe(std::span<const float> audio, std::optional<int64_t> audioLength,
                                       std::stop_token stop) {
    // Held for the whole run; `transcribeFitted` takes no lock itself and relies on its callers
    // for it.
    const std::scoped_lock lock(operation_);
    return transcribeFitted(audio, audioLength.value_or(std::ssize(audio)), std::move(stop));
}

std::string CtcZhCnManager::transcribe(const std::filesystem::path& audioFile, std::stop_token stop) {
    // Reading and resampling happen before the lock is taken, so a long file doesn't hold up
    // another transcription meanwhile.
    const AudioConverter converter(static_cast<double>(sampleRate_));
    const auto samples = converter.resampleAudioFile(audioFile);
    const std::scoped_lock lock(operation_);
    return transcribeFitted(samples, std::ssize(samples), std::move(stop));
}

std::string CtcZhCnManager::transcribeFitted(std::span<const float> audio, int64_t length,
                                             std::stop_token stop) {
    // NaN or infinite samples reach every frame of the features: the decoder would answer noise.
    if (const auto bad = findNonFinite(audio)) throw ASRError(ASRError::Kind::invalidAudioData, *bad);
    // Excess audio is cut with a warning and not refused. With a maximum of 10 samples, 12 given
    // lose the last 2, and 4 given are followed by 6 zeros.
    if (std::ssize(audio) > maxAudioSamples_)
        AppLogger("CtcZhCnModels")
            .warning("Audio of " + std::to_string(audio.size()) + " samples is longer than the " +
                     std::to_string(maxAudioSamples_) + " samples transcribed; the rest is not transcribed");
    std::vector<float> fitted(static_cast<std::size_t>(maxAudioSamples_), 0.0F);
    std::copy_n(audio.begin(), std::min<int64_t>(std::ssize(audio), maxAudioSamples_), fitted.begin());
    // `length` is still the caller's count and not the fitted size, so that padding isn't taken
    // for speech.
    const auto [mel, melLength] = preprocess(fitted, length, stop);
    const auto encoded = encode(mel, melLength, stop);
    return greedyDecode(decode(encoded, std::move(stop)));
}

std::pair<MLMultiArray, MLMultiArray> CtcZhCnManager::preprocess(std::span<const float> samples,
                                                                 int64_t length, std::stop_token stop) {
    MLMultiArray signal({1, maxAudioSamples_}, MLMultiArrayDataType::float32);
    // Zeroed before the copy, so that a shorter input is followed by silence.
    std::fill_n(signal.data<float>(), maxAudioSamples_, 0.0F);
    std::copy_n(samples.begin(), std::min<int64_t>(std::ssize(samples), maxAudioSamples_),
                signal.data<float>());
    MLMultiArray lengthArray({1}, MLMultiArrayDataType::int32);
    // Clamped to what the signal can hold: with a maximum of 10, a length of 12 becomes 10 and -3
    // becomes 0.
    lengthArray.setValueAt(0, static_cast<double>(std::clamp<int64_t>(length, 0, maxAudioSamples_)));
    MLDictionaryFeatureProvider input;
    input.set("audio_signal", MLFeatureValue(signal));
    input.set("audio_length", MLFeatureValue(lengthArray));
    const auto outputs = models_.preprocessor->prediction(input, {}, std::move(stop));
    auto mel = outputArray(outputs, "mel");
    auto melLength = outputArray(outputs, "mel_length");
    if (!mel || !melLength)
        throw processingFailed("Failed to extract mel or mel_length from preprocessor output");
    // The feature length goes on to the encoder as the preprocessor gave it.
    return {std::move(*mel), std::move(*melLength)};
}

MLMultiArray CtcZhCnManager::encode(const MLMultiArray& mel, const MLMultiArray& melLength,
                                    std::stop_token stop) {
    MLDictionaryFeatureProvider input;
    input.set("audio_signal", MLFeatureValue(mel));
    input.set("length", MLFeatureValue(melLength));
    const auto outputs = models_.encoder->prediction(input, {}, std::move(stop));
    auto encoded = outputArray(outputs, "encoder_output");
    if (!encoded) throw processingFailed("Failed to extract encoder_output from encoder");
    // Dereferencing the optional gives an lvalue, so the explicit move is what avoids copying the
    // array object.
    return std::move(*encoded);
}

MLMultiArray CtcZhCnManager::decode(const MLMultiArray& encoderOutput, std::stop_token stop) {
    MLDictionaryFeatureProvider input;
    input.set("encoder_output", MLFeatureValue(encoderOutput));
    const auto outputs = models_.decoder->prediction(input, {}, std::move(stop));
    auto logits = outputArray(outputs, "ctc_logits");
    if (!logits) throw processingFailed("Failed to extract ctc_logits from decoder");
    return std::move(*logits);
}

std::string CtcZhCnManager::greedyDecode(const MLMultiArray& logits) const {
    // The vocabulary and the blank id come from the same model set as the logits; a blank id from
    // another set would point at the wrong class.
    return ctcGreedyDecode(logits, models_.vocabulary, models_.blankId);
}

} // namespace corvandeli
