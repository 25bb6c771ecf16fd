/*
 * Feeds the speaker context through a decoder model so that the key-value cache is filled before
 * generation. The stepwise way loops over rows, passing the cache into each prediction and taking
 * it back from the outputs, while the batched way makes one prediction and loads its result. Both
 * check the size of the context before copying from it. Separate helpers build the blank encoder
 * inputs for the unconditional pass.
 */
#include "audio/tts/magpie/MagpiePrefill.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/tts/magpie/MagpieError.hpp"

namespace corvandeli {

namespace ml = platform::ml;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

// Guards the raw copies that follow: 3 rows of width 4 need exactly 12 floats. Zero rows with an
// empty span pass.
void checkSize(std::span<const float> embeddings, int64_t rows, int64_t width, const char* stage) {
    if (rows < 0 || width < 0 || static_cast<int64_t>(embeddings.size()) != rows * width)
        throw MagpieError::inferenceFailed(stage, "context of " + std::to_string(embeddings.size()) +
                                                      " values is not " + std::to_string(rows) + " x " +
                                                      std::to_string(width));
}

} // namespace

MagpiePrefill::MagpiePrefill(std::shared_ptr<const ml::MLModel> decoderStep)
    : logger_("MagpiePrefill"), decoderStep_(std::move(decoderStep)) {}

void MagpiePrefill::prefillStepwise(std::span<const float> embeddings, int64_t rows, int64_t width,
                                    const MLMultiArray& encoderOutput, const MLMultiArray& encoderMask,
                                    MagpieKvCache& cache) const {
    checkSize(embeddings, rows, width, "decoder_step");
    // Rows must run in order, since each step reads the cache left by the one before. If a
    // prediction throws, the cache keeps the updates of the earlier rows.
    for (int64_t t = 0; t < rows; ++t) {
        MLMultiArray row({1, 1, width}, MLMultiArrayDataType::float32);
        // With a width of 4, row 2 starts at float 8. The factor 4 is the size of a float32 in
        // bytes.
        std::memcpy(row.data<float>(), embeddings.data() + t * width, static_cast<std::size_t>(width) * 4);
        MagpieKvCache::Inputs inputs{{"audio_embed", ml::MLFeatureValue(row)},
                                     {"encoder_output", ml::MLFeatureValue(encoderOutput)},
                                     {"encoder_mask", ml::MLFeatureValue(encoderMask)}};
        // Adds the cache's current state to the inputs, so it has to come before the prediction.
        // The map is moved away in the next statement and is therefore built afresh for each row.
        cache.addInputs(inputs);
        const auto outputs = decoderStep_->prediction(ml::MLDictionaryFeatureProvider(std::move(inputs)));
        cache.updateFromOutputs(outputs);
    }
    logger_.info("Prefill complete: position = " + std::to_string(cache.position()));
}

void MagpiePrefill::prefillBatched(const ml::MLModel& prefillModel, std::span<const float> embeddings,
                                   int64_t rows, int64_t width, const MLMultiArray& encoderOutput,
                                   const MLMultiArray& encoderMask, MagpieKvCache& cache) {
    checkSize(embeddings, rows, width, "decoder_prefill");
    MLMultiArray context({1, rows, width}, MLMultiArrayDataType::float32);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!embeddings.empty())
        std::memcpy(context.data<float>(), embeddings.data(), embeddings.size() * sizeof(float));
    const ml::MLDictionaryFeatureProvider inputs({{"audio_embed", ml::MLFeatureValue(context)},
                                                  {"encoder_output", ml::MLFeatureValue(encoderOutput)},
                                                  {"encoder_mask", ml::MLFeatureValue(encoderMask)}});
    const auto outputs = prefillModel.prediction(inputs);
    // The cache is first touched here, so a failed prediction leaves it as it was. Its earlier
    // contents are not passed to the model, unlike in the stepwise way.
    cache.loadFromPrefill(outputs, rows);
}

std::pair<MLMultiArray, MLMultiArray>
MagpiePrefill::makeUnconditionalEncoderInputs(const std::vector<int64_t>& shape, int64_t n) {
    MLMultiArray output(shape, MLMultiArrayDataType::float32);
    zeroFillFloat32(output);
    MLMultiArray mask({1, n}, MLMultiArrayDataType::float32);
    zeroFillFloat32(mask);
    // Without positions there is no element [0, 0] to set. For n = 3 the mask is 1, 0, 0.
    if (n > 0) mask.setValue({0, 0}, 1.0);
    return {std::move(output), std::move(mask)};
}

void MagpiePrefill::zeroFillFloat32(const MLMultiArray& array) {
    // Clearing bytes works because a float32 zero is all zero bits, and it needs contiguous
    // storage because count x 4 bytes are written in one run. Other types and layouts are set
    // element by element.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * 4);
        return;
    }
    for (int64_t i = 0; i < array.count(); ++i) array.setValueAt(i, 0.0);
}

} // namespace corvandeli
