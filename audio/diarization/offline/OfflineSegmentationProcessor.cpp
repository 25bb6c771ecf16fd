/*
 * Cuts a recording into windows, runs a segmentation model on them in batches, and turns each
 * frame's class scores into log-probabilities and a 0 or 1 weight per speaker slot. segment()
 * rejects empty audio, tries a warm-up, then drives one SegmentationRun: segment everything, log
 * the statistics, take the output. Inside the run, each batch passes from fillWindow through
 * predict to decodeWindow and decodeFrame. Windows are handled in time order, which the reuse of
 * overlapping samples and the chunk numbering both depend on. A callback can receive each chunk as
 * it is decoded, and the full output is collected either way.
 */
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

// The buckets are cumulative: a winning probability of 0.96 counts in the first five. The
// histogram array and the loops over it use the same literal 9, so a change in length has to reach
// them too.
constexpr float kHistogramThresholds[9] = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};
// Bounds the size of one model input. Full batches all use the same pooled buffer key; a shorter
// last batch gets a key of its own.
constexpr int64_t kMaximumBatch = 32;

std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// Running totals for the log lines only; decoding never reads them back. The vectors hold one
// entry per powerset class, so their size has to follow that table.
struct Statistics {
    std::vector<int64_t> classCounts = std::vector<int64_t>(8, 0);
    std::vector<float> classProbabilitySums = std::vector<float>(8, 0.0f);
    int64_t speechFrameCount = 0;
    // The minimum starts at the highest possible probability and the maximum at the lowest, so the
    // first speech frame replaces both. They mean something only once speechFrameCount is above
    // zero.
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
    // A feature that has the right name but holds no multi-array does not end the search; the next
    // choice is tried.
    for (const char* name : {"segments", "log_probs"}) {
        if (const auto value = output.featureValue(name)) {
            if (auto array = value->multiArrayValue()) return array;
        }
    }
    // The names come from the output itself, which is why the looked-up value is dereferenced
    // without a check.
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

// The index is the model's class number and the entry lists the slots speaking in that class, so
// class 5 means slots 0 and 2 together. The order must match the model's classes. Entry 0 must
// stay the empty set: decodeFrame reads probability 0 as non-speech, and logStatistics counts
// every other class as speech.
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

namespace {

// One call of segment(): reads the windows batch by batch, runs the model on each batch, decodes
// every window's answer into its chunk and keeps the statistics that are logged at the end.
class SegmentationRun {
public:
    // Most arguments are kept as references, including the stop token and the callback, so they
    // must outlive the run. The window buffer is sized from chunkSize_, which works because
    // chunkSize_ is declared, and so initialised, before window_.
    SegmentationRun(const AudioSampleSource& audioSource, const platform::ml::MLModel& model,
                    const OfflineDiarizerConfig::Segmentation& config,
                    const std::function<bool(const SegmentationChunk&)>& onChunk, const std::stop_token& stop,
                    const AppLogger& logger, ANEMemoryOptimizer& memoryOptimizer)
        : audioSource_(audioSource), model_(model), config_(config), onChunk_(onChunk), stop_(stop),
          logger_(logger), memoryOptimizer_(memoryOptimizer), totalSamples_(audioSource.sampleCount()),
          chunkSize_(config.chunkSize()), stepSize_(config.stepSize()),
          window_(static_cast<std::size_t>(chunkSize_), 0.0f), streaming_(static_cast<bool>(onChunk)) {
        output_.numSpeakers = OfflineSegmentationProcessor::speakerSlots;
    }

    // Every window of the recording, in batches of up to kMaximumBatch.
    void segmentAll() {
        std::vector<int64_t> offsets;
        offsets.reserve(kMaximumBatch);
        // A window starts at every step below the end of the audio, even if it is only partly
        // filled. With 25 samples, a chunk of 10 and a step of 5, the offsets are 0, 5, 10, 15 and
        // 20. The step must be positive, since nothing else moves next forward.
        for (int64_t next = 0;;) {
            offsets.clear();
            for (; next < totalSamples_ && std::ssize(offsets) < kMaximumBatch; next += stepSize_)
                offsets.push_back(next);
            // An empty batch marks the end of the audio. It is an error only if no window was ever
            // made.
            if (offsets.empty()) {
                if (output_.numChunks == 0 && stats_.windowCount == 0)
                    throw OfflineDiarizationError(Kind::processingFailed,
                                                  "Segmentation produced no analysis windows");
                return;
            }
            segmentBatch(offsets);
            // A stop request takes effect between batches as well, so a finished batch has already
            // been decoded and handed on when this throws.
            platform::system::throwIfCancelled(stop_);
        }
    }

    void logStatistics() const {
        // Sums the winning classes per frame. Each block below first checks its own total, because
        // that total is the divisor of its averages.
        const int64_t totalFrames =
            std::accumulate(stats_.classCounts.begin(), stats_.classCounts.end(), int64_t{0});
        if (totalFrames >= 1) {
            const int64_t speechFrames = totalFrames - stats_.classCounts[0];
            logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(speechFrames) +
                          " totalFrames=" + std::to_string(totalFrames) + " speechRatio=" +
                          fixed(static_cast<double>(speechFrames) / static_cast<double>(totalFrames), 3) +
                          " avgNonSpeechProb=" +
                          fixed(stats_.classProbabilitySums[0] / static_cast<float>(totalFrames), 3));
        }
        // numFrames holds the value of the last decoded window, so this product relies on all
        // windows having the same number of frames. Where windows overlap, a frame of speech is
        // counted once per window, and the logged seconds therefore exceed the time on the clock.
        const int64_t maskFrames = output_.numChunks * output_.numFrames;
        if (maskFrames >= 1) {
            logger_.debug(
                "Segmentation mask speech frames = " + std::to_string(stats_.maskSpeechFrameCount) + " / " +
                std::to_string(maskFrames) + " (ratio=" +
                fixed(static_cast<double>(stats_.maskSpeechFrameCount) / static_cast<double>(maskFrames), 3) +
                ", speechSeconds≈" +
                fixed(output_.frameDuration * static_cast<double>(stats_.maskSpeechFrameCount), 1) + "s)");
        }
        if (stats_.speechFrameCount >= 1) {
            const auto count = static_cast<double>(stats_.speechFrameCount);
            logger_.debug(
                "Winning speaker probability stats: count=" + std::to_string(stats_.speechFrameCount) +
                ", avg=" + fixed(stats_.winningSum / count, 3) + ", min=" + fixed(stats_.winningMinimum, 3) +
                ", max=" + fixed(stats_.winningMaximum, 3));
            std::string distribution = "Winning probability distribution ";
            for (std::size_t t = 0; t < 9; ++t)
                distribution += (t ? ", ≥" : "≥") + fixed(kHistogramThresholds[t], 3) + ":" +
                                std::to_string(stats_.confidenceHistogram[t]);
            logger_.debug(distribution);
            logger_.debug("Empty-class probability on speech frames: avg=" +
                          fixed(stats_.emptyClassSum / count, 3));
        }
        // Preparation covers filling the batch inputs. Windows that had to be asked for again add
        // to the prediction time but not to the window count.
        if (stats_.windowCount >= 1) {
            const double preparation = std::chrono::duration<double, std::milli>(stats_.preparation).count();
            const double prediction = std::chrono::duration<double, std::milli>(stats_.prediction).count();
            const auto windows = static_cast<double>(stats_.windowCount);
            const std::string line = "Segmentation timings: windows=" + std::to_string(stats_.windowCount) +
                                     " prepareTotal=" + fixed(preparation, 2) +
                                     "ms (perWindow=" + fixed(preparation / windows, 4) +
                                     "ms) predictionTotal=" + fixed(prediction, 2) +
                                     "ms (perWindow=" + fixed(prediction / windows, 4) + "ms)";
            logger_.debug(line);
            writeProfilingLog(line, "OfflineSegmentation");
        }
    }

    // Moves the collected chunks out instead of copying them, so it belongs after logStatistics
    // and is meant for one call.
    [[nodiscard]] SegmentationOutput takeOutput() { return std::move(output_); }

private:
    // The model's output array with its batch, frame and class counts.
    struct Answer {
        // Stored flat, window by window and frame by frame: the score of class k in frame f of
        // window b is at (b * frames + f) * classes + k.
        std::vector<float> values;
        int64_t batch = 0, frames = 0, classes = 0;
    };

    // The windows at `offsets` as one model input; every answered window is decoded. A model that
    // answers fewer windows than it was given would lose audio silently: each remaining window is
    // asked for on its own.
    void segmentBatch(const std::vector<int64_t>& offsets) {
        const auto n = std::ssize(offsets);
        // The key contains both the batch size and the chunk size, so one key always stands for
        // one buffer shape.
        const auto input = memoryOptimizer_.getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(chunkSize_),
            {n, 1, chunkSize_}, MLMultiArrayDataType::float32);
        const auto started = Clock::now();
        for (int64_t i = 0; i < n; ++i) {
            fillWindow(offsets[static_cast<std::size_t>(i)]);
            // window_ is overwritten by the next fill, so each window is copied out at once to its
            // own place: with a chunk of 10, window 2 starts at value 20.
            ANEMemoryOptimizer::optimizedCopy(window_, input, i * chunkSize_, false);
        }
        stats_.preparation += Clock::now() - started;
        stats_.windowCount += n;

        const Answer answer = predict(input);
        // The smaller count guards both directions: surplus answers are ignored, and missing ones
        // go to the loop below. A two-dimensional answer counts as one window, so a batch of 32
        // would leave 31 to ask for singly.
        const int64_t answered = std::min(answer.batch, n);
        for (int64_t b = 0; b < answered; ++b)
            decodeWindow(answer.values.data() + b * answer.frames * answer.classes, answer.frames,
                         answer.classes, offsets[static_cast<std::size_t>(b)]);
        for (int64_t b = answered; b < n; ++b) {
            const auto single =
                memoryOptimizer_.getPooledBuffer("offline_segmentation_audio_1_" + std::to_string(chunkSize_),
                                                 {1, 1, chunkSize_}, MLMultiArrayDataType::float32);
            // The samples are taken back from the batch input because window_ now holds only the
            // batch's last window. Refilling it here would also disturb the offset that the next
            // batch continues from.
            const auto values = input.floatValues();
            ANEMemoryOptimizer::optimizedCopy(
                std::span<const float>(values).subspan(static_cast<std::size_t>(b * chunkSize_),
                                                       static_cast<std::size_t>(chunkSize_)),
                single, 0, false);
            const Answer alone = predict(single);
            // Even a single window got no answer, so the run fails rather than leave a hole in the
            // timeline.
            if (alone.batch < 1)
                throw OfflineDiarizationError(Kind::processingFailed,
                                              "Segmentation model answered no window");
            decodeWindow(alone.values.data(), alone.frames, alone.classes,
                         offsets[static_cast<std::size_t>(b)]);
        }
    }

    // Fills the window with the samples of the window at `offset`, reusing the overlap with the
    // previous window when the hop allows.
    void fillWindow(int64_t offset) {
        // The shift is valid only if the buffer holds exactly the window one step earlier. The
        // first window, and a step as long as the chunk or longer, take the full read instead.
        if (filledBefore_ && stepSize_ < chunkSize_ && offset == previousOffset_ + stepSize_) {
            // With a chunk of 10 and a step of 2, samples 2 to 9 move to 0 to 7 and only two new
            // ones are read. Source and destination overlap, which std::copy permits here because
            // the destination begins before the source.
            std::copy(window_.begin() + stepSize_, window_.end(), window_.begin());
            const int64_t readFrom = offset + chunkSize_ - stepSize_;
            // Near the end, readFrom can reach or pass the last sample. With 25 samples, offset
            // 20, chunk 10 and step 5 it is 25, so nothing is read and the tail stays silent.
            const int64_t available = std::max<int64_t>(0, std::min(stepSize_, totalSamples_ - readFrom));
            float* tail = window_.data() + (chunkSize_ - stepSize_);
            // Clearing comes before reading, so a partial read leaves zeros behind it and not
            // samples of the previous window.
            std::fill(tail, tail + stepSize_, 0.0f);
            if (available > 0) audioSource_.copySamples(tail, readFrom, available);
        } else {
            std::fill(window_.begin(), window_.end(), 0.0f);
            const int64_t count = std::min(totalSamples_ - offset, chunkSize_);
            if (count > 0) audioSource_.copySamples(window_.data(), offset, count);
        }
        filledBefore_ = true;
        previousOffset_ = offset;
    }

    // Runs the model on one input and checks the answer's shape, so that the decoding methods can
    // index it without further tests. A batch count of zero passes; segmentBatch deals with it.
    Answer predict(const MLMultiArray& input) {
        const SignpostInterval interval("Segmentation Model Prediction");
        // Checked before each prediction, including the single-window repeats; the token also goes
        // to the model call itself.
        platform::system::throwIfCancelled(stop_);
        const auto started = Clock::now();
        const auto result =
            model_.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(input)}}), {}, stop_);
        stats_.prediction += Clock::now() - started;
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
        // Accepts [batch, frames, classes] or [frames, classes]: [2, 10, 7] gives 2 windows of 10
        // frames, and [10, 7] gives one. Frames and classes are read from the end, so both shapes
        // share the same code.
        answer.batch = shape.size() == 3 ? shape[0] : 1;
        answer.frames = shape[shape.size() - 2];
        answer.classes = shape.back();
        // decodeWindow divides by the frame count and decodeFrame reads class 0, so both counts
        // must be at least one.
        if (answer.classes < 1 || answer.frames < 1)
            throw OfflineDiarizationError(Kind::processingFailed,
                                          "Unexpected segmentation output shape " + listText(shape));
        // This is logged without stopping the run; decodeFrame maps a winner beyond the table to
        // its last entry.
        if (answer.classes > kPowersetSize)
            logger_.error("Segmentation model returned " + std::to_string(answer.classes) +
                          " classes but only " + std::to_string(kPowersetSize) +
                          " powerset entries available");
        answer.values = array->floatValues();
        return answer;
    }

    // Turns one window's [frames, classes] rows into its chunk and hands it on.
    void decodeWindow(const float* rows, int64_t frames, int64_t classes, int64_t offset) {
        // Converts samples to seconds: offset 80000 at a rate of 16000 is 5.0.
        const double offsetSeconds = static_cast<double>(offset) / static_cast<double>(config_.sampleRate);
        output_.chunkOffsets.push_back(offsetSeconds);
        output_.numFrames = frames;
        // The window's duration is spread evenly over its frames, so 10 s in 500 frames gives 0.02
        // s each. Every window overwrites this value and numFrames.
        output_.frameDuration = config_.windowDurationSeconds / static_cast<double>(frames);
        std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(frames));
        std::vector<std::vector<float>> weights(
            static_cast<std::size_t>(frames),
            std::vector<float>(OfflineSegmentationProcessor::speakerSlots, 0.0f));
        // Scratch space shared by all frames of the window; decodeFrame overwrites every entry, so
        // nothing carries over.
        std::vector<float> probabilities(static_cast<std::size_t>(classes));
        for (int64_t f = 0; f < frames; ++f) {
            decodeFrame(rows + f * classes, classes, logProbs[static_cast<std::size_t>(f)], probabilities,
                        weights[static_cast<std::size_t>(f)]);
        }
        // Read before the increment below, so the index handed to the callback equals the chunk's
        // position in the output vectors.
        const int64_t chunkIndex = output_.numChunks;
        if (chunkIndex == 0) logFirstChunk(weights);
        // The output gets copies first and the chunk then takes the originals by move. In the
        // opposite order the output would store emptied vectors.
        output_.logProbs.push_back(logProbs);
        output_.speakerWeights.push_back(weights);
        ++output_.numChunks;
        if (streaming_) {
            const SegmentationChunk chunk{chunkIndex, offsetSeconds, output_.frameDuration,
                                          std::move(logProbs), std::move(weights)};
            // A callback that returns true only ends the streaming; the remaining windows are
            // still segmented and collected.
            if (onChunk_(chunk)) streaming_ = false;
        }
    }

    // One frame's class scores `row`: their log-probabilities into `logRow`, and 1 for each slot
    // of the winning powerset class into `weights`.
    void decodeFrame(const float* row, int64_t classes, std::vector<float>& logRow,
                     std::vector<float>& probabilities, std::vector<float>& weights) {
        int64_t winner = 0;
        float best = std::numeric_limits<float>::lowest();
        for (int64_t k = 0; k < classes; ++k) {
            // The strict comparison gives a tie to the lower class. If no score beats the starting
            // value, as with a row of NaN, class 0 remains the winner and the frame is silent.
            if (row[k] > best) {
                best = row[k];
                winner = k;
            }
        }
        // Normalises the scores by log-sum-exp. Subtracting the maximum keeps each exponent at or
        // below zero, where large raw scores would overflow exp. Two scores of 100 give a sum of 2
        // and lse of about 100.693, so each log-probability is about -0.693 and each probability
        // 0.5. Scores that are already log-probabilities come out unchanged, apart from rounding.
        float maximum = -std::numeric_limits<float>::infinity();
        for (int64_t k = 0; k < classes; ++k) maximum = std::max(maximum, row[k]);
        float sum = 0.0f;
        for (int64_t k = 0; k < classes; ++k) sum += std::exp(row[k] - maximum);
        const float lse = maximum + std::log(sum);
        logRow.resize(static_cast<std::size_t>(classes));
        for (int64_t k = 0; k < classes; ++k) {
            logRow[static_cast<std::size_t>(k)] = row[k] - lse;
            probabilities[static_cast<std::size_t>(k)] = std::exp(logRow[static_cast<std::size_t>(k)]);
        }
        // Limited by both sizes: a model with 7 classes leaves the last sum at zero, and classes
        // beyond the table have no sum.
        for (int64_t k = 0; k < std::min(classes, kPowersetSize); ++k)
            stats_.classProbabilitySums[static_cast<std::size_t>(k)] +=
                probabilities[static_cast<std::size_t>(k)];
        if (winner < kPowersetSize) ++stats_.classCounts[static_cast<std::size_t>(winner)];
        // Keeps the table lookup in range: a winner of 9 is treated as class 7, all three slots
        // speaking. Such a frame is missing from classCounts but still counts as a speech frame
        // below.
        const int64_t used = std::min(winner, kPowersetSize - 1);
        const auto& active = OfflineSegmentationProcessor::powerset[static_cast<std::size_t>(used)];
        const float p0 = probabilities[0];
        if (!active.empty()) {
            ++stats_.speechFrameCount;
            const float w = used < classes ? probabilities[static_cast<std::size_t>(used)] : 0.0f;
            stats_.winningMinimum = std::min(stats_.winningMinimum, w);
            stats_.winningMaximum = std::max(stats_.winningMaximum, w);
            for (std::size_t t = 0; t < 9; ++t) stats_.confidenceHistogram[t] += w >= kHistogramThresholds[t];
            stats_.winningSum += w;
            stats_.emptyClassSum += p0;
            // The weights arrive as zeros, so only the speaking slots are touched. The choice is
            // all or nothing; the winner's probability goes into the statistics only.
            for (const int64_t slot : active) weights[static_cast<std::size_t>(slot)] = 1.0f;
        }
        // This measures speech over all classes, not by the winner. With 0.4 for silence and 0.3
        // for each of two speakers, silence wins and no slot is set, yet speech is 0.6 and the
        // frame counts if the threshold is at most 0.6. The clamp absorbs rounding outside 0 to 1.
        const float speech = std::clamp(1.0f - p0, 0.0f, 1.0f);
        if (speech >= config_.speechOnsetThreshold) ++stats_.maskSpeechFrameCount;
    }

    void logFirstChunk(const std::vector<std::vector<float>>& weights) const {
        std::vector<int64_t> counts(OfflineSegmentationProcessor::speakerSlots, 0);
        for (const auto& row : weights) {
            for (int64_t s = 0; s < OfflineSegmentationProcessor::speakerSlots; ++s)
                counts[static_cast<std::size_t>(s)] +=
                    row[static_cast<std::size_t>(s)] >= config_.speechOnsetThreshold;
        }
        logger_.debug("Chunk 0 speaker frame counts: " + listText(counts));
    }

    // Taken from the table's type, so the bounds in predict and decodeFrame follow its length.
    static constexpr auto kPowersetSize =
        static_cast<int64_t>(std::tuple_size_v<decltype(OfflineSegmentationProcessor::powerset)>);

    const AudioSampleSource& audioSource_;
    const platform::ml::MLModel& model_;
    const OfflineDiarizerConfig::Segmentation& config_;
    const std::function<bool(const SegmentationChunk&)>& onChunk_;
    const std::stop_token& stop_;
    const AppLogger& logger_;
    ANEMemoryOptimizer& memoryOptimizer_;
    const int64_t totalSamples_;
    const int64_t chunkSize_;
    const int64_t stepSize_;
    Statistics stats_;
    std::vector<float> window_;
    bool filledBefore_ = false;
    // Meaningful only once filledBefore_ is set; until then its zero is not the offset of a real
    // window.
    int64_t previousOffset_ = 0;
    SegmentationOutput output_;
    bool streaming_;
};

} // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Makes one prediction on a one-window input and discards the answer. Errors are passed to the
// caller, and the separate key keeps this buffer apart from those that carry audio.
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
    // Comes before any model work, so a recording without samples is reported as having no speech.
    if (audioSource.sampleCount() < 1) throw OfflineDiarizationError(Kind::noSpeechDetected);
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(config.chunkSize()) +
                  ", stepSize=" + std::to_string(config.stepSize()) +
                  ", totalSamples=" + std::to_string(audioSource.sampleCount()));
    // The warm-up is optional: a standard exception is logged and the run goes on, and a lasting
    // model problem shows up again in the first real prediction.
    try {
        warmup(model, config.chunkSize());
    } catch (const std::exception& error) {
        logger_.debug("Segmentation warmup skipped due to error: " + std::string(error.what()));
    }
    // warmup takes no stop token, so a request made meanwhile is noticed here, before the first
    // window is read.
    platform::system::throwIfCancelled(stop);

    SegmentationRun run(audioSource, model, config, onChunk, stop, logger_, *memoryOptimizer_);
    run.segmentAll();
    run.logStatistics();
    return run.takeOutput();
}

} // namespace corvandeli
