#include "audio/diarization/offline/OfflineSegmentationProcessor.hpp"

#include "audio/diarization/offline/DiarizationSignposts.hpp"
#include "audio/diarization/offline/ProfilingLog.hpp"
#include "audio/foundation/arrays/ZeroCopyFeatureProvider.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/NumberText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

namespace corvandeli {

namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::system::fixed;
using Clock = std::chrono::steady_clock;
using Kind = OfflineDiarizationError::Kind;

constexpr float kHistogramThresholds[9] = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};
constexpr int64_t kMaximumBatch = 32;

std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

struct Statistics {
    std::vector<int64_t> classCounts = std::vector<int64_t>(8, 0);
    std::vector<float> classProbabilitySums = std::vector<float>(8, 0.0f);
    int64_t speechFrameCount = 0;
    float winningMinimum = 1.0f;
    float winningMaximum = 0.0f;
    double winningSum = 0.0;
    double emptyClassSum = 0.0;
    std::array<int64_t, 9> confidenceHistogram{};
    int64_t maskSpeechFrameCount = 0;
    Clock::duration preparation{};
    Clock::duration prediction{};
    int64_t windowCount = 0;
};

// The output array: "segments", else "log_probs", else the first multi-array by name.
std::optional<MLMultiArray> selectOutput(const platform::ml::MLDictionaryFeatureProvider& output) {
    for (const char* name : {"segments", "log_probs"}) {
        if (const auto value = output.featureValue(name)) {
            if (auto array = value->multiArrayValue()) return array;
        }
    }
    for (const auto& name : output.featureNames()) {
        if (auto array = output.featureValue(name)->multiArrayValue()) return array;
    }
    return std::nullopt;
}

std::string namesText(const std::set<std::string>& names) {
    std::string text = "[";
    bool first = true;
    for (const auto& name : names) {
        text += (first ? "\"" : ", \"") + name + "\"";
        first = false;
    }
    return text + "]";
}

} // namespace

const std::array<std::vector<int64_t>, 8> OfflineSegmentationProcessor::powerset = {{
    {},
    {0},
    {1},
    {2},
    {0, 1},
    {0, 2},
    {1, 2},
    {0, 1, 2},
}};

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

void OfflineSegmentationProcessor::warmup(const platform::ml::MLModel& model, int64_t chunkSize) const {
    const auto buffer =
        memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                          {1, 1, chunkSize}, MLMultiArrayDataType::float32);
    ANEMemoryOptimizer::optimizedCopy({}, buffer, 0, true);
    (void)model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(buffer)}}));
}

SegmentationOutput OfflineSegmentationProcessor::segment(
    const AudioSampleSource& audioSource, const platform::ml::MLModel& model,
    const OfflineDiarizerConfig::Segmentation& config,
    const std::function<bool(const SegmentationChunk&)>& onChunk, std::stop_token stop) const {
    const int64_t totalSamples = audioSource.sampleCount();
    if (totalSamples < 1) throw OfflineDiarizationError(Kind::noSpeechDetected);
    const int64_t chunkSize = config.chunkSize();
    const int64_t stepSize = config.stepSize();
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) + ", stepSize=" +
                  std::to_string(stepSize) + ", totalSamples=" + std::to_string(totalSamples));

    Statistics stats;
    std::vector<float> window(static_cast<std::size_t>(chunkSize), 0.0f);
    bool filledBefore = false;
    int64_t previousOffset = 0;
    std::vector<int64_t> offsets;
    offsets.reserve(kMaximumBatch);
    SegmentationOutput output;
    output.numSpeakers = speakerSlots;
    bool streaming = static_cast<bool>(onChunk);
    const auto powersetSize = static_cast<int64_t>(powerset.size());

    try {
        warmup(model, chunkSize);
    } catch (const std::exception& error) {
        logger_.debug("Segmentation warmup skipped due to error: " + std::string(error.what()));
    }
    platform::system::throwIfCancelled(stop);

    // Fills `window` with the samples of the window at `offset`, reusing the overlap with the
    // previous window when the hop allows.
    const auto fillWindow = [&](int64_t offset) {
        if (filledBefore && stepSize < chunkSize && offset == previousOffset + stepSize) {
            std::copy(window.begin() + stepSize, window.end(), window.begin());
            const int64_t readFrom = offset + chunkSize - stepSize;
            const int64_t available = std::max<int64_t>(0, std::min(stepSize, totalSamples - readFrom));
            float* tail = window.data() + (chunkSize - stepSize);
            std::fill(tail, tail + stepSize, 0.0f);
            if (available > 0) audioSource.copySamples(tail, readFrom, available);
        } else {
            std::fill(window.begin(), window.end(), 0.0f);
            const int64_t count = std::min(totalSamples - offset, chunkSize);
            if (count > 0) audioSource.copySamples(window.data(), offset, count);
        }
        filledBefore = true;
        previousOffset = offset;
    };

    // Turns one window's [frames, classes] rows into its chunk and hands it on.
    const auto convertWindow = [&](const float* rows, int64_t frames, int64_t classes, int64_t offset) {
        const double offsetSeconds = static_cast<double>(offset) / static_cast<double>(config.sampleRate);
        output.chunkOffsets.push_back(offsetSeconds);
        output.numFrames = frames;
        output.frameDuration = config.windowDurationSeconds / static_cast<double>(frames);
        std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(frames));
        std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames),
                                                std::vector<float>(speakerSlots, 0.0f));
        std::vector<float> probabilities(static_cast<std::size_t>(classes));
        for (int64_t f = 0; f < frames; ++f) {
            const float* row = rows + f * classes;
            int64_t winner = 0;
            float best = std::numeric_limits<float>::lowest();
            for (int64_t k = 0; k < classes; ++k) {
                if (row[k] > best) {
                    best = row[k];
                    winner = k;
                }
            }
            float maximum = -std::numeric_limits<float>::infinity();
            for (int64_t k = 0; k < classes; ++k) maximum = std::max(maximum, row[k]);
            float sum = 0.0f;
            for (int64_t k = 0; k < classes; ++k) sum += std::exp(row[k] - maximum);
            const float lse = maximum + std::log(sum);
            auto& logRow = logProbs[static_cast<std::size_t>(f)];
            logRow.resize(static_cast<std::size_t>(classes));
            for (int64_t k = 0; k < classes; ++k) {
                logRow[static_cast<std::size_t>(k)] = row[k] - lse;
                probabilities[static_cast<std::size_t>(k)] = std::exp(logRow[static_cast<std::size_t>(k)]);
            }
            for (int64_t k = 0; k < std::min(classes, powersetSize); ++k)
                stats.classProbabilitySums[static_cast<std::size_t>(k)] +=
                    probabilities[static_cast<std::size_t>(k)];
            if (winner < powersetSize) ++stats.classCounts[static_cast<std::size_t>(winner)];
            const int64_t used = std::min(winner, powersetSize - 1);
            const auto& active = powerset[static_cast<std::size_t>(used)];
            const float p0 = probabilities[0];
            if (!active.empty()) {
                ++stats.speechFrameCount;
                const float w = used < classes ? probabilities[static_cast<std::size_t>(used)] : 0.0f;
                stats.winningMinimum = std::min(stats.winningMinimum, w);
                stats.winningMaximum = std::max(stats.winningMaximum, w);
                for (std::size_t t = 0; t < 9; ++t)
                    stats.confidenceHistogram[t] += w >= kHistogramThresholds[t];
                stats.winningSum += w;
                stats.emptyClassSum += p0;
                for (const int64_t slot : active)
                    weights[static_cast<std::size_t>(f)][static_cast<std::size_t>(slot)] = 1.0f;
            }
            const float speech = std::clamp(1.0f - p0, 0.0f, 1.0f);
            if (speech >= config.speechOnsetThreshold) ++stats.maskSpeechFrameCount;
        }
        const int64_t chunkIndex = output.numChunks;
        if (chunkIndex == 0) {
            std::vector<int64_t> counts(speakerSlots, 0);
            for (const auto& row : weights) {
                for (int64_t s = 0; s < speakerSlots; ++s)
                    counts[static_cast<std::size_t>(s)] +=
                        row[static_cast<std::size_t>(s)] >= config.speechOnsetThreshold;
            }
            logger_.debug("Chunk 0 speaker frame counts: " + listText(counts));
        }
        output.logProbs.push_back(logProbs);
        output.speakerWeights.push_back(weights);
        ++output.numChunks;
        if (streaming) {
            const SegmentationChunk chunk{chunkIndex, offsetSeconds, output.frameDuration,
                                          std::move(logProbs), std::move(weights)};
            if (onChunk(chunk)) streaming = false;
        }
    };

    // Runs the model on `input` and returns the output array with its batch, frame and class counts.
    struct Answer {
        std::vector<float> values;
        int64_t batch = 0, frames = 0, classes = 0;
    };
    const auto predict = [&](const MLMultiArray& input) {
        const SignpostInterval interval("Segmentation Model Prediction");
        platform::system::throwIfCancelled(stop);
        const auto started = Clock::now();
        const auto result =
            model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(input)}}), {}, stop);
        stats.prediction += Clock::now() - started;
        const auto array = selectOutput(result);
        if (!array)
            throw OfflineDiarizationError(
                Kind::processingFailed, "Segmentation model missing expected multiarray output. Available: " +
                                            namesText(result.featureNames()));
        const auto& shape = array->shape();
        if (shape.size() != 2 && shape.size() != 3)
            throw OfflineDiarizationError(Kind::processingFailed,
                                          "Unexpected segmentation output shape " + listText(shape));
        Answer answer;
        answer.batch = shape.size() == 3 ? shape[0] : 1;
        answer.frames = shape[shape.size() - 2];
        answer.classes = shape.back();
        if (answer.classes < 1 || answer.frames < 1)
            throw OfflineDiarizationError(Kind::processingFailed,
                                          "Unexpected segmentation output shape " + listText(shape));
        if (answer.classes > powersetSize)
            logger_.error("Segmentation model returned " + std::to_string(answer.classes) +
                          " classes but only " + std::to_string(powersetSize) +
                          " powerset entries available");
        answer.values = array->floatValues();
        return answer;
    };

    for (int64_t next = 0;;) {
        offsets.clear();
        for (; next < totalSamples && std::ssize(offsets) < kMaximumBatch; next += stepSize)
            offsets.push_back(next);
        if (offsets.empty()) {
            if (output.numChunks == 0 && stats.windowCount == 0)
                throw OfflineDiarizationError(Kind::processingFailed,
                                              "Segmentation produced no analysis windows");
            break;
        }
        const auto n = std::ssize(offsets);
        const auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(chunkSize),
            {n, 1, chunkSize}, MLMultiArrayDataType::float32);
        const auto started = Clock::now();
        for (int64_t i = 0; i < n; ++i) {
            fillWindow(offsets[static_cast<std::size_t>(i)]);
            ANEMemoryOptimizer::optimizedCopy(window, input, i * chunkSize, false);
        }
        stats.preparation += Clock::now() - started;
        stats.windowCount += n;

        const Answer answer = predict(input);
        const int64_t answered = std::min(answer.batch, n);
        for (int64_t b = 0; b < answered; ++b)
            convertWindow(answer.values.data() + b * answer.frames * answer.classes, answer.frames,
                          answer.classes, offsets[static_cast<std::size_t>(b)]);
        // A model that answers fewer windows than it was given would lose audio silently: ask again
        // for each remaining window on its own.
        for (int64_t b = answered; b < n; ++b) {
            const auto single =
                memoryOptimizer_->getPooledBuffer("offline_segmentation_audio_1_" + std::to_string(chunkSize),
                                                  {1, 1, chunkSize}, MLMultiArrayDataType::float32);
            const auto values = input.floatValues();
            ANEMemoryOptimizer::optimizedCopy(
                std::span<const float>(values).subspan(static_cast<std::size_t>(b * chunkSize),
                                                       static_cast<std::size_t>(chunkSize)),
                single, 0, false);
            const Answer alone = predict(single);
            if (alone.batch < 1)
                throw OfflineDiarizationError(Kind::processingFailed,
                                              "Segmentation model answered no window");
            convertWindow(alone.values.data(), alone.frames, alone.classes,
                          offsets[static_cast<std::size_t>(b)]);
        }
        platform::system::throwIfCancelled(stop);
    }

    const int64_t totalFrames =
        std::accumulate(stats.classCounts.begin(), stats.classCounts.end(), int64_t{0});
    if (totalFrames >= 1) {
        const int64_t speechFrames = totalFrames - stats.classCounts[0];
        logger_.debug(
            "Segmentation histogram: speechFrames=" + std::to_string(speechFrames) +
            " totalFrames=" + std::to_string(totalFrames) +
            " speechRatio=" + fixed(static_cast<double>(speechFrames) / static_cast<double>(totalFrames), 3) +
            " avgNonSpeechProb=" + fixed(stats.classProbabilitySums[0] / static_cast<float>(totalFrames), 3));
    }
    const int64_t maskFrames = output.numChunks * output.numFrames;
    if (maskFrames >= 1) {
        logger_.debug(
            "Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrameCount) + " / " +
            std::to_string(maskFrames) + " (ratio=" +
            fixed(static_cast<double>(stats.maskSpeechFrameCount) / static_cast<double>(maskFrames), 3) +
            ", speechSeconds≈" +
            fixed(output.frameDuration * static_cast<double>(stats.maskSpeechFrameCount), 1) + "s)");
    }
    if (stats.speechFrameCount >= 1) {
        const auto count = static_cast<double>(stats.speechFrameCount);
        logger_.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrameCount) +
                      ", avg=" + fixed(stats.winningSum / count, 3) +
                      ", min=" + fixed(stats.winningMinimum, 3) + ", max=" + fixed(stats.winningMaximum, 3));
        std::string distribution = "Winning probability distribution ";
        for (std::size_t t = 0; t < 9; ++t)
            distribution += (t ? ", ≥" : "≥") + fixed(kHistogramThresholds[t], 3) + ":" +
                            std::to_string(stats.confidenceHistogram[t]);
        logger_.debug(distribution);
        logger_.debug("Empty-class probability on speech frames: avg=" +
                      fixed(stats.emptyClassSum / count, 3));
    }
    if (stats.windowCount >= 1) {
        const double preparation = std::chrono::duration<double, std::milli>(stats.preparation).count();
        const double prediction = std::chrono::duration<double, std::milli>(stats.prediction).count();
        const auto windows = static_cast<double>(stats.windowCount);
        const std::string line = "Segmentation timings: windows=" + std::to_string(stats.windowCount) +
                                 " prepareTotal=" + fixed(preparation, 2) +
                                 "ms (perWindow=" + fixed(preparation / windows, 4) +
                                 "ms) predictionTotal=" + fixed(prediction, 2) +
                                 "ms (perWindow=" + fixed(prediction / windows, 4) + "ms)";
        logger_.debug(line);
        writeProfilingLog(line, "OfflineSegmentation");
    }
    return output;
}

} // namespace corvandeli
