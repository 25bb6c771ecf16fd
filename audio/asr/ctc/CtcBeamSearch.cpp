/*
 * Turns per-frame log-probabilities into text by two routes that both end in decodeCtcTokenIds.
 * The beam search carries a list of hypotheses from frame to frame: each is extended by blank and
 * by the frame's strongest tokens, equal prefixes are merged in a BeamSet, and the list is sorted
 * and cut before the next frame. wordStep keeps the word state beside the acoustic scores, and a
 * word is scored only once the next one opens or the frames end. The greedy decoders keep just the
 * best id of each frame.
 */
#include "audio/asr/ctc/CtcBeamSearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/text/StringUtils.hpp"

namespace corvandeli {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// The standard library has no hash for vectors. Ids are folded in one after another, so their
// order counts; a collision only costs time, since the map still compares whole prefixes.
struct PrefixHash {
    std::size_t operator()(const std::vector<int64_t>& prefix) const noexcept {
        std::size_t h = 1469598103934665603ULL;
        for (const auto id : prefix) h = (h ^ static_cast<std::size_t>(id)) * 1099511628211ULL;
        return h;
    }
};

// Beams in insertion order, one per prefix.
class BeamSet {
public:
    // Different paths can lead to one prefix, and their probabilities must be summed before the
    // list is cut. Only the two acoustic scores are merged: the word state and lmScore follow from
    // the prefix alone, so those of the first beam hold for the later ones too.
    void add(CtcBeam beam) {
        const auto [found, inserted] = index_.try_emplace(beam.prefix, beams_.size());
        if (inserted) {
            beams_.push_back(std::move(beam));
            return;
        }
        auto& existing = beams_[found->second];
        existing.pBlank = logAddExp(existing.pBlank, beam.pBlank);
        existing.pNonBlank = logAddExp(existing.pNonBlank, beam.pNonBlank);
    }
    // The index still holds the old positions afterwards, so a set is finished once its beams are
    // taken; the search builds a new one for each frame.
    std::vector<CtcBeam> take() { return std::move(beams_); }

private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<std::vector<int64_t>, std::size_t, PrefixHash> index_;
};

// What one more token does to a beam's word state: the score to add, the pieces of the word now
// open, and the last completed word.
struct WordStep {
    float delta = 0.0F;
    std::vector<std::string> pieces;
    std::optional<std::string> prev;
};

std::string joined(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& piece : pieces) word += piece;
    return word;
}

// A piece with the word mark closes the open word and starts another. With pieces "he", "llo" and
// the token "▁wor", "hello" is scored against the word before it, prev becomes "hello" and the
// open pieces become just "wor".
WordStep wordStep(const CtcBeam& beam, int64_t token, const std::map<int64_t, std::string>& vocabulary,
                  const CtcBeamSearchOptions& options) {
    if (!options.lm) return {0.0F, beam.wordPieces, beam.prevWord};
    // An id without a vocabulary entry acts as an empty piece: it lengthens the prefix but leaves
    // the spelling of the open word as it was.
    const auto found = vocabulary.find(token);
    const std::string piece = found == vocabulary.end() ? std::string() : found->second;
    if (!piece.starts_with(StringUtils::kWordMark)) {
        WordStep step{0.0F, beam.wordPieces, beam.prevWord};
        step.pieces.push_back(piece);
        return step;
    }
    WordStep step{0.0F, {}, beam.prevWord};
    const std::string word = joined(beam.wordPieces);
    // No word is open at the first mark or after a bare "▁", so nothing is scored then and the
    // previous word is kept.
    if (!word.empty()) {
        step.delta = options.lmWeight * options.lm->score(word, beam.prevWord ? &*beam.prevWord : nullptr) +
                     options.wordBonus;
        step.prev = word;
    }
    std::string rest = piece.substr(StringUtils::kWordMark.size());
    if (!rest.empty()) step.pieces.push_back(std::move(rest));
    return step;
}

std::vector<std::vector<float>> framesOf(const platform::ml::MLMultiArray& array) {
    const auto& shape = array.shape();
    // Checked before the raw pointer is taken, because the copy below steps through memory by t *
    // width and would read the wrong values from any other layout.
    if (shape.size() != 3 || shape[0] != 1 ||
        array.dataType() != platform::ml::MLMultiArrayDataType::float32 || !array.isContiguous())
        throw ASRError(ASRError::Kind::processingFailed,
                       "CTC log-probabilities must be a contiguous float32 array [1, T, V]");
    const int64_t frames = shape[1], width = shape[2];
    const float* data = array.data<float>();
    std::vector<std::vector<float>> out(static_cast<std::size_t>(frames));
    for (int64_t t = 0; t < frames; ++t)
        out[static_cast<std::size_t>(t)].assign(data + t * width, data + (t + 1) * width);
    return out;
}

} // namespace

float logAddExp(float a, float b) noexcept {
    if (a == kNegativeInfinity) return b;
    if (b == kNegativeInfinity) return a;
    // Taking out the larger value keeps both exponents at or below 0, so exp cannot overflow. The
    // early returns matter too: with both inputs at -infinity, a - m would be NaN.
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string ctcBeamSearch(std::span<const std::vector<float>> logProbs,
                          const std::map<int64_t, std::string>& vocabulary,
                          const CtcBeamSearchOptions& options) {
    if (logProbs.empty() || logProbs.front().empty()) return {};
    const auto width = static_cast<int64_t>(logProbs.front().size());
    std::vector<CtcBeam> beams(1);
    // The empty prefix starts as if a blank had just been seen, with log-probability 0 for blank
    // and none for a token.
    beams.front().pNonBlank = kNegativeInfinity;
    std::vector<int64_t> candidates;
    for (const auto& frame : logProbs) {
        const float blank = options.blankId >= 0 && options.blankId < std::ssize(frame)
                                ? frame[static_cast<std::size_t>(options.blankId)]
                                : kNegativeInfinity;
        candidates.clear();
        // Ids run up to the first frame's length, so later frames must be at least that long.
        for (int64_t id = 0; id < width; ++id)
            if (id != options.blankId) candidates.push_back(id);
        const auto k = static_cast<std::size_t>(
            std::clamp<int64_t>(options.tokenCandidates, 0, static_cast<int64_t>(candidates.size())));
        // The first k of a stable descending sort: equal values keep ascending id order.
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k),
                          candidates.end(), [&](int64_t a, int64_t b) {
                              const float fa = frame[static_cast<std::size_t>(a)],
                                          fb = frame[static_cast<std::size_t>(b)];
                              return fa > fb || (!(fb > fa) && a < b);
                          });
        BeamSet next;
        for (const auto& beam : beams) {
            const float a = beam.totalAcoustic();
            // A blank leaves the prefix alone, whichever way the beam ended before.
            next.add(
                {beam.prefix, a + blank, kNegativeInfinity, beam.lmScore, beam.wordPieces, beam.prevWord});
            const bool hasLast = !beam.prefix.empty();
            const int64_t last = hasLast ? beam.prefix.back() : 0;
            for (std::size_t c = 0; c < k; ++c) {
                const int64_t u = candidates[c];
                const float lp = frame[static_cast<std::size_t>(u)];
                auto step = wordStep(beam, u, vocabulary, options);
                auto extended = beam.prefix;
                extended.push_back(u);
                // A repeated token has two readings. Straight after itself it is the same label
                // held longer, so only pNonBlank feeds the unchanged prefix; after a blank it is a
                // new label, so only pBlank feeds the longer one.
                if (hasLast && last == u) {
                    next.add({beam.prefix, kNegativeInfinity, beam.pNonBlank + lp, beam.lmScore,
                              beam.wordPieces, beam.prevWord});
                    next.add({std::move(extended), kNegativeInfinity, beam.pBlank + lp,
                              beam.lmScore + step.delta, std::move(step.pieces), std::move(step.prev)});
                } else {
                    next.add({std::move(extended), kNegativeInfinity, a + lp, beam.lmScore + step.delta,
                              std::move(step.pieces), std::move(step.prev)});
                }
            }
        }
        beams = next.take();
        std::stable_sort(beams.begin(), beams.end(),
                         [](const CtcBeam& x, const CtcBeam& y) { return x.total() > y.total(); });
        // The clamp makes this a cut only. Growing the list would add default beams, whose scores
        // of 0 would beat real ones. A width of 0 leaves no beams, and the result is then empty
        // text.
        beams.resize(static_cast<std::size_t>(std::clamp<int64_t>(options.beamWidth, 0, std::ssize(beams))));
    }
    // The last word has no following mark to close it, so it is scored here. This can change the
    // order of the beams, which is why the best one is searched for again below.
    if (options.lm) {
        for (auto& beam : beams) {
            const std::string word = joined(beam.wordPieces);
            if (word.empty()) continue;
            beam.lmScore +=
                options.lmWeight * options.lm->score(word, beam.prevWord ? &*beam.prevWord : nullptr) +
                options.wordBonus;
        }
    }
    const CtcBeam* best = nullptr;
    for (const auto& beam : beams)
        if (!best || beam.total() > best->total()) best = &beam;
    return best ? decodeCtcTokenIds(best->prefix, vocabulary) : std::string();
}

std::string ctcBeamSearch(const platform::ml::MLMultiArray& logProbs,
                          const std::map<int64_t, std::string>& vocabulary,
                          const CtcBeamSearchOptions& options) {
    const auto frames = framesOf(logProbs);
    return ctcBeamSearch(std::span<const std::vector<float>>(frames), vocabulary, options);
}

std::string ctcGreedyDecode(std::span<const std::vector<float>> logProbs,
                            const std::map<int64_t, std::string>& vocabulary, int64_t blankId) {
    std::vector<int64_t> ids;
    int64_t previous = -1;
    for (const auto& frame : logProbs) {
        if (frame.empty()) continue;
        const auto id = static_cast<int64_t>(std::max_element(frame.begin(), frame.end()) - frame.begin());
        // Blanks also update previous, so ids 0, 0, blank, 0 give the labels 0, 0: the repeat
        // collapses, while the one after the blank counts again.
        if (id != blankId && id != previous) ids.push_back(id);
        previous = id;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::ml::MLMultiArray& logProbs,
                            const std::map<int64_t, std::string>& vocabulary, int64_t blankId) {
    const auto& shape = logProbs.shape();
    if (shape.size() != 3)
        throw ASRError(ASRError::Kind::processingFailed,
                       "CTC log-probabilities must have the shape [1, T, V]");
    std::vector<int64_t> ids;
    int64_t previous = -1;
    for (int64_t t = 0; t < shape[1]; ++t) {
        int64_t id = 0;
        double best = -std::numeric_limits<double>::infinity();
        for (int64_t v = 0; v < shape[2]; ++v) {
            // Values are read one at a time through their storage offsets, so unlike the beam
            // search this form does not need a contiguous array.
            const double value = logProbs.readStorage(logProbs.storageOffset({0, t, v}));
            if (value > best) {
                best = value;
                id = v;
            }
        }
        if (id != blankId && id != previous) ids.push_back(id);
        previous = id;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string decodeCtcTokenIds(std::span<const int64_t> ids,
                              const std::map<int64_t, std::string>& vocabulary) {
    // Ids without an entry are skipped. Trimming comes after the marks are replaced, so "▁a" and
    // "▁b" give " a b" and then "a b".
    std::string text;
    for (const auto id : ids)
        if (const auto found = vocabulary.find(id); found != vocabulary.end()) text += found->second;
    return StringUtils::trimmingSpacesAndTabs(StringUtils::replaceWordMarks(text));
}

} // namespace corvandeli
