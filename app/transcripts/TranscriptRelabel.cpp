// Offline relabelling of a saved transcript from the speakers of an offline diarization.

#include "app/transcripts/TextSupport.hpp"
#include "app/transcripts/TranscriptClock.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/TextError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace sorabeni {
namespace {

constexpr std::array<const char*, 8> kLetters = {"A", "B", "C", "D", "E", "F", "G", "H"};

std::string labelFor(std::string_view prefix, std::size_t index) {
    std::string label(prefix);
    label += ' ';
    label += index < kLetters.size() ? std::string(kLetters[index]) : std::to_string(index + 1);
    return label;
}

} // namespace

int64_t TranscriptDocument::applyDiarizationSegments(std::chrono::system_clock::time_point sessionStart,
                                                     std::string_view labelPrefix,
                                                     std::span<const DiarizationSegment> segments) {
    std::vector<std::string> speakers;
    for (const auto& segment : segments) {
        if (std::find(speakers.begin(), speakers.end(), segment.speakerId) == speakers.end()) {
            speakers.push_back(segment.speakerId);
        }
    }
    if (speakers.size() < 2) return 0;
    // A blank prefix would make labels with a leading space, which a saved line cannot carry.
    if (trimSpacesAndTabs(labelPrefix).empty()) return 0;

    std::optional<platform::text::RegularExpression> automatic;
    try {
        automatic.emplace("^" + platform::text::RegularExpression::escapedPattern(labelPrefix) +
                          R"((?:\s+[A-Z]|\s+\d+)?$)");
    } catch (const platform::text::TextError&) {
        return 0;
    }

    std::vector<DiarizationSegment> ordered(segments.begin(), segments.end());
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const DiarizationSegment& a, const DiarizationSegment& b) { return a.start < b.start; });
    std::unordered_map<std::string, std::string> labels;
    for (const auto& segment : ordered) {
        if (!labels.contains(segment.speakerId))
            labels.emplace(segment.speakerId, labelFor(labelPrefix, labels.size()));
    }
    if (lines.empty()) return 0;

    const TranscriptClock clock(sessionStart);
    int64_t changed = 0;
    for (auto& line : lines) {
        bool isAutomatic = false;
        try {
            isAutomatic = automatic->firstMatch(line.label).has_value();
        } catch (const platform::text::TextError&) {
            isAutomatic = false;
        }
        if (!isAutomatic) continue;
        const std::optional<double> t = clock.secondsSinceStart(line.timestamp);
        if (!t || std::isnan(*t - 2.5) || *t - 2.5 < 0) continue;
        const double windowStart = *t - 5.0;
        const double windowEnd = *t;

        // Ordered by identifier, so that equal totals always pick the same speaker.
        std::map<std::string, double> totals;
        for (const auto& segment : ordered) {
            const double overlap = std::min(windowEnd, segment.end) - std::max(windowStart, segment.start);
            if (overlap > 0) totals[segment.speakerId] += overlap;
        }
        if (totals.empty()) continue;
        const std::string* chosen = nullptr;
        double best = 0;
        for (const auto& [speaker, total] : totals) {
            if (chosen == nullptr || total > best) {
                chosen = &speaker;
                best = total;
            }
        }
        const std::string& label = labels.at(*chosen);
        if (label == line.label) continue;
        line.label = label;
        ++changed;
    }
    return changed;
}

} // namespace sorabeni
