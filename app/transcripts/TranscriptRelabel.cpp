// Offline relabelling of a saved transcript from the speakers of an offline diarization.

#include "app/transcripts/TextSupport.hpp"
#include "app/transcripts/TranscriptClock.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/TextError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace sorabeni {
namespace {

constexpr std::array<const char*, 8> kLetters = {"A", "B", "C", "D", "E", "F", "G", "H"};

std::string labelFor(std::string_view prefix, std::size_t index) {
    std::string label(prefix);
    label += ' ';
    label += index < kLetters.size() ? std::string(kLetters[index]) : std::to_string(index + 1);
    return label;
}

// What the automatic labels of `prefix` match: "<prefix>", "<prefix> A", "<prefix> 12". None for
// a blank prefix, which would make labels with a leading space that a saved line cannot carry,
// or for one that gives no pattern.
std::optional<platform::text::RegularExpression> automaticLabelPattern(std::string_view prefix) {
    if (trimSpacesAndTabs(prefix).empty()) return std::nullopt;
    try {
        return platform::text::RegularExpression(
            "^" + platform::text::RegularExpression::escapedPattern(prefix) + R"((?:\s+[A-Z]|\s+\d+)?$)");
    } catch (const platform::text::TextError&) {
        return std::nullopt;
    }
}

bool matches(const platform::text::RegularExpression& pattern, const std::string& label) {
    try {
        return pattern.firstMatch(label).has_value();
    } catch (const platform::text::TextError&) {
        return false;
    }
}

std::vector<DiarizationSegment> byStart(std::span<const DiarizationSegment> segments) {
    std::vector<DiarizationSegment> ordered(segments.begin(), segments.end());
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const DiarizationSegment& a, const DiarizationSegment& b) { return a.start < b.start; });
    return ordered;
}

// The seconds each speaker's turns overlap [`from`, `to`), by identifier, so that equal totals
// always pick the same speaker.
std::map<std::string, double> overlaps(std::span<const DiarizationSegment> segments, double from, double to) {
    std::map<std::string, double> totals;
    for (const auto& segment : segments) {
        const double overlap = std::min(to, segment.end) - std::max(from, segment.start);
        if (overlap > 0) totals[segment.speakerId] += overlap;
    }
    return totals;
}

// The speaker with the largest total; the first of equal ones. None without totals.
std::optional<std::string> mostOverlapping(const std::map<std::string, double>& totals) {
    std::optional<std::string> chosen;
    double best = 0;
    for (const auto& [speaker, total] : totals) {
        if (!chosen || total > best) {
            chosen = speaker;
            best = total;
        }
    }
    return chosen;
}

} // namespace

int64_t TranscriptDocument::applyDiarizationSegments(const TranscriptClock& clock,
                                                     std::string_view labelPrefix,
                                                     std::span<const DiarizationSegment> segments) {
    std::vector<std::string> speakers;
    for (const auto& segment : segments) {
        if (std::find(speakers.begin(), speakers.end(), segment.speakerId) == speakers.end()) {
            speakers.push_back(segment.speakerId);
        }
    }
    if (speakers.size() < 2) return 0;
    const auto automatic = automaticLabelPattern(labelPrefix);
    if (!automatic) return 0;

    const std::vector<DiarizationSegment> ordered = byStart(segments);
    std::unordered_map<std::string, std::string> labels;
    for (const auto& segment : ordered) {
        if (!labels.contains(segment.speakerId))
            labels.emplace(segment.speakerId, labelFor(labelPrefix, labels.size()));
    }
    if (lines.empty()) return 0;

    int64_t changed = 0;
    for (auto& line : lines) {
        if (!matches(*automatic, line.label)) continue;
        const std::optional<double> t = clock.secondsSinceStart(line.timestamp);
        if (!t || std::isnan(*t - 2.5) || *t - 2.5 < 0) continue;
        const auto chosen = mostOverlapping(overlaps(ordered, *t - 5.0, *t));
        if (!chosen) continue;
        const std::string& label = labels.at(*chosen);
        if (label == line.label) continue;
        line.label = label;
        ++changed;
    }
    return changed;
}

int64_t TranscriptDocument::labelUnlabelledLines(const TranscriptClock& clock, std::string_view labelPrefix,
                                                 std::span<const DiarizationSegment> segments) {
    if (segments.empty() || lines.empty()) return 0;
    const auto automatic = automaticLabelPattern(labelPrefix);
    if (!automatic) return 0;
    const std::vector<DiarizationSegment> ordered = byStart(segments);
    // The five seconds of audio a line holds, up to its time; none when its time cannot be read,
    // or lies before the start, where the recording holds nothing of it.
    const auto windowOf = [&](const Line& line) -> std::optional<std::pair<double, double>> {
        const std::optional<double> t = clock.secondsSinceStart(line.timestamp);
        if (!t || !std::isfinite(*t) || *t < 0) return std::nullopt;
        return std::pair(*t - 5.0, *t);
    };

    // The seconds each speaker shares with the lines of each automatic label with a letter or
    // number: a speaker is one the meeting's lines already name.
    std::set<std::string> carried;
    std::map<std::string, std::map<std::string, double>> shared; // speaker → label → seconds
    for (const auto& line : lines) {
        if (line.label == labelPrefix || !matches(*automatic, line.label)) continue;
        carried.insert(line.label);
        if (const auto window = windowOf(line)) {
            for (const auto& [speaker, seconds] : overlaps(ordered, window->first, window->second))
                shared[speaker][line.label] += seconds;
        }
    }
    struct Candidate {
        double seconds;
        std::string speaker;
        std::string label;
    };
    std::vector<Candidate> candidates;
    for (const auto& [speaker, labels] : shared)
        for (const auto& [label, seconds] : labels) candidates.push_back({seconds, speaker, label});
    // Most shared first; equal ones in the order of identifier and label.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.seconds > b.seconds; });
    std::map<std::string, std::string> labelOf;
    std::set<std::string> taken;
    for (const auto& candidate : candidates) {
        if (labelOf.contains(candidate.speaker) || taken.contains(candidate.label)) continue;
        labelOf.emplace(candidate.speaker, candidate.label);
        taken.insert(candidate.label);
    }
    // A letter a line carries stays that line's speaker's, even one no turn overlaps.
    std::size_t next = 0;
    for (const auto& segment : ordered) {
        if (labelOf.contains(segment.speakerId)) continue;
        std::string label = labelFor(labelPrefix, next++);
        while (carried.contains(label) || taken.contains(label)) label = labelFor(labelPrefix, next++);
        labelOf.emplace(segment.speakerId, label);
        taken.insert(label);
    }

    int64_t changed = 0;
    for (auto& line : lines) {
        if (line.label != labelPrefix) continue;
        const auto window = windowOf(line);
        if (!window) continue;
        auto chosen = mostOverlapping(overlaps(ordered, window->first, window->second));
        if (!chosen) {
            // Words were heard where the diarizer found no turn: the nearest turn's speaker.
            double nearest = std::numeric_limits<double>::infinity();
            for (const auto& segment : ordered) {
                const double distance =
                    std::max({0.0, segment.start - window->second, window->first - segment.end});
                if (distance < nearest) {
                    nearest = distance;
                    chosen = segment.speakerId;
                }
            }
        }
        if (!chosen) continue;
        line.label = labelOf.at(*chosen);
        ++changed;
    }
    return changed;
}

} // namespace sorabeni
