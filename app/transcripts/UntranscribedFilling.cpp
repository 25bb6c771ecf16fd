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
          clock_(std::chrono::floor<std::chrono::seconds>(order.sessionStart), order.meetingLength) {}

    [[nodiscard]] std::optional<TimeKey> of(const TranscriptDocument::Line& line, AudioSource source) const {
        const auto seconds = clock_.secondsSinceStart(line.timestamp);
        if (!seconds) return std::nullopt;
        return TimeKey{.seconds = *seconds,
                       .naming = line.label == order_.namingLabel ? 1 : 0,
                       .source = source == AudioSource::mic ? 1 : 0};
    }
    // A line of the file: oneself's by its label (a naming line's track is not written in it).
    [[nodiscard]] std::optional<TimeKey> of(const TranscriptDocument::Line& line) const {
        return of(line, sorabeni::trackOf(line, order_).value_or(AudioSource::system));
    }
    // The track of a line of the file; none for a naming line.
    [[nodiscard]] std::optional<AudioSource> trackOf(const TranscriptDocument::Line& line) const {
        return sorabeni::trackOf(line, order_);
    }

private:
    const LineOrder& order_;
    TranscriptClock clock_;
};

// A line of the transcript while lines are put in, or the mark of where a removed naming line
// stood.
struct Entry {
    TranscriptDocument::Line line;
    std::optional<TimeKey> key;
    std::optional<AudioSource> track;
    std::optional<std::size_t> markOf{}; // the stretch whose naming line stood here
};

struct Incoming {
    TranscriptDocument::Line line;
    std::optional<TimeKey> key;
    AudioSource track = AudioSource::system;
    std::optional<std::size_t> stretch{}; // whose mark it starts from
};

// Where a line at `key` of `track` goes among `entries`, starting from `from`: not before a line
// of its track that is not later, nor after one that is (so that no track steps back), then only
// as far as the neighbouring lines' times require (right before the first later line, right after
// the last one not later). In a file in time order that is right before its first later line.
std::size_t placeFor(const std::vector<Entry>& entries, const TimeKey& key, AudioSource track,
                     std::size_t from) {
    const auto size = entries.size();
    const auto ownTrack = [&](std::size_t index) {
        return entries[index].key && entries[index].track == track;
    };
    std::size_t low = 0;
    for (std::size_t index = 0; index < size; ++index)
        if (ownTrack(index) && *entries[index].key <= key) low = index + 1;
    std::size_t high = size;
    for (std::size_t index = low; index < size; ++index) {
        if (ownTrack(index) && *entries[index].key > key) {
            high = index;
            break;
        }
    }
    std::size_t at = std::clamp(from, low, high);
    // Lines whose time is not on the clock, and marks, neither send a line on nor hold it back.
    for (std::size_t index = at; index < high; ++index) {
        if (!entries[index].key) continue;
        if (*entries[index].key > key) break;
        at = index + 1;
    }
    for (std::size_t index = at; index > low; --index) {
        const auto& before = entries[index - 1];
        if (!before.key) continue;
        if (*before.key <= key) break;
        at = index - 1;
    }
    return at;
}

// Puts `incoming` among `entries` (see placeFor), in time order, each from its stretch's mark
// when it has one, else from where its track allows it first; those of one time keep their
// order. A line whose time is not on the session's clock goes to its mark, or after the others.
void putIn(std::vector<Entry>& entries, std::vector<Incoming> incoming) {
    std::stable_sort(incoming.begin(), incoming.end(), [](const Incoming& a, const Incoming& b) {
        if (!a.key || !b.key) return a.key.has_value() && !b.key.has_value();
        return *a.key < *b.key;
    });
    for (auto& line : incoming) {
        std::size_t from = 0;
        std::optional<std::size_t> mark;
        if (line.stretch) {
            for (std::size_t index = 0; index < entries.size() && !mark; ++index)
                if (entries[index].markOf == line.stretch) mark = index;
        }
        if (mark) from = *mark;
        std::size_t at = entries.size();
        if (line.key) {
            at = placeFor(entries, *line.key, line.track, from);
        } else if (mark) {
            at = *mark;
        }
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at),
                       {.line = std::move(line.line), .key = line.key, .track = line.track});
    }
}

std::vector<Incoming> incomingLines(const LineTimes& times, std::vector<PlacedLine> lines,
                                    std::optional<std::size_t> stretch) {
    std::vector<Incoming> incoming;
    incoming.reserve(lines.size());
    for (auto& placed : lines) {
        placed.line.original.clear();
        placed.line.following.clear();
        const auto key = times.of(placed.line, placed.source);
        incoming.push_back(
            {.line = std::move(placed.line), .key = key, .track = placed.source, .stretch = stretch});
    }
    return incoming;
}

// The document's lines from `entries`, without the marks.
void takeLines(TranscriptDocument& document, std::vector<Entry> entries) {
    document.lines.clear();
    document.lines.reserve(entries.size());
    for (auto& entry : entries)
        if (!entry.markOf) document.lines.push_back(std::move(entry.line));
}

// A gap shorter than this holds no word: float seconds of one moment may differ by that much.
constexpr double kShortestGap = 0.01;

} // namespace

std::optional<AudioSource> trackOf(const TranscriptDocument::Line& line, const LineOrder& order) {
    if (line.label == order.namingLabel) return std::nullopt;
    return line.label == order.selfLabel ? AudioSource::mic : AudioSource::system;
}

bool placeLines(TranscriptDocument& document, const LineOrder& order, std::vector<PlacedLine> lines) {
    if (lines.empty()) return false;
    const LineTimes times(order);
    std::vector<Entry> entries;
    entries.reserve(document.lines.size() + lines.size());
    for (auto& line : document.lines) {
        const auto key = times.of(line);
        const auto track = times.trackOf(line);
        entries.push_back({.line = std::move(line), .key = key, .track = track});
    }
    putIn(entries, incomingLines(times, std::move(lines), std::nullopt));
    takeLines(document, std::move(entries));
    return true;
}

bool fillStretches(TranscriptDocument& document, const LineOrder& order,
                   const std::vector<UntranscribedStretch>& stretches,
                   const std::vector<std::vector<PlacedLine>>& filled, std::vector<bool>& inPlace) {
    inPlace.assign(stretches.size(), false);
    // The stretch whose naming line each line of the document is.
    std::vector<std::optional<std::size_t>> namingOf(document.lines.size());
    for (std::size_t index = 0; index < stretches.size(); ++index) {
        TranscriptDocument::Line named;
        if (!parseTranscriptLine(stretches[index].line, named)) continue;
        for (std::size_t line = 0; line < document.lines.size(); ++line) {
            const auto& candidate = document.lines[line];
            if (namingOf[line] || candidate.timestamp != named.timestamp || candidate.label != named.label ||
                candidate.text != named.text)
                continue;
            namingOf[line] = index;
            inPlace[index] = true;
            break;
        }
    }
    const bool changed = std::find(inPlace.begin(), inPlace.end(), true) != inPlace.end();
    const LineTimes times(order);
    std::vector<Entry> entries;
    entries.reserve(document.lines.size() + filled.size());
    std::optional<std::size_t> lastLine;
    for (std::size_t line = 0; line < document.lines.size(); ++line) {
        auto& each = document.lines[line];
        if (namingOf[line]) {
            // Notes below it stay where they stood, below the line before it; what replaces it
            // starts from its place.
            (lastLine ? entries[*lastLine].line.following : document.prelude) += each.following;
            entries.push_back(
                {.line = {}, .key = std::nullopt, .track = std::nullopt, .markOf = namingOf[line]});
            continue;
        }
        const auto key = times.of(each);
        const auto track = times.trackOf(each);
        lastLine = entries.size();
        entries.push_back({.line = std::move(each), .key = key, .track = track});
    }
    std::vector<Incoming> incoming;
    for (std::size_t index = 0; index < filled.size(); ++index) {
        auto lines =
            incomingLines(times, filled[index],
                          index < inPlace.size() && inPlace[index] ? std::optional(index) : std::nullopt);
        incoming.insert(incoming.end(), std::make_move_iterator(lines.begin()),
                        std::make_move_iterator(lines.end()));
    }
    const bool added = !incoming.empty();
    putIn(entries, std::move(incoming));
    takeLines(document, std::move(entries));
    return added || changed;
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

bool settleCutFilling(UntranscribedAudio& audio, const TranscriptDocument& document, const LineOrder& order) {
    if (std::none_of(audio.stretches.begin(), audio.stretches.end(),
                     [](const UntranscribedStretch& stretch) { return stretch.filled.has_value(); }))
        return false;
    std::vector<UntranscribedStretch> settled;
    for (auto& stretch : audio.stretches) {
        if (!stretch.filled) {
            settled.push_back(std::move(stretch));
        } else if (fillLanded(stretch, *stretch.filled, document, order)) {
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
