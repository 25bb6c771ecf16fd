/*
 * Turns one chunk of audio and a set of speaker masks into one 256-value vector per mask, with one
 * model run for each mask that is active enough. The waveform array is filled once before the loop
 * and shared by the runs, while the single mask array is cleared and refilled for each of them.
 * The audio length decides how many mask frames count, so that the mask repeats in step with
 * repeated audio. Skipped masks still add a zero vector, which lets callers match results to masks
 * by index.
 */
#include "audio/diarization/chunked/EmbeddingExtractor.hpp"

#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "audio/foundation/arrays/ZeroCopyFeatureProvider.hpp"
#include "audio/foundation/common/DiarizerError.hpp"
#include "platform/dsp/Vector.hpp"

#include <algorithm>
#include <string>

namespace corvandeli {

namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// `values` over and over until `into` is full; nothing when there are none.
void repeatInto(std::span<const float> values, std::span<float> into) {
    // The modulo below needs a non-zero size. `into` is left untouched here, so a caller that
    // wants zeros must fill them in first.
    if (values.empty()) return;
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = values[i % values.size()];
}

} // namespace

// The model must not be null, since extractEmbeddings dereferences it for the first mask that
// passes the activity check.
EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> wespeakerModel)
    : wespeakerModel_(std::move(wespeakerModel)) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>>
EmbeddingExtractor::extractEmbeddings(std::span<const float> audio,
                                      const std::vector<std::vector<float>>& masks, float minActivity) const {
    // masks.front() below needs at least one mask.
    if (masks.empty()) return {};
    const int64_t maskLength = std::ssize(masks.front());
    for (std::size_t i = 0; i < masks.size(); ++i) {
        // Row 0 of the mask array holds exactly maskLength values; a longer mask would be
        // written past it and a shorter one read past its end.
        if (std::ssize(masks[i]) != maskLength)
            throw DiarizerError(DiarizerError::Kind::processingFailed,
                                "Mask " + std::to_string(i) + " has " + std::to_string(masks[i].size()) +
                                    " values, expected " + std::to_string(maskLength));
    }

    const auto waveform =
        memoryOptimizer_.createAlignedArray({3, kWaveformLength}, MLMultiArrayDataType::float32);
    const auto maskArray =
        memoryOptimizer_.createAlignedArray({3, maskLength}, MLMultiArrayDataType::float32);

    const int64_t audioLength = std::ssize(audio);
    // 60000 samples are written twice in full and then a third time up to sample 40000, which
    // fills row 0 exactly. Empty audio takes the other branch with an empty span.
    if (audioLength >= 1 && audioLength < kWaveformLength) {
        std::vector<float> repeated(static_cast<std::size_t>(kWaveformLength));
        repeatInto(audio, repeated);
        ANEMemoryOptimizer::optimizedCopy(repeated, waveform, 0, false);
    } else {
        // first() requires a count within the span, hence the minimum: 200000 samples go in whole,
        // 500000 are cut to the 480000 values of the three rows.
        ANEMemoryOptimizer::optimizedCopy(
            audio.first(static_cast<std::size_t>(std::min(audioLength, 3 * kWaveformLength))), waveform, 0,
            false);
    }
    // Mask frames that cover real audio: maskLength x length / 160000, rounded half up.
    const int64_t covered =
        std::min(maskLength, (maskLength * std::min(audioLength, kWaveformLength) + kWaveformLength / 2) /
                                 kWaveformLength);

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    std::vector<float> row(static_cast<std::size_t>(maskLength));
    for (const auto& mask : masks) {
        const float activity = platform::dsp::sum(mask);
        // The sum runs over the whole mask, including frames past the real audio, and a sum equal
        // to the minimum still gets a prediction.
        if (activity < minActivity || (mask.empty() && minActivity > 0.0f)) {
            embeddings.emplace_back(static_cast<std::size_t>(kEmbeddingSize), 0.0f);
            continue;
        }
        // The copy below writes row 0 only, so this keeps rows 1 and 2 at zero.
        fillMultiArray(maskArray, 0.0);
        std::fill(row.begin(), row.end(), 0.0f);
        // With 589 frames and 80000 samples, covered is (47120000 + 80000) / 160000 = 295, so
        // frames 0 to 294 repeat. When covered is 0, as for empty audio, the row stays zero and
        // the model still runs.
        repeatInto(std::span<const float>(mask).first(static_cast<std::size_t>(covered)), row);
        ANEMemoryOptimizer::optimizedCopy(row, maskArray, 0, false);

        const auto output = wespeakerModel_->prediction(ZeroCopyDiarizerFeatureProvider(
            {{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(maskArray)}}));
        const auto value = output.featureValue("embedding");
        const std::optional<MLMultiArray> array = value ? value->multiArrayValue() : std::nullopt;
        std::vector<float> embedding(static_cast<std::size_t>(kEmbeddingSize), 0.0f);
        if (array) {
            if (array->count() < kEmbeddingSize)
                throw DiarizerError(DiarizerError::Kind::processingFailed,
                                    "Embedding output has " + std::to_string(array->count()) +
                                        " values, expected at least 256");
            // Elements are addressed by logical position and not by raw storage index, so a [3,
            // 256] output yields row 0 and a [256] output yields itself.
            for (int64_t i = 0; i < kEmbeddingSize; ++i)
                embedding[static_cast<std::size_t>(i)] =
                    static_cast<float>(array->readStorage(array->storageOffsetOfLinear(i)));
        }
        embeddings.push_back(std::move(embedding));
    }
    return embeddings;
}

} // namespace corvandeli
