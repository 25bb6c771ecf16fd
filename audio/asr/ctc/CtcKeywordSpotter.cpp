/*
 * Runs audio through a mel model and an encoder to get log-probabilities per frame, then looks for
 * vocabulary terms in them by dynamic programming. Audio longer than one model window is cut into
 * overlapping windows, whose frames are joined again before the search. The search half needs no
 * model: TokenColumns copies out the values of each token, alignLastColumn places a term's tokens
 * on frames in order, and its callers turn the last column into scores and frame ranges. Scores
 * are averaged over the tokens that are not wildcards, so that terms of different lengths can be
 * compared.
 */
#include "audio/asr/ctc/CtcKeywordSpotter.hpp"
#include "audio/asr/ctc/EditDistance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "audio/foundation/common/ASRTypes.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/text/Characters.hpp"

namespace corvandeli {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Finite, but so large that adding an ordinary log-probability rounds back to the same value. An
// unreached cell plus -5 is still exactly kUnreached, so the strict comparison s < c does not take
// it for progress.
constexpr float kUnreached = -std::numeric_limits<float>::max();
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

ASRError processingFailed(std::string message) {
    return ASRError(ASRError::Kind::processingFailed, std::move(message));
}

// A missing output gives nullopt rather than an error, which lets callers try a second name or
// fall back to the shape.
std::optional<MLMultiArray> outputArray(const MLDictionaryFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

MLMultiArray int32Scalar(int64_t value) {
    MLMultiArray array({1}, MLMultiArrayDataType::int32);
    array.setValueAt(0, static_cast<double>(value));
    return array;
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

void logSoftmaxInPlace(std::vector<float>& frame) {
    if (frame.empty()) return;
    // Subtracting the largest value first keeps every exponent at or below 0, so the sum cannot
    // overflow and is at least 1. For two equal values the sum is 2 and both become -log 2, about
    // -0.69.
    const float m = *std::max_element(frame.begin(), frame.end());
    float sum = 0.0F;
    for (const float v : frame) sum += std::exp(v - m);
    const float log = std::log(sum);
    for (float& v : frame) v = v - m - log;
}

// The first n samples zero-padded to one model window, in the rank ([1, N] or [N]) and element
// type the mel model declares (float32 unless it asks for float16).
MLMultiArray modelAudio(const platform::ml::MLModel& melModel, std::span<const float> samples, int64_t n) {
    // n must be no larger than the window or the number of samples, since copy_n checks neither;
    // computeWindowLogProbs sees to both.
    constexpr int64_t window = CtcKeywordSpotter::maxModelSamples;
    int64_t rank = 1;
    auto type = MLMultiArrayDataType::float32;
    if (const auto* audio = melModel.modelDescription().input("audio")) {
        if (audio->multiArrayConstraint) {
            rank = std::ssize(audio->multiArrayConstraint->shape);
            if (audio->multiArrayConstraint->dataType == MLMultiArrayDataType::float16)
                type = MLMultiArrayDataType::float16;
        }
    }
    MLMultiArray audio(rank == 2 ? std::vector<int64_t>{1, window} : std::vector<int64_t>{window}, type);
    if (type == MLMultiArrayDataType::float32) {
        std::fill_n(audio.data<float>(), window, 0.0F);
        std::copy_n(samples.begin(), n, audio.data<float>());
    } else {
        // Half precision goes through setValueAt element by element, because the float samples
        // cannot be copied as a block into 16-bit storage.
        for (int64_t i = 0; i < window; ++i)
            audio.setValueAt(i, i < n ? static_cast<double>(samples[static_cast<std::size_t>(i)]) : 0.0);
    }
    return audio;
}

struct MelFeatures {
    MLMultiArray features;
    int64_t validLength = 0; // frames of the features that hold audio
};

// The mel model's features and their valid length: "mel_length" when given, else the last
// dimension; the third of a rank-4 output always.
MelFeatures melFeatures(const platform::ml::MLModel& melModel, const MLMultiArray& audio, int64_t n,
                        std::stop_token stop) {
    MLDictionaryFeatureProvider melInput;
    melInput.set("audio", MLFeatureValue(audio));
    // The model gets the real sample count beside the padded audio, so it can tell the two apart.
    melInput.set("audio_length", MLFeatureValue(int32Scalar(n)));
    const auto melOutputs = melModel.prediction(melInput, {}, stop);
    const auto features = outputArray(melOutputs, "melspectrogram_features");
    if (!features) throw processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    std::optional<int64_t> validLength;
    if (const auto length = outputArray(melOutputs, "mel_length"); length && length->count() > 0)
        validLength = static_cast<int64_t>(length->valueAt(0));
    else if (!features->shape().empty())
        validLength = features->shape().back();
    if (features->shape().size() == 4) validLength = features->shape()[2];
    // Reached without a length when the output has no dimensions and no mel_length came with it.
    // That case and a length below 1 stop here, before the encoder is run.
    if (!validLength || *validLength < 1) throw processingFailed("Invalid mel_length for CTC encoder input");
    return {*features, *validLength};
}

// The encoder's CTC head: the raw output, else the normalised one.
MLMultiArray ctcHeadOutput(const platform::ml::MLModel& encoder, const MelFeatures& mel,
                           std::stop_token stop) {
    MLDictionaryFeatureProvider encoderInput;
    encoderInput.set("melspectrogram_features", MLFeatureValue(mel.features));
    encoderInput.set("mel_length", MLFeatureValue(int32Scalar(mel.validLength)));
    MLMultiArray one({1, 1, 1, 1}, MLMultiArrayDataType::float16);
    one.setValueAt(0, 1.0);
    encoderInput.set("input_1", MLFeatureValue(one));
    const auto encoderOutputs = encoder.prediction(encoderInput, {}, stop);
    auto ctc = outputArray(encoderOutputs, "ctc_head_raw_output");
    // Either output may be used, because applyLogSoftmax is applied to whichever one arrives.
    if (!ctc) ctc = outputArray(encoderOutputs, "ctc_head_output");
    if (!ctc)
        throw processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    return *ctc;
}

// Frames x vocabulary from [1, T, V] or [1, V, 1, T], read through the strides.
CtcLogProbs rawLogits(const MLMultiArray& ctc) {
    const auto& shape = ctc.shape();
    int64_t frames = 0, vocabulary = 0;
    // A rank-4 output holds the vocabulary before the frames, so its indices are swapped below;
    // the result has one row per frame in both cases.
    if (shape.size() == 3) {
        frames = shape[1];
        vocabulary = shape[2];
    } else if (shape.size() == 4) {
        vocabulary = shape[1];
        frames = shape[3];
    } else {
        throw processingFailed("Unexpected CTC output rank: " + shapeText(shape));
    }
    CtcLogProbs raw;
    // No frames or no vocabulary is not an error: the empty result leads to a frame duration of 0
    // further on.
    if (frames < 1 || vocabulary < 1) return raw;
    raw.assign(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(vocabulary)));
    for (int64_t t = 0; t < frames; ++t)
        for (int64_t v = 0; v < vocabulary; ++v)
            raw[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)] =
                static_cast<float>(ctc.readStorage(shape.size() == 3 ? ctc.storageOffset({0, t, v})
                                                                     : ctc.storageOffset({0, v, 0, t})));
    return raw;
}

// A window shorter than the model's keeps the frames that cover its n samples (at least one).
CtcLogProbs trimmedToAudio(CtcLogProbs logProbs, int64_t n) {
    constexpr int64_t window = CtcKeywordSpotter::maxModelSamples;
    if (n < window && !logProbs.empty()) {
        // Frames are taken to be spread evenly over the window. If it has 100 frames and the audio
        // fills 25.5% of it, 25.5 is rounded up to 26, so the frame that holds the end of the
        // audio is kept.
        const double samplesPerFrame = static_cast<double>(window) / static_cast<double>(logProbs.size());
        const auto validFrames = static_cast<int64_t>(std::ceil(static_cast<double>(n) / samplesPerFrame));
        logProbs.resize(
            static_cast<std::size_t>(std::max<int64_t>(1, std::min(std::ssize(logProbs), validFrames))));
    }
    return logProbs;
}

} // namespace

// Both models must be present before audio is passed in, as computeWindowLogProbs dereferences
// them. The search on finished log-probabilities does not use them.
CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

// The order matters: the temperature scales the raw values, the softmax normalises them, and the
// bias then lowers the blank alone, so a biased frame no longer sums to 1. Values that are already
// log-probabilities pass through unchanged, apart from rounding, at temperature 1 and bias 0.
CtcLogProbs CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbs& rawLogits, int64_t blankId,
                                               float temperature, float blankBias) {
    CtcLogProbs frames = rawLogits;
    for (auto& frame : frames) {
        // The temperature must not be 0. Above 1 it flattens the distribution, below 1 it sharpens
        // it.
        if (temperature != 1.0F)
            for (float& v : frame) v /= temperature;
        logSoftmaxInPlace(frame);
        if (blankBias != 0.0F && blankId >= 0 && blankId < std::ssize(frame))
            frame[static_cast<std::size_t>(blankId)] -= blankBias;
    }
    return frames;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWindowLogProbs(std::span<const float> samples,
                                                                             std::stop_token stop) const {
    // Samples beyond one window are ignored here; computeLogProbs is the one that splits longer
    // audio.
    const int64_t n = std::min<int64_t>(std::ssize(samples), maxModelSamples);
    const auto mel =
        melFeatures(*models_.melSpectrogram, modelAudio(*models_.melSpectrogram, samples, n), n, stop);
    const auto ctc = ctcHeadOutput(*models_.encoder, mel, stop);
    auto logProbs = trimmedToAudio(applyLogSoftmax(rawLogits(ctc), blankId_, temperature_, blankBias_), n);
    CtcLogProbResult result;
    // Read before the frames are moved into the result below.
    result.totalFrames = std::ssize(logProbs);
    // Seconds per frame come from the audio used and the frames kept, not from the full window, so
    // the frames together span exactly the n samples. Without frames the duration is 0, which
    // computeLogProbs tests for.
    result.frameDuration = result.totalFrames == 0 ? 0.0
                                                   : static_cast<double>(n) /
                                                         static_cast<double>(result.totalFrames) / sampleRate;
    result.logProbs = std::move(logProbs);
    result.audioSamplesUsed = n;
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(std::span<const float> samples,
                                                                       std::stop_token stop) const {
    const int64_t total = std::ssize(samples);
    // Neighbouring windows share chunkOverlapSamples samples. The overlap must be smaller than the
    // window, or start would never move on.
    constexpr int64_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<CtcLogProbResult> windows;
    for (int64_t start = 0; start < total;) {
        const int64_t end = std::min(start + maxModelSamples, total);
        windows.push_back(computeWindowLogProbs(
            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), stop));
        // Stops once a window has reached the end; another step would only produce a window of
        // audio already covered. With a window of 10, an overlap of 2 and 25 samples, the windows
        // are 0 to 10, 8 to 18 and 16 to 25.
        if (start + maxModelSamples >= total) break;
        start += stride;
    }
    // The first window sets the frame duration for the whole result and is divided by below, so a
    // duration of 0 there gives an empty result whatever later windows hold.
    if (windows.empty() || !(windows.front().frameDuration > 0.0)) return {};
    const auto overlapFrames = static_cast<int64_t>(static_cast<double>(chunkOverlapSamples) / sampleRate /
                                                    windows.front().frameDuration);
    CtcLogProbs gathered;
    bool first = true;
    for (auto& window : windows) {
        if (window.logProbs.empty()) continue;
        if (first) {
            gathered = std::move(window.logProbs);
            first = false;
            continue;
        }
        const int64_t c = std::ssize(gathered), v = std::ssize(window.logProbs);
        // Limits the overlap to the frames both sides have. With 100 frames gathered, 100 in the
        // window and an overlap of 10, rows 90 to 99 are blended with the window's rows 0 to 9 and
        // its other 90 are appended, which makes 190.
        const int64_t k = std::min({overlapFrames, c, v});
        for (int64_t i = 0; i < k; ++i) {
            auto& into = gathered[static_cast<std::size_t>(c - k + i)];
            const auto& from = window.logProbs[static_cast<std::size_t>(i)];
            // The mean is taken on the logarithms, so -1 and -3 become -2, and the blended frame
            // is not normalised again.
            for (std::size_t e = 0; e < into.size() && e < from.size(); ++e)
                into[e] = (into[e] + from[e]) * 0.5F;
        }
        for (int64_t i = k; i < v; ++i)
            gathered.push_back(std::move(window.logProbs[static_cast<std::size_t>(i)]));
    }
    CtcLogProbResult result;
    result.totalFrames = std::ssize(gathered);
    result.logProbs = std::move(gathered);
    result.frameDuration = windows.front().frameDuration;
    result.audioSamplesUsed = total;
    return result;
}

// The divisor for averaging a term's score. Wildcards add nothing to the sum, so counting them
// would make a term look better than it is. The result can be 0, which callers have to handle
// before dividing.
int64_t CtcKeywordSpotter::scoredTokenCount(std::span<const int64_t> tokenIds) noexcept {
    return std::count_if(tokenIds.begin(), tokenIds.end(),
                         [](int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; });
}

// Fills the complete tables: cell (t, j) holds the best score of the first j tokens within the
// first t frames, with the frames of that alignment. Start frames count from 0 and ends are
// exclusive, so a single token on the first frame gives 0 and 1. alignLastColumn follows the same
// recurrence with two rows, so a change to one has to be made in the other.
CtcKeywordSpotter::AlignmentTables
CtcKeywordSpotter::keywordAlignment(std::span<const std::vector<float>> logProbs,
                                    std::span<const int64_t> tokenIds) {
    AlignmentTables tables;
    const int64_t frames = std::ssize(logProbs), tokens = std::ssize(tokenIds);
    tables.rows = frames + 1;
    tables.columns = tokens + 1;
    const auto cells = static_cast<std::size_t>(tables.rows * tables.columns);
    tables.scores.assign(cells, kUnreached);
    tables.matchStartFrames.assign(cells, 0);
    tables.matchEndFrames.assign(cells, 0);
    // No tokens cost nothing at any row, which lets a match begin at any frame without paying for
    // the audio before it.
    for (int64_t t = 0; t <= frames; ++t) tables.scores[tables.at(t, 0)] = 0.0F;

    for (int64_t t = 1; t <= frames; ++t) {
        const auto& frame = logProbs[static_cast<std::size_t>(t - 1)];
        const int64_t v = std::ssize(frame);
        for (int64_t j = 1; j <= tokens; ++j) {
            const int64_t k = tokenIds[static_cast<std::size_t>(j - 1)];
            // The diagonal cell places token j on this frame; the cell above keeps an alignment
            // that already ended earlier.
            const auto here = tables.at(t, j), stay = tables.at(t - 1, j), diagonal = tables.at(t - 1, j - 1);
            const float a = tables.scores[diagonal], s = tables.scores[stay];
            // The first token's frame travels along the diagonal; the first token starts it.
            const int64_t advanceStart = j == 1 ? t - 1 : tables.matchStartFrames[diagonal];
            if (k == ContextBiasingConstants::wildcardTokenId) {
                // The wildcard takes the frame without a cost. On a tie it advances, so its end
                // moves on to this frame.
                tables.scores[here] = std::max(a, s);
                if (a >= s) {
                    tables.matchStartFrames[here] = advanceStart;
                    tables.matchEndFrames[here] = t;
                } else {
                    tables.matchStartFrames[here] = tables.matchStartFrames[stay];
                    tables.matchEndFrames[here] = tables.matchEndFrames[stay];
                }
            } else if (k >= 0 && k < v) {
                const float e = frame[static_cast<std::size_t>(k)];
                const float c = std::max(e + a, e + s);
                // For values at or below 0, e + s cannot exceed s, so this passes only when
                // placing the token here beats the earlier alignment. With -1, -3 and -0.5 for a
                // one-token term, row 1 scores -1, row 2 keeps it, and row 3 replaces it with
                // -0.5, starting at frame 2. Equal scores keep the earlier alignment.
                if (s < c) {
                    tables.scores[here] = c;
                    tables.matchStartFrames[here] = advanceStart;
                    tables.matchEndFrames[here] = t;
                } else {
                    tables.scores[here] = s;
                    tables.matchStartFrames[here] = tables.matchStartFrames[stay];
                    tables.matchEndFrames[here] = tables.matchEndFrames[stay];
                }
            }
        }
    }
    return tables;
}

namespace {

// The last column of the alignment tables, row by row: the best score of the whole sequence
// within the first t frames and the frames of that alignment's first and last tokens. Rows are
// rolled, and each token reads its own column of log-probabilities (nullptr: a wildcard), so long
// audio is streamed once per term.
struct LastColumn {
    // Indexed by the number of frames seen, so each list has one entry more than there are frames
    // and entry 0 stays unreached.
    std::vector<float> scores;
    std::vector<int64_t> startFrames, endFrames;
};

// A null column means a wildcard only where reachable is true, so that flag has to be tested
// first. Every other cell keeps the score above it unless something at least as good replaces it,
// and so the scores of the last column never fall from one row to the next.
LastColumn alignLastColumn(const std::vector<const float*>& columns, const std::vector<bool>& reachable,
                           int64_t frames) {
    const auto tokens = static_cast<int64_t>(columns.size());
    const auto width = static_cast<std::size_t>(tokens + 1);
    std::vector<float> previous(width, kUnreached), current(width, kUnreached);
    std::vector<int64_t> previousStart(width, 0), currentStart(width, 0), previousEnd(width, 0),
        currentEnd(width, 0);
    // Column 0 must be 0 in both rows, since they trade places after every frame and the inner
    // loop starts at 1.
    previous[0] = current[0] = 0.0F;
    LastColumn out;
    out.scores.assign(static_cast<std::size_t>(frames + 1), kUnreached);
    out.startFrames.assign(static_cast<std::size_t>(frames + 1), 0);
    out.endFrames.assign(static_cast<std::size_t>(frames + 1), 0);
    for (int64_t t = 1; t <= frames; ++t) {
        for (int64_t j = 1; j <= tokens; ++j) {
            const auto jj = static_cast<std::size_t>(j);
            if (!reachable[jj - 1]) { // a token outside the vocabulary: the cell is never reached
                current[jj] = kUnreached;
                currentStart[jj] = currentEnd[jj] = 0;
                continue;
            }
            const float a = previous[jj - 1], s = previous[jj];
            const float* column = columns[jj - 1];
            bool advance = false;
            float score = s;
            if (!column) {
                score = std::max(a, s);
                advance = a >= s;
            } else {
                const float e = column[t - 1];
                const float c = std::max(e + a, e + s);
                advance = s < c;
                if (advance) score = c;
            }
            current[jj] = score;
            if (advance) {
                // The start is handed along the diagonal, so the last token ends up with the start
                // of the first one. previousStart still holds the row before, as the swap comes
                // after the inner loop.
                currentStart[jj] = j == 1 ? t - 1 : previousStart[jj - 1];
                currentEnd[jj] = t;
            } else {
                currentStart[jj] = previousStart[jj];
                currentEnd[jj] = previousEnd[jj];
            }
        }
        const auto last = static_cast<std::size_t>(tokens);
        out.scores[static_cast<std::size_t>(t)] = current[last];
        out.startFrames[static_cast<std::size_t>(t)] = currentStart[last];
        out.endFrames[static_cast<std::size_t>(t)] = currentEnd[last];
        std::swap(previous, current);
        std::swap(previousStart, currentStart);
        std::swap(previousEnd, currentEnd);
    }
    return out;
}

// Token columns of log-probabilities whose frames are rows: one contiguous copy per token id,
// gathered on first use.
class TokenColumns {
public:
    // Keeps a view, not a copy, so the frames must outlive every call of columnsOf.
    explicit TokenColumns(std::span<const std::vector<float>> logProbs) : logProbs_(logProbs) {}

    // Fills both lists with one entry per token. The pointers lead into the cache and stay valid
    // as long as this object does: a growing unordered_map does not move its elements, and a
    // filled column is not changed again.
    void columnsOf(std::span<const int64_t> tokenIds, std::vector<const float*>& columns,
                   std::vector<bool>& reachable) {
        columns.clear();
        reachable.clear();
        for (const auto k : tokenIds) {
            if (k == ContextBiasingConstants::wildcardTokenId) {
                columns.push_back(nullptr);
                reachable.push_back(true);
                continue;
            }
            // The entry is made even for an id that cannot be used. It then stays empty, so a
            // later lookup finds it and does not scan the frames again.
            auto [found, inserted] = cache_.try_emplace(k);
            if (inserted && k >= 0) {
                // A frame too short for the token makes its cell unreachable there; frames of one
                // model all have the vocabulary's length, so a column is all or nothing here.
                bool everywhere = true;
                for (const auto& frame : logProbs_) everywhere = everywhere && k < std::ssize(frame);
                if (everywhere) {
                    found->second.reserve(logProbs_.size());
                    for (const auto& frame : logProbs_)
                        found->second.push_back(frame[static_cast<std::size_t>(k)]);
                }
            }
            // An empty column normally marks an unusable token. When there are no frames every
            // column is empty, and the token still counts as usable.
            const bool usable = !found->second.empty() || logProbs_.empty();
            columns.push_back(usable ? found->second.data() : nullptr);
            reachable.push_back(usable);
        }
    }

private:
    std::span<const std::vector<float>> logProbs_;
    std::unordered_map<int64_t, std::vector<float>> cache_;
};

// Searches one window that starts at frame lo. Frame numbers from the alignment are relative to
// the window, so lo is added on the way out.
CtcKeywordSpotter::KeywordMatch bestInWindow(TokenColumns& columnsOfWindow, std::span<const int64_t> tokenIds,
                                             int64_t lo, int64_t frames) {
    std::vector<const float*> columns;
    std::vector<bool> reachable;
    columnsOfWindow.columnsOf(tokenIds, columns, reachable);
    const int64_t tokens = std::ssize(tokenIds);
    const auto last = alignLastColumn(columns, reachable, frames);
    float best = kUnreached;
    int64_t bestRow = 0;
    // Each token needs a frame of its own, so rows before this one cannot hold the whole term. The
    // strict comparison keeps the first row that reached the best score.
    for (int64_t t = tokens; t <= frames; ++t) {
        const float score = last.scores[static_cast<std::size_t>(t)];
        if (score > best) {
            best = score;
            bestRow = t;
        }
    }
    const int64_t scored = CtcKeywordSpotter::scoredTokenCount(tokenIds);
    const auto row = static_cast<std::size_t>(bestRow);
    // A total of -6 over three tokens, one of them a wildcard, gives -3. If no row was reached,
    // bestRow is still 0 and both frames equal lo.
    return {scored >= 1 ? best / static_cast<float>(scored) : best, lo + last.startFrames[row],
            lo + last.endFrames[row]};
}

std::vector<CtcKeywordSpotter::KeywordMatch> matchesOf(TokenColumns& allColumns,
                                                       std::span<const int64_t> tokenIds, int64_t frames,
                                                       bool mergeOverlapping, float threshold) {
    const int64_t tokens = std::ssize(tokenIds);
    // Nothing can match without tokens or with fewer frames than tokens.
    if (tokens == 0 || frames == 0 || frames < tokens) return {};
    std::vector<const float*> columns;
    std::vector<bool> reachable;
    allColumns.columnsOf(tokenIds, columns, reachable);
    const auto last = alignLastColumn(columns, reachable, frames);
    const int64_t scored = CtcKeywordSpotter::scoredTokenCount(tokenIds);
    // A term made only of wildcards has no scored token and is divided by 1 instead of 0.
    const float d = scored > 0 ? static_cast<float>(scored) : 1.0F;
    const auto normalised = [&](int64_t t) { return last.scores[static_cast<std::size_t>(t)] / d; };
    const auto match = [&](int64_t t, float score) {
        return CtcKeywordSpotter::KeywordMatch{score, last.startFrames[static_cast<std::size_t>(t)],
                                               last.endFrames[static_cast<std::size_t>(t)]};
    };
    std::vector<CtcKeywordSpotter::KeywordMatch> matches;
    for (int64_t t = tokens; t <= frames; ++t) {
        const float cur = normalised(t);
        // Neighbours outside the range count as unreached, so the final row can qualify though
        // nothing follows it. With one token, row scores of -4, -2, -2 and a threshold of -3, row
        // 3 is taken; its stored frames are still those of the alignment that first earned -2.
        const float prev = t > tokens ? normalised(t - 1) : kUnreached;
        const float next = t < frames ? normalised(t + 1) : kUnreached;
        // Dividing kUnreached by 2 or more gives a larger number, so comparing with the neighbours
        // alone would let an unreached row through; the threshold is what holds it back.
        if (prev <= cur && next < cur && cur >= threshold) matches.push_back(match(t, cur));
    }
    if (matches.empty()) {
        float best = kUnreached;
        int64_t bestRow = 0;
        for (int64_t t = tokens; t <= frames; ++t)
            if (normalised(t) > best) {
                best = normalised(t);
                bestRow = t;
            }
        if (bestRow > 0 && best >= threshold) matches.push_back(match(bestRow, best));
    }
    if (!mergeOverlapping) return matches;
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
    std::vector<CtcKeywordSpotter::KeywordMatch> merged;
    for (const auto& m : matches) {
        if (merged.empty() || merged.back().endFrame < m.startFrame) {
            merged.push_back(m);
            continue;
        }
        auto& kept = merged.back();
        const int64_t start = m.score > kept.score ? m.startFrame : kept.startFrame;
        kept = {std::max(kept.score, m.score), start, std::max(kept.endFrame, m.endFrame)};
    }
    return merged;
}

} // namespace

// Limits the search to the frames from windowStartFrame up to, but not including, windowEndFrame,
// cut to those that exist: with 50 frames, a window of -5 to 80 becomes 0 to 50. The returned
// frames count from the start of logProbs, not of the window.
CtcKeywordSpotter::KeywordMatch
CtcKeywordSpotter::bestKeywordMatch(std::span<const std::vector<float>> logProbs,
                                    std::span<const int64_t> tokenIds, int64_t windowStartFrame,
                                    int64_t windowEndFrame) {
    const int64_t tokens = std::ssize(tokenIds);
    const int64_t lo = std::max<int64_t>(windowStartFrame, 0);
    const int64_t hi = std::min<int64_t>(std::ssize(logProbs), windowEndFrame);
    // -infinity says that no search was possible. A search that fails to reach the last token
    // gives a finite but extremely low score, so callers should compare with a threshold rather
    // than test for -infinity.
    if (tokens == 0 || hi <= lo || hi - lo < tokens) return {kNegativeInfinity, lo, lo};
    TokenColumns columns(logProbs.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)));
    return bestInWindow(columns, tokenIds, lo, hi - lo);
}

// Gathers token columns for this one call. For many terms over the same audio,
// spotKeywordsFromLogProbs shares them between the terms instead.
std::vector<CtcKeywordSpotter::KeywordMatch>
CtcKeywordSpotter::findKeywordMatches(std::span<const std::vector<float>> logProbs,
                                      std::span<const int64_t> tokenIds, bool mergeOverlapping,
                                      float threshold) {
    TokenColumns columns(logProbs);
    return matchesOf(columns, tokenIds, std::ssize(logProbs), mergeOverlapping, threshold);
}

CtcKeywordSpotter::SpotKeywordsResult
CtcKeywordSpotter::spotKeywordsFromLogProbs(CtcLogProbs logProbs, double frameDuration,
                                            const CustomVocabularyContext& vocabulary,
                                            std::optional<float> minScore) {
    SpotKeywordsResult result;
    if (logProbs.empty()) return result;
    const int64_t total = std::ssize(logProbs);
    // Every term reads the columns of its tokens; each column is gathered once.
    TokenColumns columns(logProbs);
    for (const auto& term : vocabulary.terms) {
        // Terms that are too short or have no tokens are passed over without an error and simply
        // yield no detections.
        if (characterLength(term.text) < vocabulary.minTermLength) continue;
        const auto* tokens = term.scoringTokens();
        if (!tokens || tokens->empty()) continue;
        // Longer terms get a lower bar: with a minScore of -5, a term of five tokens has to reach
        // -7, while terms of up to three need the full -5. Wildcards count towards this length,
        // though not in the score. The default threshold is not relaxed.
        const float threshold =
            minScore ? *minScore - ContextBiasingConstants::thresholdRelaxationPerToken *
                                       static_cast<float>(std::max<int64_t>(
                                           0, std::ssize(*tokens) -
                                                  ContextBiasingConstants::baselineTokenCountForThreshold))
                     : ContextBiasingConstants::defaultMinSpotterScore;
        // Detections follow the order of the terms, not of time. The end frame is exclusive, so
        // multiplied by the frame duration it gives the moment the last token's frame ends.
        for (const auto& match : matchesOf(columns, *tokens, total, true, threshold))
            result.detections.push_back({term, match.score, total, match.startFrame, match.endFrame,
                                         static_cast<double>(match.startFrame) * frameDuration,
                                         static_cast<double>(match.endFrame) * frameDuration});
    }
    // Moved only after the last term, because the columns are gathered from these frames as terms
    // ask for them.
    result.logProbs = std::move(logProbs);
    result.frameDuration = frameDuration;
    result.totalFrames = total;
    return result;
}

// Goes from audio to detections in one call and hands the log-probabilities back with them. Empty
// audio returns at once, without running a model.
CtcKeywordSpotter::SpotKeywordsResult
CtcKeywordSpotter::spotKeywordsWithLogProbs(std::span<const float> samples,
                                            const CustomVocabularyContext& vocabulary,
                                            std::optional<float> minScore, std::stop_token stop) const {
    if (samples.empty()) return {};
    // Audio of exactly one window still takes the direct route; only longer audio is split and
    // joined.
    auto computed = std::ssize(samples) > maxModelSamples ? computeLogProbs(samples, stop)
                                                          : computeWindowLogProbs(samples, stop);
    return spotKeywordsFromLogProbs(std::move(computed.logProbs), computed.frameDuration, vocabulary,
                                    minScore);
}

} // namespace corvandeli
