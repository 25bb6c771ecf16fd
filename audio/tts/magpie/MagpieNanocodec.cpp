/*
 * Turns codec codes into audio by walking the frames in steps of at most maxFrames_ and running
 * the model once per step. The row checks come first, because the later copying and indexing rely
 * on equal rows. Each step fills a zeroed token window, predicts, keeps the samples that belong to
 * real frames and appends them to one result, which is tested for non-finite values at the end.
 * decode changes no member, so calls share nothing but the model.
 */
#include "audio/tts/magpie/MagpieNanocodec.hpp"

#include <algorithm>
#include <string>

#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/magpie/MagpieError.hpp"

namespace corvandeli {

namespace ml = platform::ml;

MagpieNanocodec::MagpieNanocodec(std::shared_ptr<const ml::MLModel> model, int64_t numCodebooks,
                                 int64_t maxFrames, int64_t samplesPerFrame)
    : model_(std::move(model)), numCodebooks_(numCodebooks), maxFrames_(maxFrames),
      samplesPerFrame_(samplesPerFrame) {}

std::vector<float> MagpieNanocodec::decode(const std::vector<std::vector<int32_t>>& codebookRows) const {
    if (numCodebooks_ < 1 || static_cast<int64_t>(codebookRows.size()) != numCodebooks_)
        throw MagpieError::inferenceFailed("nanocodec", "expected " + std::to_string(numCodebooks_) +
                                                            " code rows, got " +
                                                            std::to_string(codebookRows.size()));
    // A window below 1 would give a count of 0 or less, and the loop would not advance. Zero
    // samples per frame is accepted and yields an empty result.
    if (maxFrames_ < 1 || samplesPerFrame_ < 0)
        throw MagpieError::inferenceFailed("nanocodec", "invalid codec window");
    const auto frames = static_cast<int64_t>(codebookRows.front().size());
    for (const auto& row : codebookRows)
        if (static_cast<int64_t>(row.size()) != frames)
            throw MagpieError::inferenceFailed("nanocodec", "code rows differ in length");

    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(frames * samplesPerFrame_));
    int64_t start = 0;
    // Ten frames with a window of 4 run as counts 4, 4 and 2. The test sits at the end, so zero
    // frames still make one pass with a count of 0.
    do {
        const int64_t count = std::min(frames - start, maxFrames_);
        ml::MLMultiArray tokens({1, numCodebooks_, maxFrames_}, ml::MLMultiArrayDataType::int32);
        auto* plane = tokens.data<int32_t>();
        std::fill(plane, plane + tokens.count(), 0);
        for (int64_t c = 0; c < numCodebooks_; ++c) {
            const auto& row = codebookRows[static_cast<std::size_t>(c)];
            // The plane is flat and row-major: with 2 codebooks and a window of 4, row 1 starts at
            // element 4. Positions past count keep code 0.
            std::copy_n(row.begin() + start, count, plane + c * maxFrames_);
        }
        const auto outputs =
            model_->prediction(ml::MLDictionaryFeatureProvider({{"tokens", ml::MLFeatureValue(tokens)}}));
        const auto audio = outputs.featureValue("audio");
        const auto array = audio ? audio->multiArrayValue() : std::nullopt;
        if (!array) throw MagpieError::inferenceFailed("nanocodec", "missing 'audio' output key");
        // Read by the output's own element type and strides, whatever the model declares.
        const auto values = array->floatValues();
        // Audio made from padding is cut off: 2 real frames of 8 samples keep 16 values of a
        // 32-value window. An output shorter than that is filled up with silence, so later windows
        // keep their place in time.
        const int64_t wanted = count * samplesPerFrame_;
        const int64_t available = std::min<int64_t>(wanted, static_cast<int64_t>(values.size()));
        samples.insert(samples.end(), values.begin(), values.begin() + available);
        samples.resize(samples.size() + static_cast<std::size_t>(wanted - available), 0.0f);
        start += count;
    } while (start < frames);
    if (const auto bad = findNonFinite(samples))
        throw MagpieError::inferenceFailed("nanocodec", "audio is not finite: " + *bad);
    return samples;
}

} // namespace corvandeli
