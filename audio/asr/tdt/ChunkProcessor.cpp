/*
 * Transcribes a long recording in overlapping chunks and joins their tokens into one result.
 * process() builds a pool of managers, runChunks() cuts the audio at whole encoder frames and
 * gives each piece to ChunkTasks, which runs it on its own thread, and mergeResults() folds the
 * token lists together in chunk order. Threads hand results back through a channel; the result
 * slots and the queue of free workers are touched by the calling thread alone. Audio in an overlap
 * is transcribed twice, so merging looks for tokens both sides agree on and otherwise cuts at a
 * point in time.
 */
#include "audio/asr/tdt/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

#include "audio/asr/common/SequenceMatch.hpp"
#include "audio/asr/common/TdtDecoderState.hpp"
#include "audio/asr/tdt/AsrManager.hpp"
#include "audio/foundation/common/ASRConstants.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Channel.hpp"

namespace corvandeli {

namespace {

// Sample counts. A frame of 1280 samples lasts 0.08 s only at 16,000 samples per second, so kFrame
// and kSecondsPerFrame have to change together. The window is the fixed input length to which
// every chunk is padded.
constexpr int64_t kWindow = 240000;
constexpr int64_t kFrame = 1280;
constexpr int64_t kGuard = 160;
constexpr double kSecondsPerFrame = 0.08;

// A token with its position in the full chunk list and its time span in seconds. The merge windows
// are filtered subsets, so `index` is what leads from a window entry back to the list it came
// from.
struct IndexedToken {
    int64_t index = 0;
    TimedToken token;
    double start = 0.0;
    double end = 0.0;
};

// What one chunk task hands back: its tokens, or the error that ended it.
struct TaskResult {
    // Tasks end in any order; this is the slot in results_ that the tokens belong to.
    int64_t index = 0;
    std::vector<TimedToken> tokens;
    // Position in the pool, given back to the free queue once the result is collected.
    int64_t workerIndex = 0;
    std::exception_ptr error;
};

ASRError failure(const std::string& message) {
    return ASRError(ASRError::Kind::processingFailed, message);
}

// `samples` starts with `context` samples from before the chunk, followed by the chunk's own audio
// from sample `start`. The decoder state is created afresh here, so nothing carries over from
// another chunk.
std::vector<TimedToken> transcribeChunk(AsrManager& worker, int64_t layers, std::vector<float> samples,
                                        int64_t context, int64_t start, bool isLast,
                                        std::optional<Language> language, const std::stop_token& stop) {
    std::optional<TdtDecoderState> state;
    try {
        state.emplace(layers);
    } catch (const std::exception& error) {
        // A state that cannot be allocated fails this run, not the process.
        throw failure(std::string("Failed to allocate decoder state: ") + error.what());
    }
    if (samples.empty()) return {};
    // The true length has to be taken before the padding hides it. The chunk length chosen in
    // runChunks() keeps context plus audio below kWindow, so the resize only ever adds zeros.
    const auto read = static_cast<int64_t>(samples.size());
    samples.resize(static_cast<std::size_t>(kWindow), 0.0F);
    // Frames of the chunk's own audio, rounded up: with 3000 samples read and 1280 of context,
    // 1720 remain, and (1720 + 1279) / 1280 gives 2.
    const int64_t actualFrames = (read - context + kFrame - 1) / kFrame;
    // `start` is a multiple of kFrame, so start / kFrame is an exact frame offset. The merge
    // compares timestamps of different chunks directly, which works only if they are counted on
    // one common timeline.
    const auto [hypothesis, encoderLength] = worker.runChunkInference(
        samples, read, actualFrames, *state, context / kFrame, isLast, start / kFrame, language, stop);
    if (hypothesis.ySequence.empty() || encoderLength == 0) return {};
    const auto n = hypothesis.ySequence.size();
    if (hypothesis.timestamps.size() != n || hypothesis.tokenConfidences.size() != n)
        throw failure("Token, timestamp, and confidence arrays are misaligned");
    // Durations are optional: when their count does not match, each token gets 0, whereas
    // misaligned timestamps or confidences end the run.
    const bool durations = hypothesis.tokenDurations.size() == n;
    std::vector<TimedToken> tokens;
    for (std::size_t i = 0; i < n; ++i)
        tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                          durations ? hypothesis.tokenDurations[i] : 0});
    return tokens;
}

// Joins two lists along matched pairs, which must be non-empty and ascend on both sides.
// Everything before the first pair comes from the left and everything after the last from the
// right; the matched token itself is taken from the left, so it appears once.
std::vector<TimedToken> mergeUsingMatches(const std::vector<SequenceMatch>& matches,
                                          const std::vector<IndexedToken>& leftWindow,
                                          const std::vector<IndexedToken>& rightWindow,
                                          const std::vector<TimedToken>& left,
                                          const std::vector<TimedToken>& right) {
    std::vector<std::pair<int64_t, int64_t>> positions;
    for (const auto& m : matches)
        positions.emplace_back(leftWindow[static_cast<std::size_t>(m.leftStartIndex)].index,
                               rightWindow[static_cast<std::size_t>(m.rightStartIndex)].index);
    std::vector<TimedToken> merged(left.begin(), left.begin() + positions.front().first);
    for (std::size_t p = 0; p < positions.size(); ++p) {
        const auto [l, r] = positions[p];
        merged.push_back(left[static_cast<std::size_t>(l)]);
        if (p + 1 < positions.size()) {
            const auto [nextL, nextR] = positions[p + 1];
            // Between two pairs the side with more tokens wins, and a tie goes to the left. For
            // pairs (5, 1) and (8, 5) the gaps are 2 and 3, so tokens 2 to 4 of the right are
            // inserted.
            const int64_t leftGap = nextL - l - 1;
            const int64_t rightGap = nextR - r - 1;
            if (rightGap > leftGap)
                merged.insert(merged.end(), right.begin() + r + 1, right.begin() + nextR);
            else if (leftGap > 0)
                merged.insert(merged.end(), left.begin() + l + 1, left.begin() + nextL);
        }
    }
    merged.insert(merged.end(), right.begin() + positions.back().second + 1, right.end());
    return merged;
}

} // namespace

ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, int64_t totalSamples, AppLogger logger,
                               double overlapSeconds, int64_t melContextSamples)
    : sampleSource_(sampleSource), totalSamples_(totalSamples), logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds), melContextSamples_(melContextSamples) {
    // The finite check also catches NaN, for which `overlapSeconds < 0.0` is false.
    if (!std::isfinite(overlapSeconds) || overlapSeconds < 0.0)
        throw failure("Chunk overlap must be finite and not negative");
    // At the largest allowed context, 238,560 samples, exactly one frame of 1280 and the guard
    // still fit into the window.
    if (melContextSamples < 0 || melContextSamples > kWindow - kGuard - kFrame)
        throw failure("Chunk context must leave room for a frame of audio");
}

std::vector<float> ChunkProcessor::readSamples(int64_t offset, int64_t count) const {
    // Filled with zeros first, so any sample the source leaves unwritten is silence.
    std::vector<float> samples(static_cast<std::size_t>(std::max<int64_t>(count, 0)), 0.0F);
    sampleSource_.copySamples(samples.data(), offset, count);
    return samples;
}

// The chunk tasks of one run: each chunk on a thread of its own and a free manager of the pool
// (at most one chunk per manager, each with a fresh decoder state), the results kept by chunk
// index. A run that ends, however it ends, asks its tasks to stop and waits for every one.
class ChunkProcessor::ChunkTasks {
public:
    ChunkTasks(std::vector<AsrManager*> pool, int64_t layers, std::optional<Language> language,
               const std::stop_token& stop)
        : pool_(std::move(pool)), layers_(layers), language_(language), forward_(stop, RequestStop{&group_}) {
        for (int64_t i = 0; i < std::ssize(pool_); ++i) freeWorkers_.push_back(i);
    }
    // Stopping first lets the tasks end early. Joining here, before any member is destroyed,
    // matters because the threads use pool_, group_ and finished_ through `this`.
    ~ChunkTasks() {
        group_.request_stop();
        for (auto& task : tasks_)
            if (task.joinable()) task.join();
    }
    ChunkTasks(const ChunkTasks&) = delete;
    ChunkTasks& operator=(const ChunkTasks&) = delete;
    ChunkTasks(ChunkTasks&&) = delete;
    ChunkTasks& operator=(ChunkTasks&&) = delete;

    // Starts the next chunk (index = chunks started so far) on a free manager, waiting for a task
    // to end when none is free.
    void start(std::vector<float> samples, int64_t context, int64_t startSample, bool isLast) {
        // May rethrow the error of an earlier chunk, in which case the new one is never started.
        if (freeWorkers_.empty()) collectOne();
        if (freeWorkers_.empty()) freeWorkers_.push_back(0);
        const int64_t worker = freeWorkers_.front();
        freeWorkers_.pop_front();
        // The slot is reserved now, so results_ keeps chunk order whatever order the tasks end in.
        // A slot stays empty until its task has been collected.
        const auto index = std::ssize(results_);
        results_.emplace_back();
        tasks_.emplace_back(
            [this, worker, index, startSample, context, isLast, samples = std::move(samples)]() mutable {
                TaskResult outcome{.index = index, .tokens = {}, .workerIndex = worker, .error = nullptr};
                // An exception leaving a thread's function would terminate the process. It travels
                // in the outcome instead, so one message arrives per task and collectOne() does
                // not wait in vain.
                try {
                    outcome.tokens =
                        transcribeChunk(*pool_[static_cast<std::size_t>(worker)], layers_, std::move(samples),
                                        context, startSample, isLast, language_, group_.get_token());
                } catch (...) {
                    outcome.error = std::current_exception();
                }
                (void)finished_.push(std::move(outcome));
            });
        // Read and changed only by the calling thread, so it needs no lock even if the task has
        // already finished.
        ++inFlight_;
    }

    // Waits for one running task to end and keeps its tokens; rethrows its error.
    void collectOne() {
        if (inFlight_ == 0) return;
        // Takes whichever task ends first, not the oldest.
        auto outcome = finished_.pop({});
        --inFlight_;
        // The worker is not returned to the queue on this path: the error leaves runChunks(), and
        // the destructor then stops and joins the remaining tasks.
        if (outcome->error) std::rethrow_exception(outcome->error);
        results_[static_cast<std::size_t>(outcome->index)] = std::move(outcome->tokens);
        freeWorkers_.push_back(outcome->workerIndex);
    }

    [[nodiscard]] bool anyFree() const noexcept { return !freeWorkers_.empty(); }
    [[nodiscard]] bool anyRunning() const noexcept { return inFlight_ > 0; }
    // Every chunk's tokens in chunk order, once none is running.
    [[nodiscard]] std::vector<std::optional<std::vector<TimedToken>>>& results() noexcept { return results_; }

private:
    struct RequestStop {
        std::stop_source* source;
        void operator()() const noexcept { source->request_stop(); }
    };

    const std::vector<AsrManager*> pool_;
    const int64_t layers_;
    const std::optional<Language> language_;
    // Has to be declared before forward_. The callback can fire while forward_ is being
    // constructed, if the stop was already requested, and forward_ is destroyed first, so its
    // pointer to group_ never dangles.
    std::stop_source group_;
    const std::stop_callback<RequestStop> forward_; // the caller's stop stops the group
    std::vector<std::optional<std::vector<TimedToken>>> results_;
    std::deque<int64_t> freeWorkers_;
    int64_t inFlight_ = 0;
    platform::system::Channel<TaskResult> finished_;
    std::vector<std::jthread> tasks_;
};

// `pool` is declared outside the inner block so that the extra managers outlive the threads using
// them. Leaving the block joins every thread, and only then is `manager`, which also served as a
// worker, asked to finish the result.
ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
    const auto pool = workerPool(manager);
    std::vector<TimedToken> merged;
    {
        ChunkTasks tasks(pool.managers, manager.decoderLayerCount(), language, stop);
        runChunks(tasks, progressHandler, stop);
        merged = mergeResults(tasks.results());
    }
    std::vector<int64_t> ids, frames, durations;
    std::vector<float> confidences;
    for (const auto& t : merged) {
        ids.push_back(t.token);
        frames.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    return manager.finish(ids, frames, confidences, durations,
                          static_cast<double>(totalSamples_) /
                              static_cast<double>(manager.config().sampleRate()),
                          secondsSince(startTime));
}

// The caller's manager is always worker 0. A concurrency of 4 adds three managers sharing the same
// loaded models; a value of 1 or less, or a manager without models, leaves the pool at one.
ChunkProcessor::WorkerPool ChunkProcessor::workerPool(AsrManager& manager) const {
    WorkerPool pool;
    pool.managers.push_back(&manager);
    const int64_t workers = std::max<int64_t>(1, manager.config().parallelChunkConcurrency());
    if (workers <= 1) return pool;
    if (const auto models = manager.models()) {
        for (int64_t i = 1; i < workers; ++i) {
            // Owned through unique_ptr, so the raw pointers in `managers` stay valid when the
            // vector grows or the pool is moved.
            pool.owned.push_back(std::make_unique<AsrManager>(manager.config(), models));
            pool.managers.push_back(pool.owned.back().get());
        }
        logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.managers.size()));
    }
    return pool;
}

void ChunkProcessor::runChunks(ChunkTasks& tasks, const ProgressHandler& progressHandler,
                               const std::stop_token& stop) const {
    // Chunks of whole encoder frames that leave room for the context and the guard; overlapping
    // by whole frames, at most half a chunk.
    const int64_t length =
        kFrame * (std::max<int64_t>(kFrame, kWindow - melContextSamples_ - kGuard) / kFrame);
    // With no context a chunk is 187 frames, or 239,360 samples. An overlap of 32,000 samples is
    // 25 frames, so the stride is 162 frames, or 207,360 samples. Whole frames keep each start on
    // the encoder's grid, and the half-chunk limit guarantees that the loop moves forward.
    const auto overlap =
        static_cast<int64_t>(overlapSeconds_ * static_cast<double>(ASRConstants::sampleRate));
    const int64_t overlapWhole = kFrame * (std::min(overlap, length / 2) / kFrame);
    const int64_t stride = std::max(length - overlapWhole, kFrame);
    int64_t start = 0;
    // With those numbers, 480,000 samples give three chunks, starting at 0, 207,360 and 414,720;
    // the third is clipped and marked last. An empty recording starts none.
    while (totalSamples_ >= 1) {
        platform::system::throwIfCancelled(stop);
        const int64_t end = start + length;
        const int64_t clipped = std::min(end, totalSamples_);
        if (start >= clipped) break;
        // The first chunk has no audio before it; later ones read `context` extra samples ahead of
        // their start.
        const int64_t context = start == 0 ? 0 : melContextSamples_;
        const bool isLast = end >= totalSamples_;
        tasks.start(readSamples(start - context, clipped - (start - context)), context, start, isLast);
        if (isLast) break;
        // Reports audio handed out, not audio transcribed. The last chunk leaves the loop before
        // this call, so the values stay below 1.
        if (progressHandler)
            progressHandler(
                std::clamp(static_cast<double>(clipped) / static_cast<double>(totalSamples_), 0.0, 1.0));
        start += stride;
        // Waits before the next chunk's samples are read, so no more chunks of audio are held at
        // once than there are managers.
        if (!tasks.anyFree() && tasks.anyRunning()) tasks.collectOne();
        if (start >= totalSamples_) break;
    }
    // Every remaining chunk has to be collected before the merge, since an uncollected slot would
    // simply be skipped there.
    while (tasks.anyRunning()) {
        platform::system::throwIfCancelled(stop);
        tasks.collectOne();
    }
}

std::vector<TimedToken>
ChunkProcessor::mergeResults(std::vector<std::optional<std::vector<TimedToken>>>& results) const {
    std::vector<TimedToken> merged;
    bool first = true;
    for (auto& chunk : results) {
        if (!chunk) continue;
        merged = first ? std::move(*chunk) : mergeChunks(merged, *chunk);
        first = false;
    }
    // A matched token keeps the left timestamp while its successors may come from the right. If
    // the pair sits at frame 10 on the left and 8 on the right, a right token at frame 9 follows
    // one at 10. The sort repairs this, and being stable it keeps the merge order of tokens
    // sharing a frame.
    if (merged.size() >= 2)
        std::stable_sort(merged.begin(), merged.end(),
                         [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
    return merged;
}

// Cuts by start time, and a token exactly at the midpoint comes from the right alone. For a
// midpoint of 1.0 s the left gives tokens up to frame 12 (0.96 s) and the right those from frame
// 13 (1.04 s).
std::vector<TimedToken> ChunkProcessor::mergeAtMidpoint(const std::vector<TimedToken>& left,
                                                        const std::vector<TimedToken>& right,
                                                        double midpoint) {
    std::vector<TimedToken> merged;
    for (const auto& t : left)
        if (static_cast<double>(t.timestamp) * kSecondsPerFrame < midpoint) merged.push_back(t);
    for (const auto& t : right)
        if (static_cast<double>(t.timestamp) * kSecondsPerFrame >= midpoint) merged.push_back(t);
    return merged;
}

// Tries the strictest way of joining first: plain concatenation when the lists do not overlap in
// time, then a long unbroken run of equal tokens, then a common subsequence with gaps, and last
// the cut at the midpoint.
std::vector<TimedToken> ChunkProcessor::mergeChunks(const std::vector<TimedToken>& left,
                                                    const std::vector<TimedToken>& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    // End of the last left token, counted as one frame long: frame 100 ends at 8.08 s. A right
    // list starting at frame 110 (8.8 s) would be appended unchanged.
    const double leftEnd = static_cast<double>(left.back().timestamp) * kSecondsPerFrame + kSecondsPerFrame;
    const double rightStart = static_cast<double>(right.front().timestamp) * kSecondsPerFrame;
    if (leftEnd <= rightStart) {
        std::vector<TimedToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }
    const auto indexed = [](int64_t i, const TimedToken& t) {
        const double s = static_cast<double>(t.timestamp) * kSecondsPerFrame;
        return IndexedToken{i, t, s, s + kSecondsPerFrame};
    };
    // Only tokens near the shared stretch are compared, widened by the overlap on each side, so a
    // phrase repeated elsewhere in the recording cannot be matched.
    std::vector<IndexedToken> leftWindow, rightWindow;
    for (int64_t i = 0; i < std::ssize(left); ++i) {
        const auto token = indexed(i, left[static_cast<std::size_t>(i)]);
        if (token.end > rightStart - overlapSeconds_) leftWindow.push_back(token);
    }
    for (int64_t i = 0; i < std::ssize(right); ++i) {
        const auto token = indexed(i, right[static_cast<std::size_t>(i)]);
        if (token.start < leftEnd + overlapSeconds_) rightWindow.push_back(token);
    }
    const double midpoint = (leftEnd + rightStart) / 2.0;
    if (leftWindow.size() < 2 || rightWindow.size() < 2) return mergeAtMidpoint(left, right, midpoint);

    // Equal tokens match only when they start less than half the overlap apart. For 2 s the limit
    // is 1 s: frames 100 and 110 (0.8 s) can pair, 100 and 113 (1.04 s) cannot. An overlap of 0
    // lets nothing match, which leads to the midpoint cut.
    const double tolerance = overlapSeconds_ * 0.5;
    const std::function<bool(const IndexedToken&, const IndexedToken&)> matches =
        [tolerance](const IndexedToken& a, const IndexedToken& b) {
            return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
        };
    std::vector<SequenceMatch> best;
    const auto nl = std::ssize(leftWindow), nr = std::ssize(rightWindow);
    // Tries every pair of starting points and follows the run of matches from there. The strict
    // comparison keeps the earliest of equally long runs.
    for (int64_t i = 0; i < nl; ++i) {
        for (int64_t j = 0; j < nr; ++j) {
            std::vector<SequenceMatch> run;
            for (int64_t k = 0; i + k < nl && j + k < nr &&
                                matches(leftWindow[static_cast<std::size_t>(i + k)],
                                        rightWindow[static_cast<std::size_t>(j + k)]);
                 ++k)
                run.push_back({i + k, j + k, 1});
            if (run.size() > best.size()) best = std::move(run);
        }
    }
    // The run has to cover half of the left window, rounded down: with five tokens there, two are
    // enough.
    if (std::ssize(best) >= nl / 2 && !best.empty())
        return mergeUsingMatches(best, leftWindow, rightWindow, left, right);
    // Reached when the two transcripts differ inside the overlap. Pairs may now have unmatched
    // tokens between them, and mergeUsingMatches() fills those gaps from the side that has more.
    const auto pairs =
        SequenceMatch::longestCommonSubsequence<IndexedToken>(leftWindow, rightWindow, matches);
    if (!pairs.empty()) return mergeUsingMatches(pairs, leftWindow, rightWindow, left, right);
    return mergeAtMidpoint(left, right, midpoint);
}

} // namespace corvandeli
