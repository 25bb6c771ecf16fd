/*
 * Maintains the streaming memory between model steps. An update first refreshes the FIFO's
 * predictions, cuts the core frames out of the chunk and appends them to the FIFO. When the FIFO
 * exceeds its capacity, its oldest frames update the silence mean and move to the speaker cache,
 * which is compressed once it is too long. All lasting data lives in the state passed in, and the
 * embeddings, predictions and frame counts there must stay in step with each other.
 */
#include "audio/diarization/streaming/SortformerStateUpdater.hpp"

#include "audio/diarization/streaming/SortformerError.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace corvandeli {

namespace {

// Scores are natural logarithms, so adding ln 2 doubles the underlying value and adding 2 ln 2
// multiplies it by four.
constexpr float kLn2 = 0.6931472f;
constexpr float kTwoLn2 = 1.3862944f;
// Negative infinity marks a candidate as disabled; positive infinity ranks a silence slot above
// every frame.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

[[noreturn]] void throwShort(SortformerError::Kind kind, const char* what, int64_t needed, int64_t count) {
    throw SortformerError(kind, std::string(what) + std::to_string(needed) + " > " + std::to_string(count));
}

// Adds `bonus` to the `k` highest finite scores of one speaker (column `speaker` of a
// frame-major table of `frames` rows); ties go to the earlier frame.
void boostTop(std::vector<float>& scores, int64_t frames, int64_t speakers, int64_t speaker, int64_t k,
              float bonus, std::vector<int64_t>& order) {
    order.clear();
    for (int64_t i = 0; i < frames; ++i) {
        const float s = scores[i * speakers + speaker];
        // NaN is left out because it would break the strict ordering partial_sort relies on.
        // Disabled frames would stay at negative infinity whatever was added, so they are not
        // ranked either.
        if (s != -kInfinity && !std::isnan(s)) order.push_back(i);
    }
    // Fewer than `k` usable frames means that all of them get the bonus.
    const auto take = std::min<int64_t>(k, std::ssize(order));
    std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int64_t a, int64_t b) {
        const float sa = scores[a * speakers + speaker];
        const float sb = scores[b * speakers + speaker];
        return sa != sb ? sa > sb : a < b;
    });
    for (int64_t r = 0; r < take; ++r) scores[order[r] * speakers + speaker] += bonus;
}

} // namespace

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<size_t>(config.preEncoderDims), 0.0f) {
    config.validate(); // the room reserved below comes from these sizes
    // Room for a full cache plus one batch of moved frames, so that appending before a compression
    // need not reallocate.
    spkcache.reserve(
        static_cast<size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
    fifo.reserve(static_cast<size_t>((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    fifo.clear();
    // The mean is left with no elements rather than set to zeros. updateMeanSilence writes
    // preEncoderDims values into it, which is why a cleaned state cannot take another update.
    meanSilenceEmbedding.clear();
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    // Maps 0 to 0.5. For a strongly negative value exp overflows to infinity and the quotient
    // becomes 0, not NaN.
    for (size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds,
                                                              int64_t leftContext,
                                                              int64_t rightContext) const {
    const int64_t m = config_.numSpeakers;
    const int64_t dims = config_.preEncoderDims;
    const int64_t cached = state.spkcacheLength;
    const int64_t queued = state.fifoLength;
    const int64_t predCount = std::ssize(preds);

    // 1. The FIFO frames' predictions come from this step; the cached frames' stay as they were.
    if (queued >= 1) {
        const int64_t need = (cached + queued) * m;
        if (predCount < need) {
            throwShort(SortformerError::Kind::insufficientPredsLength,
                       "Not enough predictions for FIFO in streaming update: ", need, predCount);
        }
        // Rows in `preds` follow the order cache, FIFO, chunk, so the FIFO's start after `cached`
        // rows. They replace the older predictions, since the model has now seen these frames with
        // more context.
        state.fifoPreds.emplace(preds.begin() + cached * m, preds.begin() + need);
    }

    // 2. The core of the chunk.
    const int64_t core = std::ssize(chunk) / dims - leftContext - rightContext;
    if (core < 0 || std::ssize(chunk) < (leftContext + core) * dims) {
        throwShort(SortformerError::Kind::insufficientChunkLength,
                   "Not enough chunk embeddings for streaming update: ",
                   (leftContext + std::max<int64_t>(core, 0)) * dims, std::ssize(chunk));
    }
    const auto coreEmbeddings =
        chunk.subspan(static_cast<size_t>(leftContext * dims), static_cast<size_t>(core * dims));

    // 3. Confirmed and tentative predictions.
    const int64_t a = (cached + queued + leftContext) * m;
    const int64_t b = a + core * m;
    const int64_t c = b + rightContext * m;
    // Both ranges are checked before anything enters the FIFO. The end of the tentative range is
    // tested first, and `b` then decides which of the two parts the error names.
    if (predCount < c) {
        if (predCount >= b) {
            throwShort(SortformerError::Kind::insufficientPredsLength,
                       "Not enough predictions for tentative predictions in streaming update: ", c,
                       predCount);
        }
        throwShort(SortformerError::Kind::insufficientPredsLength,
                   "Not enough predictions for chunk in streaming update: ", b, predCount);
    }
    std::vector<float> confirmed(preds.begin() + a, preds.begin() + b);
    std::vector<float> tentative(preds.begin() + b, preds.begin() + c);

    // 4. The core enters the FIFO.
    state.fifo.insert(state.fifo.end(), coreEmbeddings.begin(), coreEmbeddings.end());
    state.fifoLength = queued + core;
    if (state.fifoPreds) {
        state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
    } else {
        // Copied, not moved, because `confirmed` is still needed for the result.
        state.fifoPreds = confirmed;
    }

    // 5. The oldest frames of a FIFO over capacity move to the speaker cache.
    if (state.fifoLength > config_.fifoLen) {
        const int64_t k = state.fifoLength;
        // At least the excess leaves, but normally a whole update period, so compression need not
        // run at every step. With a capacity of 40, a period of 31 and 42 queued frames the excess
        // is 2, yet 31 move and 11 stay. The outer min keeps a long period from moving more than
        // there is.
        const int64_t moved = std::min(k, std::max(k - config_.fifoLen, config_.spkcacheUpdatePeriod));
        auto& fifoPreds = *state.fifoPreds;
        // These spans look into the FIFO's own vectors, so everything read through them must be
        // done before the erase below.
        const std::span<const float> movedEmbeddings(state.fifo.data(), static_cast<size_t>(moved * dims));
        const std::span<const float> movedPreds(
            fifoPreds.data(), static_cast<size_t>(std::min(moved * m, std::ssize(fifoPreds))));
        // Runs before the compression, which fills its silence slots with this mean; frames
        // leaving now therefore already count in it.
        updateMeanSilence(state, movedEmbeddings, movedPreds);

        state.spkcache.insert(state.spkcache.end(), movedEmbeddings.begin(), movedEmbeddings.end());
        state.spkcacheLength += moved;
        // The predictions are needed again after the erase, when the first compression builds its
        // table, so they are copied out of the FIFO.
        std::vector<float> movedPredsCopy(movedPreds.begin(), movedPreds.end());
        if (state.spkcachePreds) {
            state.spkcachePreds->insert(state.spkcachePreds->end(), movedPredsCopy.begin(),
                                        movedPredsCopy.end());
        }
        // Erasing from the front keeps the FIFO's reserved room.
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + moved * dims);
        fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + std::ssize(movedPredsCopy));
        state.fifoLength -= moved;

        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // The first compression has no stored predictions for the cache, so it takes this
                // step's. `cached` is the length before the move; with the moved rows appended,
                // the table has one row for each of the spkcacheLength frames.
                std::vector<float> built(preds.begin(), preds.begin() + cached * m);
                built.insert(built.end(), movedPredsCopy.begin(), movedPredsCopy.end());
                state.spkcachePreds = std::move(built);
            }
            compressSpeakerCache(state);
        }
    }
    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), m);
}

void SortformerStateUpdater::updateMeanSilence(SortformerStreamingState& state,
                                               std::span<const float> embeddings,
                                               std::span<const float> preds) const {
    const int64_t m = config_.numSpeakers;
    const int64_t dims = config_.preEncoderDims;
    const int64_t frames = std::ssize(embeddings) / dims;
    auto& mean = state.meanSilenceEmbedding;
    for (int64_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int64_t j = 0; j < m && i * m + j < std::ssize(preds); ++j) sum += preds[i * m + j];
        // The comparison is strict, so a sum equal to the threshold is not silence. Written as a
        // negation, it also skips a frame whose sum is NaN, which would otherwise spoil the mean
        // for good.
        if (!(sum < config_.silenceThreshold)) continue;
        const auto count = static_cast<float>(state.silenceFrameCount);
        const float* embedding = embeddings.data() + i * dims;
        // A running mean that needs no old frames: a mean of -1 over one frame becomes (-1 + 16) /
        // 2 = 7.5 with a value of 16, then (7.5 * 2 + 17) / 3, about 10.67, with 17.
        for (int64_t d = 0; d < dims; ++d) mean[d] = (mean[d] * count + embedding[d]) / (count + 1.0f);
        ++state.silenceFrameCount;
    }
}

// Picks exactly spkcacheLen slots from a longer cache. spkcachePreds must be present and hold a
// row for every cached frame; the caller sees to both.
void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
    const int64_t m = config_.numSpeakers;
    const int64_t dims = config_.preEncoderDims;
    const int64_t capacity = config_.spkcacheLen;
    const int64_t silenceSlots = config_.spkcacheSilFramesPerSpk;
    const int64_t frames = state.spkcacheLength;
    const auto& cachePreds = *state.spkcachePreds;

    // 1. Each speaker's share of the cache.
    const int64_t perSpeaker = capacity / m - silenceSlots;
    const auto share = [&](float rate) {
        return static_cast<int64_t>(rate * static_cast<float>(perSpeaker));
    };
    const int64_t strong = share(config_.strongBoostRate);
    const int64_t weak = share(config_.weakBoostRate);
    const int64_t minPositive = share(config_.minPosScoresRate);

    // 2. Scores per (frame, speaker).
    const float t = config_.predScoreThreshold;
    std::vector<float> scores(static_cast<size_t>(frames * m));
    std::vector<float> ys(static_cast<size_t>(m));
    for (int64_t i = 0; i < frames; ++i) {
        float ySum = 0;
        for (int64_t j = 0; j < m; ++j) {
            const float p = cachePreds[i * m + j];
            // This is ln(1 - p). Capping p at 1 - t keeps the logarithm finite when p is 1.
            ys[j] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - t));
            ySum += ys[j];
        }
        for (int64_t j = 0; j < m; ++j) {
            const float p = cachePreds[i * m + j];
            const float x = std::log(std::min(std::max(p, t), FLT_MAX));
            // Amounts to the logarithm of 2 * p * (1 - p of each other speaker), so a frame scores
            // high when one speaker talks alone. A lone 0.9 gives ln 1.8, about 0.59. If a second
            // speaker has 0.5 and the first 0.6, the result is ln 0.6, about -0.51, for t up to
            // 0.5.
            scores[i * m + j] = x - ys[j] + kLn2 + ySum;
        }
    }

    // 3. Only confident frames represent a speaker; a speaker with enough good frames drops its
    //    doubtful ones.
    std::vector<int64_t> positives(static_cast<size_t>(m), 0);
    // Counted in a pass of its own, because the next loop needs each speaker's final count before
    // it may drop a frame.
    for (int64_t i = 0; i < frames; ++i) {
        for (int64_t j = 0; j < m; ++j) {
            if (cachePreds[i * m + j] > 0.5f && scores[i * m + j] > 0) ++positives[j];
        }
    }
    for (int64_t i = 0; i < frames; ++i) {
        for (int64_t j = 0; j < m; ++j) {
            float& score = scores[i * m + j];
            // A NaN probability reaches every score of its frame through ySum, so the whole frame
            // is disabled for all speakers. This also keeps NaN out of the sorting below.
            if (cachePreds[i * m + j] <= 0.5f || std::isnan(score) ||
                (score <= 0 && positives[j] >= minPositive)) {
                score = -kInfinity;
            }
        }
    }

    // 4. The frames beyond capacity are the newest.
    for (int64_t i = capacity; i < frames; ++i) {
        for (int64_t j = 0; j < m; ++j) scores[i * m + j] += config_.scoresBoostLatest;
    }

    // 5, 6. Each speaker's best frames are favoured.
    std::vector<int64_t> order;
    order.reserve(static_cast<size_t>(frames));
    if (m >= 1 && frames >= 1 && strong >= 1) {
        for (int64_t j = 0; j < m; ++j)
            boostTop(scores, frames, m, j, std::min(frames, strong), kTwoLn2, order);
    }
    // Runs on the scores already raised above. With strong 2 and weak 4, the two best frames gain
    // 3 ln 2 in total and the next two gain ln 2, which helps speakers with few frames against one
    // with many.
    if (m >= 1 && frames >= 1 && weak >= 1) {
        for (int64_t j = 0; j < m; ++j) boostTop(scores, frames, m, j, std::min(frames, weak), kLn2, order);
    }

    // 7, 8. Silence slots always win; keep the best `capacity` candidates, numbered speaker-major.
    const int64_t total = frames + silenceSlots;
    const auto scoreOf = [&](int64_t candidate) {
        const int64_t frame = candidate % total;
        return frame >= frames ? kInfinity : scores[frame * m + candidate / total];
    };
    std::vector<int64_t> candidates(static_cast<size_t>(total * m));
    std::iota(candidates.begin(), candidates.end(), int64_t{0});
    const int64_t kept = std::min(capacity, std::ssize(candidates));
    std::partial_sort(candidates.begin(), candidates.begin() + kept, candidates.end(),
                      [&](int64_t a, int64_t b) {
                          const float sa = scoreOf(a);
                          const float sb = scoreOf(b);
                          return sa != sb ? sa > sb : a < b;
                      });
    // Slots start out as disabled. maxIndex has to be larger than any candidate number, so that it
    // cannot be mistaken for one and sorts to the end.
    std::vector<int64_t> slots(static_cast<size_t>(capacity), config_.maxIndex);
    for (int64_t r = 0; r < kept; ++r) {
        if (scoreOf(candidates[r]) != -kInfinity) slots[r] = candidates[r];
    }
    // Sorting by number groups the slots by speaker, with frames in time order and the silence
    // slots after them. A frame chosen for two speakers appears in both groups.
    std::sort(slots.begin(), slots.end());

    // 9. The new cache, slot by slot; disabled slots take the mean silence embedding.
    std::vector<float> cache(static_cast<size_t>(capacity * dims));
    cache.reserve(static_cast<size_t>((capacity + config_.spkcacheUpdatePeriod) * dims));
    std::vector<float> predsOut(static_cast<size_t>(capacity * m), 0.0f);
    for (int64_t r = 0; r < capacity; ++r) {
        const int64_t frame = slots[r] == config_.maxIndex ? frames : slots[r] % total;
        float* target = cache.data() + r * dims;
        // A silence slot keeps the zeros predsOut was filled with, so later compressions see no
        // speaker in it.
        if (frame >= frames) {
            std::copy(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), target);
            continue;
        }
        std::copy_n(state.spkcache.begin() + frame * dims, dims, target);
        std::copy_n(cachePreds.begin() + frame * m, m, predsOut.begin() + r * m);
    }
    // `cachePreds` refers to the table replaced here, so the new one may be installed only after
    // the last slot has been copied.
    state.spkcache = std::move(cache);
    state.spkcachePreds = std::move(predsOut);
    state.spkcacheLength = capacity;
}

} // namespace corvandeli
