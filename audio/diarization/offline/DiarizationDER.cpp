/*
 * Scores a speaker timeline against a reference by cutting time into frames of frameStep seconds
 * and counting errors per frame. compute validates its input, numbers the speakers, fills one
 * activity matrix per side and counts the frames each speaker pair shares. hungarian turns those
 * counts into a one-to-one mapping, which decides what counts as confusion. Frames near reference
 * boundaries are left out of the error counts, though they still help choose the mapping.
 */
#include "audio/diarization/offline/DiarizationDER.hpp"

#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace corvandeli {

namespace {

using Kind = OfflineDiarizationError::Kind;

// Frames of booleans for every speaker beyond this would not fit in memory anyway.
constexpr double kMaximumFrames = 1.0e9;

// index and labels are inverses, numbered from 0 by first appearance: adding B, A, B returns 0, 1,
// 0.
struct SpeakerTable {
    std::map<std::string, int64_t> index;
    std::vector<std::string> labels;

    int64_t add(const std::string& label) {
        const auto [entry, inserted] = index.try_emplace(label, std::ssize(labels));
        if (inserted) labels.push_back(label);
        return entry->second;
    }
};

// Rounds to the nearest frame, halves going down: 2.5 gives 2 and 2.6 gives 3. Used for both ends
// of a half-open range, it makes a frame active when its midpoint is at or after the start and
// before the end.
int64_t roundedFrame(double seconds, double frameStep) {
    return static_cast<int64_t>(std::ceil(seconds / frameStep - 0.5));
}

// Minimum-cost assignment (rows to columns) on an n x n integer matrix: shortest augmenting
// paths with row and column potentials, lowest column first on ties.
std::vector<int64_t> hungarian(const std::vector<int64_t>& cost, int64_t n) {
    constexpr int64_t kInfinity = (int64_t{1} << 61) - 1;
    std::vector<int64_t> u(static_cast<std::size_t>(n + 1), 0), v(static_cast<std::size_t>(n + 1), 0);
    // Rows and columns count from 1, because 0 in columnRow marks a free column and column 0 is a
    // dummy holding the row being placed.
    std::vector<int64_t> columnRow(static_cast<std::size_t>(n + 1), 0),
        way(static_cast<std::size_t>(n + 1), 0);
    for (int64_t i = 1; i <= n; ++i) {
        columnRow[0] = i;
        int64_t j0 = 0;
        std::vector<int64_t> minimum(static_cast<std::size_t>(n + 1), kInfinity);
        std::vector<char> used(static_cast<std::size_t>(n + 1), 0);
        // Adds the unused column of least reduced cost until a free one is reached. At most i - 1
        // of the n columns are taken, so one exists.
        do {
            used[static_cast<std::size_t>(j0)] = 1;
            const int64_t i0 = columnRow[static_cast<std::size_t>(j0)];
            int64_t delta = kInfinity;
            int64_t j1 = 0;
            for (int64_t j = 1; j <= n; ++j) {
                if (used[static_cast<std::size_t>(j)]) continue;
                const int64_t reduced = cost[static_cast<std::size_t>((i0 - 1) * n + (j - 1))] -
                                        u[static_cast<std::size_t>(i0)] - v[static_cast<std::size_t>(j)];
                if (reduced < minimum[static_cast<std::size_t>(j)]) {
                    minimum[static_cast<std::size_t>(j)] = reduced;
                    way[static_cast<std::size_t>(j)] = j0;
                }
                if (minimum[static_cast<std::size_t>(j)] < delta) {
                    delta = minimum[static_cast<std::size_t>(j)];
                    j1 = j;
                }
            }
            // Raises the potentials so that the chosen column's reduced cost becomes 0 while
            // matched pairs stay at 0. minimum drops by the same delta, which spares recomputing
            // it for earlier rows.
            for (int64_t j = 0; j <= n; ++j) {
                if (used[static_cast<std::size_t>(j)]) {
                    u[static_cast<std::size_t>(columnRow[static_cast<std::size_t>(j)])] += delta;
                    v[static_cast<std::size_t>(j)] -= delta;
                } else {
                    minimum[static_cast<std::size_t>(j)] -= delta;
                }
            }
            j0 = j1;
        } while (columnRow[static_cast<std::size_t>(j0)] != 0);
        // Walks back along way to the dummy, shifting each row one column along the path, so row i
        // gets a column and earlier rows keep one.
        do {
            const int64_t j1 = way[static_cast<std::size_t>(j0)];
            columnRow[static_cast<std::size_t>(j0)] = columnRow[static_cast<std::size_t>(j1)];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int64_t> rowColumn(static_cast<std::size_t>(n), 0);
    for (int64_t j = 1; j <= n; ++j)
        rowColumn[static_cast<std::size_t>(columnRow[static_cast<std::size_t>(j)] - 1)] = j - 1;
    return rowColumn;
}

void checkTime(double seconds, double frameStep) {
    if (std::isnan(seconds)) return; // passed over, as a NaN end never extends the timeline
    // The bound also keeps later casts to int64_t in range. A quotient overflowing to infinity
    // fails the comparison too. Negative times within the bound pass and are clipped to frame 0
    // later.
    if (!std::isfinite(seconds) || !(std::abs(seconds / frameStep) < kMaximumFrames))
        throw OfflineDiarizationError(
            Kind::invalidConfiguration,
            "DiarizationDER: a segment time is infinite or too large for the frame step");
}

} // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& reference,
                                  const std::vector<DERSpeakerSegment>& hypothesis, double frameStep,
                                  double collar) {
    // The negated comparison rejects NaN as well.
    if (!(frameStep > 0) || !std::isfinite(frameStep))
        throw OfflineDiarizationError(Kind::invalidConfiguration,
                                      "DiarizationDER: frameStep must be a positive finite number");
    if (!(collar >= 0) || !std::isfinite(collar))
        throw OfflineDiarizationError(Kind::invalidConfiguration,
                                      "DiarizationDER: collar must be a finite number of at least 0");
    for (const auto* list : {&reference, &hypothesis}) {
        for (const auto& segment : *list) {
            checkTime(segment.start, frameStep);
            checkTime(segment.end, frameStep);
        }
    }
    if (!(collar / frameStep < kMaximumFrames))
        throw OfflineDiarizationError(Kind::invalidConfiguration,
                                      "DiarizationDER: collar too large for the frame step");

    SpeakerTable referenceSpeakers, hypothesisSpeakers;
    for (const auto& segment : reference) referenceSpeakers.add(segment.speaker);
    for (const auto& segment : hypothesis) hypothesisSpeakers.add(segment.speaker);
    const int64_t r = std::ssize(referenceSpeakers.labels);
    const int64_t h = std::ssize(hypothesisSpeakers.labels);

    double lastEnd = 0.0;
    for (const auto* list : {&reference, &hypothesis}) {
        for (const auto& segment : *list) {
            if (segment.end > lastEnd) lastEnd = segment.end;
        }
    }
    // The extra frame keeps the count at 1 or more even if no segment ends after 0. A last end of
    // 1.0 with step 0.25 gives 4 + 1 = 5.
    const int64_t frames = static_cast<int64_t>(std::ceil(lastEnd / frameStep)) + 1;
    if (r == 0 && h == 0) return {};
    // A matrix cell takes one byte, so this bounds both activity matrices together before they are
    // allocated.
    if (static_cast<double>(frames) * static_cast<double>(std::max<int64_t>(r + h, 1)) > kMaximumFrames)
        throw OfflineDiarizationError(Kind::invalidConfiguration,
                                      "DiarizationDER: too many frames for the number of speakers");

    const auto activity = [&](const std::vector<DERSpeakerSegment>& segments, SpeakerTable& table,
                              int64_t count) {
        std::vector<char> active(static_cast<std::size_t>(frames * count), 0);
        for (const auto& segment : segments) {
            // Skips empty and reversed segments, and NaN times, which must not reach the integer
            // cast in roundedFrame.
            if (!(segment.start < segment.end)) continue;
            const int64_t speaker = table.index.at(segment.speaker);
            const int64_t a = std::max<int64_t>(roundedFrame(segment.start, frameStep), 0);
            const int64_t b = std::min<int64_t>(roundedFrame(segment.end, frameStep), frames);
            for (int64_t f = a; f < b; ++f) active[static_cast<std::size_t>(f * count + speaker)] = 1;
        }
        return active;
    };
    const auto referenceActive = activity(reference, referenceSpeakers, r);
    const auto hypothesisActive = activity(hypothesis, hypothesisSpeakers, h);

    std::vector<int64_t> overlap(static_cast<std::size_t>(h * r), 0);
    for (int64_t f = 0; f < frames; ++f) {
        for (int64_t hs = 0; hs < h; ++hs) {
            if (!hypothesisActive[static_cast<std::size_t>(f * h + hs)]) continue;
            for (int64_t rs = 0; rs < r; ++rs) {
                if (referenceActive[static_cast<std::size_t>(f * r + rs)])
                    ++overlap[static_cast<std::size_t>(hs * r + rs)];
            }
        }
    }

    const int64_t n = std::max(r, h);
    const int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // Padding cells cost as much as a pair with no overlap. Subtracting from the largest overlap
    // turns the maximum into a minimum: overlaps {5, 2} and {4, 0} become costs {0, 3} and {1, 5},
    // so the crossed pairing wins at 4 against 5, sharing 6 frames instead of 5.
    std::vector<int64_t> cost(static_cast<std::size_t>(n * n), largest);
    for (int64_t hs = 0; hs < h; ++hs) {
        for (int64_t rs = 0; rs < r; ++rs)
            cost[static_cast<std::size_t>(hs * n + rs)] =
                largest - overlap[static_cast<std::size_t>(hs * r + rs)];
    }
    const auto assignment = hungarian(cost, n);
    std::vector<int64_t> mapped(static_cast<std::size_t>(h), -1);
    DERResult result;
    for (int64_t hs = 0; hs < h; ++hs) {
        const int64_t rs = assignment[static_cast<std::size_t>(hs)];
        // A column of r or more is padding and must be ruled out before overlap is indexed. A pair
        // sharing no frames is left unmapped at -1.
        if (rs < r && overlap[static_cast<std::size_t>(hs * r + rs)] > 0) {
            mapped[static_cast<std::size_t>(hs)] = rs;
            result.mapping[hypothesisSpeakers.labels[static_cast<std::size_t>(hs)]] =
                referenceSpeakers.labels[static_cast<std::size_t>(rs)];
        }
    }

    std::vector<char> scored(static_cast<std::size_t>(frames), 1);
    if (collar > 0) {
        for (const auto& segment : reference) {
            if (!(segment.start < segment.end)) continue;
            for (const double boundary : {segment.start, segment.end}) {
                // collar is the full width, half on each side, rounded outward to whole frames. A
                // boundary at 2.0 with collar 0.5 and step 0.25 removes frames 7 and 8.
                const auto from = std::max<int64_t>(
                    static_cast<int64_t>(std::floor((boundary - collar / 2) / frameStep)), 0);
                const auto to = std::min<int64_t>(
                    static_cast<int64_t>(std::ceil((boundary + collar / 2) / frameStep)), frames);
                for (int64_t f = from; f < to; ++f) scored[static_cast<std::size_t>(f)] = 0;
            }
        }
    }

    int64_t missed = 0, falseAlarm = 0, confusion = 0, referenceFrames = 0;
    for (int64_t f = 0; f < frames; ++f) {
        if (!scored[static_cast<std::size_t>(f)]) continue;
        int64_t nRef = 0, nHyp = 0, nCorrect = 0;
        for (int64_t rs = 0; rs < r; ++rs) nRef += referenceActive[static_cast<std::size_t>(f * r + rs)];
        for (int64_t hs = 0; hs < h; ++hs) {
            if (!hypothesisActive[static_cast<std::size_t>(f * h + hs)]) continue;
            ++nHyp;
            const int64_t rs = mapped[static_cast<std::size_t>(hs)];
            if (rs >= 0 && referenceActive[static_cast<std::size_t>(f * r + rs)]) ++nCorrect;
        }
        // Two reference speakers against one hypothesis speaker mapped to neither give 1 missed
        // and 1 confusion. The mapping is one-to-one, so nCorrect exceeds neither count and
        // confusion never goes negative.
        missed += std::max<int64_t>(nRef - nHyp, 0);
        falseAlarm += std::max<int64_t>(nHyp - nRef, 0);
        confusion += std::min(nRef, nHyp) - nCorrect;
        referenceFrames += nRef;
    }
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.miss = static_cast<double>(missed) * frameStep;
    result.totalRefSpeech = static_cast<double>(referenceFrames) * frameStep;
    // Overlapping reference speakers each add to the denominator, and false alarms can push der
    // above 1. Without scored reference speech der keeps its initial value.
    if (result.totalRefSpeech > 0)
        result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
    return result;
}

} // namespace corvandeli

std::size_t std::hash<corvandeli::DERSpeakerSegment>::operator()(
    const corvandeli::DERSpeakerSegment& segment) const noexcept {
    // +0.0 turns -0.0 into 0.0, which compares equal, so both hash alike.
    const std::size_t a = std::hash<std::string>{}(segment.speaker);
    const std::size_t b = std::hash<double>{}(segment.start + 0.0);
    const std::size_t c = std::hash<double>{}(segment.end + 0.0);
    // Different multipliers keep equal start and end hashes from simply cancelling in the XOR.
    return a ^ (b * 0x9E3779B97F4A7C15ULL) ^ (c * 0xC2B2AE3D27D4EB4FULL);
}
