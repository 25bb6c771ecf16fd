#include "app/transcripts/UntranscribedFilling.hpp"

#include "app/transcripts/TranscriptClock.hpp"

#include <algorithm>
#include <compare>
#include <optional>
#include <utility>

namespace sorabeni {

namespace {

// Where a line stands in time; see LineOrder.
struct TimeKey {
    double seconds = 0;
    int naming = 0; // 1 for a line naming untranscribed seconds
    int source = 0; // 0 the other side, 1 oneself
    auto operator<=>(const TimeKey&) const = default;
};

class LineTimes {
public:
    explicit LineTimes(const LineOrder& order)
        : order_(order),
          // Whole seconds: the line at the start's own second would read as the next day's.
          clock_(std::chrono::floor<std::chrono::seconds>(order.sessionStart)) {}

    [[nodiscard]] std::optional<TimeKey> of(const TranscriptDocument::Line& line, AudioSource source) const {
        const auto seconds = clock_.secondsSinceStart(line.timestamp);
        if (!seconds) return std::nullopt;
        return TimeKey{.seconds = *seconds,
                       .naming = line.label == order_.namingLabel ? 1 : 0,
                       .source = source == AudioSource::mic ? 1 : 0};
    }
    // A line of the file: oneself's by its label (a naming line's track is not written in it).
    [[nodiscard]] std::optional<TimeKey> of(const TranscriptDocument::Line& line) const {
        return of(line, line.label == order_.selfLabel ? AudioSource::mic : AudioSource::system);
    }

private:
    const LineOrder& order_;
    TranscriptClock clock_;
};

// A gap shorter than this holds no word: float seconds of one moment may differ by that much.
constexpr double kShortestGap = 0.01;

} // namespace

bool placeLines(TranscriptDocument& document, const LineOrder& order, std::vector<PlacedLine> lines) {
    if (lines.empty()) return false;
    const LineTimes times(order);
    struct Incoming {
        std::optional<TimeKey> key;
        TranscriptDocument::Line line;
    };
    std::vector<Incoming> incoming;
    incoming.reserve(lines.size());
    for (auto& placed : lines) {
        placed.line.original.clear();
        placed.line.following.clear();
        incoming.push_back({times.of(placed.line, placed.source), std::move(placed.line)});
    }
    // A line whose time is not on the session's clock goes after the others.
    std::stable_sort(incoming.begin(), incoming.end(), [](const Incoming& a, const Incoming& b) {
        if (!a.key || !b.key) return a.key.has_value() && !b.key.has_value();
        return *a.key < *b.key;
    });
    std::vector<TranscriptDocument::Line> merged;
    merged.reserve(document.lines.size() + incoming.size());
    std::size_t next = 0;
    for (auto& existing : document.lines) {
        // Before the first line later than it; a line of the file whose time is not on the clock
        // sends none before it.
        if (const auto key = times.of(existing))
            while (next < incoming.size() && incoming[next].key && *incoming[next].key < *key)
                merged.push_back(std::move(incoming[next++].line));
        merged.push_back(std::move(existing));
    }
    // The last line's `following` is empty: what ends the file is `trailing`, and stays last.
    for (; next < incoming.size(); ++next) merged.push_back(std::move(incoming[next].line));
    document.lines = std::move(merged);
    return true;
}

bool fillStretches(TranscriptDocument& document, const LineOrder& order,
                   const std::vector<UntranscribedStretch>& stretches,
                   const std::vector<std::vector<PlacedLine>>& filled, std::vector<bool>& inPlace) {
    inPlace.assign(stretches.size(), false);
    std::vector<bool> removed(document.lines.size(), false);
    for (std::size_t index = 0; index < stretches.size(); ++index) {
        TranscriptDocument::Line named;
        if (!parseTranscriptLine(stretches[index].line, named)) continue;
        for (std::size_t line = 0; line < document.lines.size(); ++line) {
            const auto& candidate = document.lines[line];
            if (removed[line] || candidate.timestamp != named.timestamp || candidate.label != named.label ||
                candidate.text != named.text)
                continue;
            removed[line] = true;
            inPlace[index] = true;
            break;
        }
    }
    bool changed = std::find(removed.begin(), removed.end(), true) != removed.end();
    if (changed) {
        std::vector<TranscriptDocument::Line> kept;
        kept.reserve(document.lines.size());
        for (std::size_t line = 0; line < document.lines.size(); ++line) {
            auto& each = document.lines[line];
            if (!removed[line]) {
                kept.push_back(std::move(each));
            } else if (!each.following.empty()) {
                // Notes below it stay where they stood, below the line before it.
                (kept.empty() ? document.prelude : kept.back().following) += each.following;
            }
        }
        document.lines = std::move(kept);
    }
    std::vector<PlacedLine> lines;
    for (const auto& stretch : filled) lines.insert(lines.end(), stretch.begin(), stretch.end());
    return placeLines(document, order, std::move(lines)) || changed;
}

std::vector<TrackSpan> uncovered(double length, std::vector<TrackSpan> held,
                                 const std::vector<UntranscribedStretch>& named, AudioSource source) {
    for (const auto& stretch : named)
        if (!stretch.source || *stretch.source == source)
            held.push_back({.start = stretch.start, .end = stretch.end});
    std::vector<TrackSpan> gaps;
    double at = 0;
    for (const auto& span : joinedSpans(std::move(held))) {
        if (span.start - at >= kShortestGap)
            gaps.push_back({.start = at, .end = std::min(span.start, length)});
        at = std::max(at, span.end);
        if (at >= length) break;
    }
    if (length - at >= kShortestGap) gaps.push_back({.start = at, .end = length});
    std::erase_if(gaps, [](const TrackSpan& gap) { return gap.end - gap.start < kShortestGap; });
    return gaps;
}

int64_t withoutCutLine(std::string_view text, const TranscribedAudio& record) {
    const auto size = std::ssize(text);
    if (!record.writing || !record.writing->from) return size;
    const int64_t from = *record.writing->from;
    if (size <= from || size >= record.writing->bytes || text.ends_with('\n')) return size;
    const auto lineStart = text.rfind('\n');
    const int64_t keep = lineStart == std::string_view::npos ? 0 : static_cast<int64_t>(lineStart) + 1;
    return keep < from ? size : keep;
}

bool settleCutFilling(UntranscribedAudio& audio, const TranscriptDocument& document) {
    if (std::none_of(audio.stretches.begin(), audio.stretches.end(),
                     [](const UntranscribedStretch& stretch) { return stretch.filled.has_value(); }))
        return false;
    std::vector<UntranscribedStretch> settled;
    for (auto& stretch : audio.stretches) {
        if (!stretch.filled) {
            settled.push_back(std::move(stretch));
        } else if (fillLanded(stretch, *stretch.filled, document)) {
            for (auto& part : stretch.filled->left) settled.push_back(std::move(part));
        } else {
            stretch.filled.reset();
            settled.push_back(std::move(stretch));
        }
    }
    audio.stretches = std::move(settled);
    return true;
}

} // namespace sorabeni
