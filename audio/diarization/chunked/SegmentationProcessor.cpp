/*
 * Runs the segmentation model on one chunk and converts its class scores into 0/1 activity per
 * frame and local speaker. The samples are cut or padded to the chunk size, and the output's shape
 * is checked before an element is read, because the later indexing relies on it. Each frame's best
 * class is then looked up in kPowerset. The model's own output is handed back beside the activity.
 */
#include "audio/diarization/chunked/SegmentationProcessor.hpp"

#include "audio/foundation/arrays/ZeroCopyFeatureProvider.hpp"
#include "audio/foundation/common/DiarizerError.hpp"
#include "platform/dsp/Activations.hpp"

#include <algorithm>
#include <string>

namespace corvandeli {

namespace {

using platform::ml::MLMultiArray;

// Being [[noreturn]], it lets the code after a check rely on the condition, such as `scores`
// holding a value.
[[noreturn]] void fail(const std::string& message) {
    throw DiarizerError(DiarizerError::Kind::processingFailed, message);
}

} // namespace

// Copies of a processor share this optimizer, because the pointer is copied and not the object.
SegmentationProcessor::SegmentationProcessor() : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationResult SegmentationProcessor::segment(std::span<const float> audioChunk,
                                                  const platform::ml::MLModel& model,
                                                  int64_t chunkSize) const {
    const auto input =
        memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, platform::ml::MLMultiArrayDataType::float32);
    // With a chunkSize of 5, 7 samples are cut to 5, while 3 are copied whole and followed by two
    // zeros.
    const auto copied = std::min<int64_t>(std::ssize(audioChunk), chunkSize);
    ANEMemoryOptimizer::optimizedCopy(
        audioChunk.first(static_cast<std::size_t>(std::max<int64_t>(copied, 0))), input, 0, true);

    auto output =
        model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", platform::ml::MLFeatureValue(input)}}));
    const auto value = output.featureValue("segments");
    const std::optional<MLMultiArray> scores = value ? value->multiArrayValue() : std::nullopt;
    if (!scores) fail("Missing segments output from segmentation model");

    const auto& shape = scores->shape();
    // The model is trusted with its shape elsewhere; here a wrong one would index past the output.
    if (shape.size() < 3)
        fail("Segmentation output has " + std::to_string(shape.size()) + " dimensions, expected 3");
    const int64_t frames = shape[1];
    const int64_t classes = shape[2];
    // The lower bound gives argMax a non-empty row, the upper one keeps its result inside
    // kPowerset. Fewer than 7 classes are accepted and reach just the first entries of the table.
    if (classes < 1 || classes > kClasses)
        fail("Segmentation output has " + std::to_string(classes) + " classes, expected at most 7");
    // With zero frames nothing is read, so an empty batch is let through and the activity has no
    // frames.
    if (frames > 0 && shape[0] < 1) fail("Segmentation output has no batch");

    SpeakerActivity activity(
        1, std::vector<std::vector<float>>(static_cast<std::size_t>(std::max<int64_t>(frames, 0)),
                                           std::vector<float>(kLocalSpeakers, 0.0f)));
    std::vector<float> row(static_cast<std::size_t>(classes));
    for (int64_t f = 0; f < frames; ++f) {
        // Batch 0 comes first in linear order, so with 7 classes the score of frame 2, class 3 is
        // element 2 x 7 + 3 = 17.
        for (int64_t c = 0; c < classes; ++c)
            row[static_cast<std::size_t>(c)] =
                static_cast<float>(scores->readStorage(scores->storageOffsetOfLinear(f * classes + c)));
        // Class 5, for example, is the pair of speakers 0 and 2 and gives 1, 0, 1.
        const auto& active = kPowerset[static_cast<std::size_t>(platform::dsp::argMax(row))];
        auto& out = activity[0][static_cast<std::size_t>(f)];
        for (int64_t s = 0; s < kLocalSpeakers; ++s)
            out[static_cast<std::size_t>(s)] = active[static_cast<std::size_t>(s)] ? 1.0f : 0.0f;
    }
    // `output` is moved only now, after the last read of its scores.
    return {std::move(activity), std::move(output)};
}

} // namespace corvandeli
