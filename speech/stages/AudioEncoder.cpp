/*
 * Runs the two model stages that turn audio samples into mel features and those into embeddings.
 * Each stage unwraps its std::any input, checks that a model is loaded, checks for cancellation,
 * opens a signpost interval and then predicts through a shared helper that picks one named output.
 * The result is wrapped in std::any again, so the extractor's return value can be handed straight
 * to the encoder. Sizes are read from the current model's description on each call, so they follow
 * a model change.
 */
#include "speech/stages/AudioEncoder.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/MLModelHelpers.hpp"
#include "speech/core/ModelUtilities.hpp"
#include "speech/stages/ModelProviders.hpp"
#include "speech/stages/Signposts.hpp"

#include "platform/system/Cancellation.hpp"

namespace velonskrit {

using platform::ml::MLMultiArray;
namespace ModelDimensions = quorincore::ModelUtilities;

namespace {

// Gives nothing, rather than an error, when the output is absent or holds no array; errors from
// the prediction itself pass through.
std::optional<MLMultiArray> predictOne(const platform::ml::MLModel& model,
                                       const platform::ml::MLFeatureProvider& input,
                                       std::string_view outputName, std::stop_token stop) {
    const auto output = quorincore::asyncPrediction(model, input, platform::ml::MLPredictionOptions{}, stop);
    const auto value = output.featureValue(outputName);
    return value ? value->multiArrayValue() : std::nullopt;
}

WhisperError modelsUnavailable() {
    return WhisperError(WhisperError::Kind::modelsUnavailable, "Models are unavailable");
}

} // namespace

std::optional<int64_t> FeatureExtractor::melCount() const {
    const auto current = model();
    return ModelDimensions::getModelOutputDimension(current.get(), "melspectrogram_features", 1);
}

std::optional<int64_t> FeatureExtractor::windowSamples() const {
    const auto current = model();
    return ModelDimensions::getModelInputDimension(current.get(), "audio", 0);
}

FeatureExtractorOutputType FeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                               std::stop_token stop) const {
    // The pointer form of any_cast yields null for a wrong type or an empty std::any, so both end
    // in the same WhisperError instead of std::bad_any_cast.
    const auto* array = std::any_cast<MLMultiArray>(&audio);
    if (array == nullptr) {
        throw WhisperError(WhisperError::Kind::audioProcessingFailed,
                           "FeatureExtractor input must be MLMultiArray");
    }
    // One local pointer serves both the null check and the prediction, so both see the same model
    // even if another is set meanwhile.
    const auto current = model();
    if (!current) throw modelsUnavailable();
    // Checked before the interval opens, so a call that is already cancelled leaves no marks and
    // runs no prediction.
    platform::system::throwIfCancelled(stop);
    ScopedSignpostInterval interval("ExtractAudioFeatures", featureExtractorSignposter());
    auto features = predictOne(*current, MelSpectrogramInput(*array), "melspectrogram_features", stop);
    // The array itself is wrapped, not the optional; a std::any holding an optional would fail the
    // encoder's cast to MLMultiArray.
    return features ? std::any(*std::move(features)) : std::any();
}

std::optional<int64_t> AudioEncoder::embedSize() const {
    const auto current = model();
    return ModelDimensions::getModelOutputDimension(current.get(), "encoder_output_embeds", 1);
}

std::optional<int64_t> AudioEncoder::sequenceLength() const {
    const auto current = model();
    // For an output shaped [1, 6, 1, 3] this is 3, while embedSize() is 6.
    return ModelDimensions::getModelOutputDimension(current.get(), "encoder_output_embeds", 3);
}

AudioEncoderOutputType AudioEncoder::encodeFeatures(const FeatureExtractorOutputType& features,
                                                    std::stop_token stop) const {
    const auto* array = std::any_cast<MLMultiArray>(&features);
    if (array == nullptr) {
        throw WhisperError(WhisperError::Kind::audioProcessingFailed,
                           "AudioEncoder input must be MLMultiArray");
    }
    // An MLMultiArray argument matches the array overload exactly, so this does not call itself
    // again through a conversion to std::any.
    auto embeddings = encodeFeatures(*array, std::move(stop));
    return embeddings ? std::any(*std::move(embeddings)) : std::any();
}

std::optional<MLMultiArray> AudioEncoder::encodeFeatures(const MLMultiArray& features,
                                                         std::stop_token stop) const {
    const auto current = model();
    if (!current) throw modelsUnavailable();
    platform::system::throwIfCancelled(stop);
    // The interval is a local object, so it also ends when the prediction throws.
    ScopedSignpostInterval interval("EncodeAudio", audioEncodingSignposter());
    return predictOne(*current, AudioEncoderInput(features), "encoder_output_embeds", stop);
}

} // namespace velonskrit
